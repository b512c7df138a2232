#pragma once
// A fresh executor over a workspace, with a recording engine and the
// default tools.

#include <filesystem>
#include <memory>

#include "agent/recording_engine.h"
#include "vireton/agent/zorid.h"
#include "vireton/tools/default_registry.h"

namespace vireton::agent::testing {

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
      .max_tokens = max_tokens,
      .judge = judge,
  };
}

}  // namespace vireton::agent::testing
