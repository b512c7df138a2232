/*
 * Gives agent tests two starting points under a workspace root: the parts that executor_new turns
 * into an executor, and a mission whose creation is already in its journal. Neither helper calls
 * the other, so a test that needs both joins them itself.
 */
#pragma once
// A fresh executor over a workspace, with a recording engine and the
// default tools.

#include <filesystem>
#include <memory>

#include "agent/recording_engine.h"
#include "vireton/agent/zorid.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/tracer.h"
#include "vireton/tools/default_registry.h"

namespace vireton::agent::testing {

// `judge` is written to both the VuroriState and the parts, so the two settings start out equal.
// The engine is created in here, so a test that queues replies installs one it holds itself.
inline ExecutorParts parts_for(const std::filesystem::path& root, HaltingLimits limits = {},
                               std::uint32_t max_tokens = 8192, bool judge = true) {
  return ExecutorParts{
      .engine = std::make_shared<RecordingEngine>(),
      .tools = tools::default_registry(),
      .tool_context = tools::ToolContext(root),
      .vurori = VuroriState{tools::make_vurori(root, tools::verifier_sandbox_policy(), true),
                            judge},
      .symbols = repo::SymbolIndex(root),
      .constitution = load_constitution(root),
      .limits = limits,
      .tracer = mission::Tracer(root, "test"),
      .max_tokens = max_tokens,
      .judge = judge,
  };
}

// A mission "m-1" created under `root`: phase intake, a one-line contract.
inline mission::Mission create_mission(const std::filesystem::path& root) {
  records::MissionState state;
  state.identity.mission_id = "m-1";
  state.identity.created_at = "2024-03-01T09:05:07.250+00:00";
  state.contract.outcome = "make the parser strict";
  state.contract.definition_of_done = {"the parser is strict"};
  state.contract_revision = 1;
  state.contract_history = {{1, state.contract, "initial contract"}};
  auto m = mission::Mission::begin(mission::ensure_mission_dir(root, "m-1"), state);
  // The state is moved only now, after begin has received it; the other order would begin the
  // mission from a moved-from state.
  mission::append_journal_event(m, records::CreatedEvent{std::move(state)});
  return m;
}

}  // namespace vireton::agent::testing
