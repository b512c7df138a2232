#pragma once
// The executors built outside the command-line session path: one per editor
// session, and one per delegated subtask.

#include <atomic>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "vireton/agent/zorid.h"
#include "vireton/app/config.h"
#include "vireton/app/run_options.h"
#include "vireton/app/session.h"
#include "vireton/engine/budget.h"
#include "vireton/tools/delegate_tool.h"

namespace vireton::app {

// What a child agent takes over from its parent. The parent's executor is
// made after its tools, so the session builder fills this in once it
// exists. A child asks the parent's approver before it writes or runs
// anything, stops when the parent is cancelled and spends the parent's
// quota.
struct ParentHandles {
  std::shared_ptr<std::atomic<bool>> cancel;
  std::shared_ptr<agent::ToolApprover> approver;
  std::shared_ptr<engine::EngineQuota> quota;
};

struct ChildAgentSetup {
  Config config;
  std::filesystem::path root;
  // The parent's trace file; the child appends under its own run id.
  std::filesystem::path trace_path;
  engine::FactoryContext engines;
  repo::Host repo;
  std::shared_ptr<ParentHandles> parent = std::make_shared<ParentHandles>();
};

// The executor of one delegated subtask: its own engine (under the
// parent's quota when there is one), the role's tools and opening prompt,
// the parent's tool context, the request's step ceiling with the target
// at its upper half, label "child", no judge, no baseline.
agent::Zorid build_child_executor(const ChildAgentSetup& setup,
                                  const tools::SubagentRequest& request);

// A factory for the delegate tool; each call builds an independent child.
tools::ChildAgentFactory child_agent_factory(ChildAgentSetup setup);

// Shared by every editor session of the process.
struct AcpFactoryState {
  LoopArgs run;
  Config config;
  std::optional<std::string> policy_identity;
  // A scripted engine is configured and writes were not asked for: every
  // session stages its writes.
  bool preview = false;
  SessionHost host;
};

using AcpSessionFactory = std::function<agent::Zorid(
    const std::string& working_directory, std::shared_ptr<std::atomic<bool>> cancel,
    std::shared_ptr<agent::ToolApprover> approver)>;

// The executor of one editor session, rooted at the working directory
// (made canonical when possible), logging to ".vireton/acp-<pid>.jsonl"
// there, without a quota.
AcpSessionFactory acp_session_factory(AcpFactoryState state);

// ".vireton/acp-<pid>.jsonl" under `root`.
std::filesystem::path acp_log_path(const std::filesystem::path& root);

}  // namespace vireton::app
