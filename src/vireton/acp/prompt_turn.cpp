#include "vireton/acp/prompt_turn.h"

#include <exception>
#include <memory>
#include <mutex>
#include <optional>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/acp/agent.h"
#include "vireton/acp/context_policy.h"
#include "vireton/agent/zorid.h"
#include "vireton/agent/plan_execution.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/plan_run.h"
#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/environment.h"
#include "vireton/rpc/peer.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/tool.h"

namespace vireton::acp {

using nlohmann::json;

namespace {

std::string string_member(const json& object, const char* name) {
  const std::string* given = tools::string_argument(object, name);
  return given != nullptr ? *given : std::string();
}

// A scripted engine has no planning reply to give.
bool scripted(const EnvLookup& env) {
  const std::optional<std::string> script = env ? env("VIRETON_SCRIPT") : std::nullopt;
  return script && utf8::is_valid(*script) && !utf8::is_blank(*script);
}


json board_report(const std::string& id, const AcpSession& session, const agent::Zorid& executor,
                  const agent::RunOutcome& outcome) {
  json files = json::array();
  for (const auto& path : outcome.changed) {
    files.push_back(tools::display_workspace_path(executor.tool_context.root, path));
  }
  const std::optional<std::uint32_t> native = executor.engine->context_window();
  const ContextReport context = compute_context_report(native, executor.settings);
  const std::string halt(agent::halt_text(outcome.halt));
  return json{{"id", id},
              {"name", id},
              {"role", "executor"},
              // What the session really does, not a fixed label.
              {"mode", session.mode()},
              {"state", halt},
              {"halt", halt},
              {"model", std::string(executor.engine->name())},
              {"summary", outcome.summary},
              {"files", std::move(files)},
              {"native_context", native ? json(*native) : json(nullptr)},
              {"context_window", context.assigned_context},
              {"compact_at", context.compact_at}};
}

json mission_id_of(const agent::Zorid& executor) {
  return executor.mission ? json(executor.mission->state.identity.mission_id) : json(nullptr);
}

}  // namespace

std::string acp_prompt_block_text(const json& block) {
  if (!block.is_object()) return "[unknown content]";
  const auto type = block.find("type");
  if (type == block.end() || !type->is_string()) return "[unknown content]";
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "text") return string_member(block, "text");
  if (kind == "resource_link") return string_member(block, "uri");
  if (kind == "resource") {
    // The editor embeds what it wants the agent to read: its text goes in,
    // under a line naming where it came from.
    const auto resource = block.find("resource");
    if (resource != block.end() && resource->is_object()) {
      const std::string uri = string_member(*resource, "uri");
      const std::string text = string_member(*resource, "text");
      std::string out = uri.empty() ? "[resource content]" : fmt::format("[resource content: {}]", uri);
      if (!text.empty()) out += "\n" + text;
      return out;
    }
  }
  return fmt::format("[{} content]", kind);
}

std::string acp_prompt_task(const json& params) {
  const json* prompt = nullptr;
  if (params.is_object()) {
    const auto found = params.find("prompt");
    if (found != params.end() && found->is_array()) prompt = &*found;
  }
  if (prompt == nullptr) return {};
  std::string task;
  bool first = true;
  for (const json& block : *prompt) {
    std::string text = acp_prompt_block_text(block);
    if (text.empty()) continue;
    if (!first) task += "\n";
    task += text;
    first = false;
  }
  return task;
}

std::string_view acp_stop_reason(agent::Halt halt) {
  switch (halt) {
    case agent::Halt::budget_exhausted:
      return "max_turn_requests";
    case agent::Halt::cancelled:
      return "cancelled";
    case agent::Halt::continue_:
    case agent::Halt::done:
    case agent::Halt::stuck:
      break;
  }
  return "end_turn";
}

json acp_prompt_turn(AcpAgent& agent, const json& params) {
  std::shared_ptr<AcpSession> session;
  std::exception_ptr lookup_failed;
  try {
    session = acp_find_session(agent, params);
  } catch (...) {
    lookup_failed = std::current_exception();
  }
  const std::string task = acp_prompt_task(params);
  // Every prompt the reader queued is taken up here, even one refused below,
  // so that the ledger's count matches the editor's; a turn that will run
  // has its session's cancel flag cleared in the same step.
  bool cancelled_already = false;
  if (const auto id = params.find("sessionId"); params.is_object() && id != params.end() &&
                                                id->is_string()) {
    const bool runs = session != nullptr && !utf8::is_blank(task);
    cancelled_already =
        agent.prompts.starting(id->get<std::string>(), runs ? session->cancel.get() : nullptr);
    if (agent.prompt_taken) agent.prompt_taken(id->get<std::string>());
  }
  if (lookup_failed) std::rethrow_exception(lookup_failed);
  const std::string id = params.at("sessionId").get<std::string>();
  if (utf8::is_blank(task)) {
    rpc::throw_rpc_error(rpc::kInvalidParams, "an empty prompt has nothing to do");
  }

  std::lock_guard in_use(session->in_use);
  agent::Zorid& executor = session->executor;
  if (cancelled_already) {
    // Cancelled while it was queued: nothing ran, so the session's first
    // turn is still to come.
    return json{{"missionId", mission_id_of(executor)},
                {"stopReason", acp_stop_reason(agent::Halt::cancelled)}};
  }
  const bool first = !session->prompted.exchange(true);
  // This turn owns the flag from here: a cancel arriving while it plans
  // must reach its first step.
  executor.cancel_cleared_at_run_start = false;

  agent::RunOutcome outcome;
  try {
    // The planner never fails: an unusable reply is the task itself.
    const app::PlanRule rule = !first            ? app::PlanRule::follow_up
                               : scripted(agent.env) ? app::PlanRule::as_is
                                                     : app::PlanRule::longer_tasks;
    outcome = app::start_task(executor, task, app::TaskStart{.plan = rule});
  } catch (...) {
    const Error e = current_error();
    rpc::throw_rpc_error(rpc::kInternalError, fmt::format("the turn failed: {}", e.message()));
  }
  if (agent.report_session) agent.report_session(board_report(id, *session, executor, outcome));
  return json{{"missionId", mission_id_of(executor)},
              {"stopReason", acp_stop_reason(outcome.halt)}};
}

}  // namespace vireton::acp
