/*
 * Builds executors for two callers, the delegate tool and the editor protocol, through the same
 * build_executor with different profiles. Each factory moves its setup into one shared constant
 * object, and the lambda it returns builds a fresh executor from that object on each call. The
 * cancel flag and approver are set after the build, and in an editor session they are then passed
 * on to the handles its children read.
 */
#include "vireton/app/factories.h"

#include <unistd.h>

#include <cstdio>

#include <fmt/core.h>

#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/executor_builder.h"
#include "vireton/app/plan_run.h"
#include "vireton/base/error.h"

namespace vireton::app {

namespace {

// Owns its executor by value, so a child does not depend on the call that built it. The steps
// given to run become the plan as they stand, so no planner is asked here.
class ZoridChild final : public tools::ChildAgent {
 public:
  explicit ZoridChild(agent::Zorid executor) : executor_(std::move(executor)) {}
  tools::SubagentOutcome run(std::string_view task,
                             const std::vector<std::string>& steps) override {
    agent::RunOutcome run = run_planned_task(executor_, task, agent::Plan{steps});
    // `run` is a local, so its members can be moved out. A halt other than Halt::done is reported
    // as not done, though changes and summary are still handed back.
    return tools::SubagentOutcome{.changed = std::move(run.changed),
                                  .summary = std::move(run.summary),
                                  .steps_used = run.steps_used,
                                  .done = run.halt == agent::Halt::done};
  }

 private:
  agent::Zorid executor_;
};

}  // namespace

std::filesystem::path acp_log_path(const std::filesystem::path& root) {
  return root / ".vireton" / fmt::format("acp-{}.jsonl", ::getpid());
}

agent::Zorid build_child_executor(const ChildAgentSetup& setup,
                                  const tools::SubagentRequest& request) {
  // Read at each delegation rather than when the factory is made, because the session builder
  // fills the handles in later. Without a parent the handles are empty and the child has no quota.
  const ParentHandles parent = setup.parent ? *setup.parent : ParentHandles{};
  const SessionHost host{.engines = setup.engines, .repo = setup.repo, .mcp = {}, .banner = nullptr};
  const LoopArgs run;
  agent::Zorid child = build_executor(kChildProfile, ExecutorInputs{.config = setup.config,
                                                                    .run = run,
                                                                    .host = host,
                                                                    .root = setup.root,
                                                                    .trace_path = setup.trace_path,
                                                                    .quota = parent.quota,
                                                                    .child = &request})
                           .executor;
  // An absent parent flag must not overwrite the flag the child already has. The approver is
  // assigned even when it is null.
  if (parent.cancel) child.cancel = parent.cancel;
  child.approver = parent.approver;
  return child;
}

tools::ChildAgentFactory child_agent_factory(ChildAgentSetup setup) {
  // Const covers the setup but not the ParentHandles its `parent` points to, so those can still be
  // filled in after this call.
  auto shared = std::make_shared<const ChildAgentSetup>(std::move(setup));
  return [shared](const tools::SubagentRequest& request) -> std::unique_ptr<tools::ChildAgent> {
    return std::make_unique<ZoridChild>(build_child_executor(*shared, request));
  };
}

AcpSessionFactory acp_session_factory(AcpFactoryState state) {
  auto shared = std::make_shared<const AcpFactoryState>(std::move(state));
  return [shared](const std::string& working_directory,
                  std::shared_ptr<std::atomic<bool>> cancel,
                  std::shared_ptr<agent::ToolApprover> approver) -> agent::Zorid {
    const AcpFactoryState& s = *shared;
    std::error_code ec;
    // The error_code overload reports a missing directory without throwing; the path is then used
    // as it was given.
    std::filesystem::path root = std::filesystem::canonical(working_directory, ec);
    if (ec) root = working_directory;
    // Checked before the build, so an unsupported restore costs no engine or index. The second
    // check, below, needs the finished executor.
    if (s.policy_identity) {
      agent::check_conversation_restore_supported(root, restore_setup(s.run));
    }
    const std::filesystem::path log_path = acp_log_path(root);
    BuiltExecutor built = build_executor(kEditorSessionProfile, ExecutorInputs{.config = s.config,
                                                                               .run = s.run,
                                                                               .host = s.host,
                                                                               .root = root,
                                                                               .trace_path = log_path,
                                                                               .preview = s.preview});
    // Standard output carries the editor's protocol: what MCP started is
    // told on the banner's stream, never there.
    if (s.host.banner != nullptr && !built.mcp_lines.empty()) {
      for (const std::string& line : built.mcp_lines) {
        fmt::print(s.host.banner, "{:<13}{}\n", "mcp", line);
      }
      std::fflush(s.host.banner);
    }
    agent::Zorid executor = std::move(built.executor);
    executor.cancel = std::move(cancel);
    executor.approver = std::move(approver);
    if (built.children) {
      // Copied from the executor because the parameters were moved from above and are now empty.
      // The quota handle is left alone, as this session has none.
      built.children->cancel = executor.cancel;
      built.children->approver = executor.approver;
    }
    if (s.policy_identity) agent::check_restore_preconditions(executor, *s.policy_identity);
    return executor;
  };
}

}  // namespace vireton::app
