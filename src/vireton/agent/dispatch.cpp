#include "vireton/agent/dispatch.h"

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/agent/halting.h"
#include "vireton/agent/mission_ops.h"
#include "vireton/base/error.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"
#include "vireton/mission/begin.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/verify_tool.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/vurori/syntax.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::agent {
namespace {

void journal(Zorid& executor, records::MissionEvent event) {
  mission::record_mission_event(executor.mission, std::move(event));
}

tools::VerificationReport verify_report(Zorid& executor, bool full) {
  const repo::LanguageAdapter& adapter = executor.symbols.languages();
  const std::vector<std::filesystem::path> files = list_changed_paths(executor.changed);
  if (executor.tool_context.preview) {
    return tools::syntax_check_staged(executor.vurori.ladder, adapter,
                                      tools::staged_changes(executor.tool_context));
  }
  if (!full) return tools::syntax_check_paths(executor.vurori.ladder, adapter, files);
  try {
    return tools::run_verification_ladder(executor.vurori.ladder, adapter, files);
  } catch (...) {
    tools::VerificationReport failed;
    failed.tiers.push_back(tools::word_verify_failed(current_error().alternate()));
    return failed;
  }
}

// The verify call, answered by the loop itself.
tools::ToolOutput intercept_verify(Zorid& executor, RunState& state, std::uint64_t step,
                                   const nlohmann::json& input) {
  const bool full = tools::verify_wants_full_ladder(input);
  tools::VerificationReport report = verify_report(executor, full);
  trace_report_tiers(executor, step, report);
  record_verification_proof(executor, report, full);
  tools::ToolOutput output = tools::ToolOutput::ok(tools::render_verify_tool_result(report));
  state.last_report = report;
  state.pending_report = std::move(report);
  state.pending_full = full;
  return output;
}

// A call refused for the size of its input stays in the conversation with
// an empty input, so the refused bytes do not travel with every later
// request; its result says why it did not run.
void drop_input(Zorid& executor, const ToolCall& call) {
  if (executor.messages.empty()) return;
  for (engine::Content& block : executor.messages.back().content) {
    auto* use = std::get_if<engine::Content::ToolUse>(&block.value);
    if (use != nullptr && use->id == call.id) use->input = nlohmann::json::object();
  }
}

// The tool-call inputs the conversation holds before its last message,
// the reply whose calls are being handled.
json::TextSize held_tool_inputs(const std::vector<engine::Message>& messages) {
  json::TextSize held;
  for (std::size_t m = 0; m + 1 < messages.size(); ++m) {
    for (const engine::Content& block : messages[m].content) {
      if (const auto* use = block.as_tool_use()) {
        const json::TextSize size = json::compact_text_size(*use->input);
        held.bytes += size.bytes;
        held.values += size.values;
      }
    }
  }
  return held;
}

// Takes an input of `size` into what the conversation holds, or says why
// it cannot.
std::optional<std::string> hold_input(json::TextSize& held, const ToolCall& call,
                                      json::TextSize size) {
  if (held.bytes + size.bytes > kMaxHeldToolInputBytes ||
      held.values + size.values > kMaxHeldToolInputValues) {
    return fmt::format(
        "{} was not run: its input would take this conversation's tool-call inputs past {} "
        "bytes or {} JSON values, the limit on what one conversation holds",
        call.name, kMaxHeldToolInputBytes, kMaxHeldToolInputValues);
  }
  held.bytes += size.bytes;
  held.values += size.values;
  return std::nullopt;
}

nlohmann::json signature_input(const nlohmann::json& input) {
  if (tools::tool_input_bytes(input, mission::kTracedInputBytes) <= mission::kTracedInputBytes) {
    return input;
  }
  const std::string text = json::compact_text(input);
  return {{"input_bytes", text.size()}, {"input_sha256", sha256_hex(text)}};
}

// What the memory of failed calls keeps of one: the call as the
// conversation keeps it, whole, so that a recalled call is the one the
// model wrote; an input refused for its size is not carried into every
// later prompt that recalls it.
std::string remembered_signature(const ToolCall& call, bool dropped) {
  const nlohmann::json input = dropped ? nlohmann::json::object() : *call.input;
  return json::compact_text(nlohmann::json::array({nlohmann::json::array({call.name, input})}));
}

}  // namespace

std::string call_signature(const std::vector<ToolCall>& calls) {
  nlohmann::json array = nlohmann::json::array();
  for (const ToolCall& call : calls) {
    array.push_back(nlohmann::json::array({call.name, signature_input(*call.input)}));
  }
  return json::compact_text(array);
}

void dispatch_tool_calls(Zorid& executor, RunState& state, TurnRecord& turn, std::uint64_t step,
                         const std::vector<ToolCall>& calls) {
  std::vector<engine::Content> results;
  results.reserve(calls.size());
  std::size_t index = 0;
  // Set once a call's output exists, so that a journal error after it
  // still shows the engine what really happened.
  std::optional<tools::ToolOutput> output;
  json::TextSize held = held_tool_inputs(executor.messages);
  try {
    for (; index < calls.size(); ++index) {
      const ToolCall& call = calls[index];
      output.reset();
      // The run is being cancelled: the calls after the one that was
      // interrupted are answered, not carried out, and still reported.
      if (executor.cancel->load()) {
        turn.calls += 1;
        std::string text = fmt::format("{} was not carried out: the run was cancelled", call.name);
        mission::write_trace_event(executor.tracer,
                                   mission::TraceEvent::ToolCall{step, call.name, call.input, text,
                                                                 true, {}, ++executor.tool_calls});
        results.emplace_back(engine::Content::ToolResult{call.id, std::move(text), true});
        continue;
      }
      const std::string resolved(tools::resolve_tool_name(call.name));
      const tools::Tool* tool = executor.tools.find(resolved);
      const bool mutating = tool != nullptr && tool->is_mutating();
      const bool is_verify = call.name == "verify";
      const std::uint64_t number = ++executor.tool_calls;

      // Guards first: the user approves, and the journal records, the
      // input the tool will really get. An input too large for one call, or
      // for what the conversation holds, is refused before any guard, and
      // the conversation keeps the call without it.
      const json::TextSize size = json::compact_text_size(*call.input, tools::kMaxToolInputBytes);
      const bool oversized = size.bytes > tools::kMaxToolInputBytes;
      tools::ToolRegistry::GuardedCall guarded;
      if (!is_verify || oversized) guarded = executor.tools.guard_call(call.name, *call.input);
      bool dropped = oversized;
      if (!oversized) {
        if (std::optional<std::string> refusal = hold_input(held, call, size)) {
          guarded = tools::ToolRegistry::GuardedCall{
              std::string(tools::resolve_tool_name(call.name)), nlohmann::json::object(),
              tools::ToolOutput::error(std::move(*refusal))};
          dropped = true;
        }
      }
      if (dropped) drop_input(executor, call);
      const bool needs_approval = mutating && executor.approver && !is_verify && !guarded.refusal;

      if (needs_approval) {
        const bool allowed = executor.approver->approve_call(number, call.name, *guarded.arguments);
        journal(executor, records::ApprovalDecisionEvent{call.id, call.name, allowed});
        if (!allowed) {
          turn.calls += 1;
          std::string text = fmt::format("{} was not permitted", call.name);
          mission::write_trace_event(
              executor.tracer,
              mission::TraceEvent::ToolCall{step, call.name, call.input, text, true, {}, number});
          results.emplace_back(engine::Content::ToolResult{call.id, std::move(text), true});
          continue;
        }
      }

      // A call a guard refused is journalled like any other: its result
      // is recorded below, and a result needs its intent.
      if (mutating && executor.mission && !is_verify) {
        journal(executor, records::ConsequentialIntentEvent{records::build_action_intent(
                              call.id, call.name, *guarded.arguments,
                              executor.mission->state.workspace.revision)});
      }

      if (is_verify && !guarded.refusal) {
        output = intercept_verify(executor, state, step, *call.input);
      } else {
        output = executor.tools.run_guarded(guarded, executor.tool_context);
      }

      if (mutating && !is_verify) record_consequential_result(executor, call.id, call.name, *output);

      turn.calls += 1;
      turn.changed += output->changed.size();
      if (!output->is_error && mutating && !is_verify) state.successful_mutations += 1;

      std::vector<std::string> changed_text;
      for (const std::filesystem::path& path : output->changed) {
        executor.changed.insert(path);
        executor.turn_changed.insert(path);
        changed_text.push_back(path.string());
        try {
          const std::string text = tools::read_workspace_file(executor.tool_context, path);
          executor.symbols.reindex_file(path, text);
        } catch (const std::exception&) {
          // Unreadable now: it is indexed again when it next changes.
        }
      }

      // A call the cancel cut short did not fail on its own merits: it is
      // no hypothesis worth remembering.
      if (output->is_error && !executor.cancel->load()) {
        record_hypothesis(executor, step, remembered_signature(call, dropped), output->content);
      }
      mission::write_trace_event(executor.tracer,
                                 mission::TraceEvent::ToolCall{step, call.name, call.input,
                                                               output->content, output->is_error,
                                                               std::move(changed_text), number});
      results.emplace_back(
          engine::Content::ToolResult{call.id, std::move(output->content), output->is_error});
      output.reset();
    }
  } catch (...) {
    const Error error = current_error();
    const std::string not_run =
        fmt::format("not carried out: the mission journal failed: {}", error.alternate());
    for (std::size_t i = index; i < calls.size(); ++i) {
      if (i == index && output) {
        results.emplace_back(
            engine::Content::ToolResult{calls[i].id, std::move(output->content), output->is_error});
      } else {
        results.emplace_back(engine::Content::ToolResult{calls[i].id, not_run, true});
      }
    }
    executor.messages.push_back({engine::Role::user, std::move(results)});
    throw error;
  }
  executor.messages.push_back({engine::Role::user, std::move(results)});

  std::string signature = call_signature(calls);
  const auto seen = [&](const auto& list) {
    return std::find(list.begin(), list.end(), signature) != list.end();
  };
  turn.repeated = seen(state.recent_signatures) || seen(state.forbidden_signatures);
  if (turn.changed > 0) {
    state.pending_report.reset();
    state.recent_signatures.clear();
    // The tree is no longer the one the rollback restored.
    state.rolled_back.refused_by.reset();
  }
  state.remember_signature(signature);
  if (turn.repeated && turn.changed == 0) {
    record_hypothesis(executor, step, std::move(signature), "repeated call changed nothing");
    executor.messages.push_back(user_message(std::string(kRepeatedCallMessage)));
  }
}

}  // namespace vireton::agent
