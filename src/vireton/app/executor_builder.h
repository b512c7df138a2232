#pragma once
// The one place an executor is assembled. A command-line session, an
// editor session and a delegated child are built by the same steps; what
// differs between them is the ExecutorProfile below, one row each.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vireton/agent/zorid.h"
#include "vireton/app/config.h"
#include "vireton/app/run_options.h"
#include "vireton/app/session.h"
#include "vireton/engine/budget.h"
#include "vireton/repo/rovav/scan.h"
#include "vireton/tools/delegate_tool.h"

namespace vireton::app {

struct ParentHandles;

struct ExecutorProfile {
  // The trace label; empty: the engine's own name.
  std::string_view trace_label{};
  // The workspace tools with search_code, MCP and, with --delegate, the
  // delegate tool; otherwise the child role's tools and opening prompt.
  bool workspace_tools = true;
  // Vurori takes baselines before the first edit.
  bool baselines = true;
  // The judge runs unless --no-judge; otherwise never.
  bool judge = true;
  // A relevance gate over the repository graph unless --no-context.
  bool relevance_gate = true;
  // VIRETON_SCRIPT, when set, gives the engine.
  bool scripted_engine = false;
  // The run options only a command-line session applies: --trace,
  // --dry-run, --replay-responses, --collect-exchanges, --no-memory,
  // --no-compaction.
  bool session_options = false;
  // Step limits from the child's budget rather than the run options.
  bool child_budget = false;
};

inline constexpr ExecutorProfile kCommandLineSessionProfile{.session_options = true};
inline constexpr ExecutorProfile kEditorSessionProfile{.trace_label = "acp",
                                                       .scripted_engine = true};
inline constexpr ExecutorProfile kChildProfile{.trace_label = "child",
                                               .workspace_tools = false,
                                               .baselines = false,
                                               .judge = false,
                                               .relevance_gate = false,
                                               .child_budget = true};

// Every executor stops a run after this many steps without progress.
inline constexpr std::uint64_t kStuckAfter = 2;

// {max, the smaller of target and max, kStuckAfter}.
agent::HaltingLimits run_step_limits(const LoopArgs& run);
// A child's budget v: {v, v - v/2, kStuckAfter}.
agent::HaltingLimits child_step_limits(std::uint64_t budget);

struct ExecutorInputs {
  const Config& config;
  const LoopArgs& run;
  const SessionHost& host;
  std::filesystem::path root{};
  std::filesystem::path trace_path{};
  // Shared with the engine and the executor; none: no quota.
  std::shared_ptr<engine::EngineQuota> quota{};
  bool echo_trace = false;
  // Writes are staged (an editor session's preview flag; a session's comes
  // from --dry-run).
  bool preview = false;
  // A child's request: the parent's tool context, the role, the budget.
  const tools::SubagentRequest* child = nullptr;
};

struct BuiltExecutor {
  agent::Zorid executor;
  // For the start banner.
  std::uint64_t chunks = 0;
  std::optional<repo::ScanReport> scan;
  std::vector<std::string> mcp_lines;
  // What delegated children take over; none without --delegate.
  std::shared_ptr<ParentHandles> children;
};

BuiltExecutor build_executor(const ExecutorProfile& profile, const ExecutorInputs& in);

}  // namespace vireton::app
