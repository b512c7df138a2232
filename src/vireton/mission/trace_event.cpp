#include "vireton/mission/trace_event.h"

#include <array>

#include "vireton/base/json/write.h"
#include "vireton/base/time.h"

namespace vireton::mission {
namespace {

using E = TraceEvent;

constexpr std::array<std::string_view, std::variant_size_v<E::Kind>> kNames = {
    "experiment_metadata", "task_started",      "plan_produced",    "step_started",
    "agent_message",       "thought",           "context_considered", "exchange",
    "exchange_delta",      "tool_call",         "vurori_verdict",   "context_compacted",
    "context_budgeted",    "interjected",       "halt",             "hypothesis",
    "redirected",          "task_finished",     "evaluation_finished",
};

void strings(json::Writer& w, const std::vector<std::string>& list) {
  w.begin_array();
  for (const std::string& s : list) w.string(s);
  w.end_array();
}

void optional_u32(json::Writer& w, const std::optional<std::uint32_t>& n) {
  if (n) {
    w.u64(*n);
  } else {
    w.null();
  }
}

void members(json::Writer& w, const E::ExperimentMetadata& e) {
  w.key("arm").string(e.arm);
  w.key("case_id").string(e.case_id);
  w.key("expected_action").string(e.expected_action);
  w.key("provider").string(e.provider);
  w.key("model").string(e.model);
  w.key("harness_commit").string(e.harness_commit);
  w.key("suite_digest").string(e.suite_digest);
  w.key("max_steps").u64(e.max_steps);
  w.key("max_output_tokens").u64(e.max_output_tokens);
  w.key("started_at").string(e.started_at);
}

void members(json::Writer& w, const E::TaskStarted& e) {
  w.key("task").string(e.task);
  w.key("engine").string(e.engine);
  w.key("workspace").string(e.workspace);
  w.key("max_steps").u64(e.max_steps);
  w.key("target_steps").u64(e.target_steps);
}

void members(json::Writer& w, const E::PlanProduced& e) {
  w.key("steps");
  strings(w, e.steps);
}

void members(json::Writer& w, const E::StepStarted& e) {
  w.key("index").u64(e.index);
  w.key("description").string(e.description);
}

void members(json::Writer& w, const E::AgentMessage& e) {
  w.key("step").u64(e.step);
  w.key("text").string(e.text);
}

void members(json::Writer& w, const E::Thought& e) {
  w.key("step").u64(e.step);
  w.key("text").string(e.text);
}

void members(json::Writer& w, const E::ContextConsidered& e) {
  w.key("query").string(e.query);
  w.key("injected").boolean(e.injected);
  w.key("confidence").f64(e.confidence);  // null when not finite
  w.key("reasons");
  strings(w, e.reasons);
  w.key("slices").u64(e.slices);
  w.key("chars").u64(e.chars);
}

void members(json::Writer& w, const E::Exchange& e) {
  w.key("step").u64(e.step);
  w.key("request");
  engine::write_request(w, e.request);
  w.key("response");
  engine::write_response(w, e.response);
}

void members(json::Writer& w, const E::ExchangeDelta& e) {
  w.key("step").u64(e.step);
  w.key("reset").boolean(e.reset);
  w.key("system");
  if (e.system) {
    w.string(*e.system);
  } else {
    w.null();
  }
  w.key("tools");
  if (e.tools) {
    engine::write_tool_definitions(w, *e.tools);
  } else {
    w.null();
  }
  w.key("messages_start").u64(e.messages_start);
  w.key("messages");
  engine::write_messages(w, e.messages);
  w.key("response");
  engine::write_response(w, e.response);
}

void members(json::Writer& w, const E::ToolCall& e) {
  w.key("step").u64(e.step);
  w.key("tool").string(e.tool);
  w.key("input").generic(e.input);
  w.key("output").string(e.output);
  w.key("is_error").boolean(e.is_error);
  w.key("changed");
  strings(w, e.changed);
}

void members(json::Writer& w, const E::VuroriVerdict& e) {
  w.key("step").u64(e.step);
  w.key("tier").string(e.tier);
  w.key("passed").boolean(e.passed);
  w.key("summary").string(e.summary);
}

void members(json::Writer& w, const E::ContextCompacted& e) {
  w.key("step").u64(e.step);
  w.key("tokens").u64(e.tokens);
  w.key("assigned_tokens").u64(e.assigned_tokens);
  w.key("input_limit_tokens").u64(e.input_limit_tokens);
  w.key("compact_at_tokens").u64(e.compact_at_tokens);
  w.key("engine_tokens");
  optional_u32(w, e.engine_tokens);
}

void members(json::Writer& w, const E::ContextBudgeted& e) {
  w.key("step").u64(e.step);
  w.key("estimated_tokens").u64(e.estimated_tokens);
  w.key("assigned_tokens").u64(e.assigned_tokens);
  w.key("input_limit_tokens").u64(e.input_limit_tokens);
  w.key("compact_at_tokens").u64(e.compact_at_tokens);
  w.key("completion_reserve").u64(e.completion_reserve);
  w.key("protocol_reserve").u64(e.protocol_reserve);
  w.key("engine_tokens");
  optional_u32(w, e.engine_tokens);
}

void members(json::Writer& w, const E::Interjected& e) {
  w.key("step").u64(e.step);
  w.key("notes");
  strings(w, e.notes);
}

void members(json::Writer& w, const E::Halt& e) {
  w.key("step").u64(e.step);
  w.key("reason").string(e.reason);
  w.key("detail").string(e.detail);
}

void members(json::Writer& w, const E::Hypothesis& e) {
  w.key("step").u64(e.step);
  w.key("signature").string(e.signature);
  w.key("detail").string(e.detail);
}

void members(json::Writer& w, const E::Redirected& e) {
  w.key("step").u64(e.step);
  w.key("attempt").string(e.attempt);
  w.key("forbidden");
  strings(w, e.forbidden);
}

void members(json::Writer& w, const E::TaskFinished& e) {
  w.key("steps_used").u64(e.steps_used);
  w.key("outcome").string(e.outcome);
}

void members(json::Writer& w, const E::EvaluationFinished& e) {
  w.key("case_id").string(e.case_id);
  w.key("grader_pass").boolean(e.grader_pass);
  w.key("verifier_pass").boolean(e.verifier_pass);
  w.key("halt_reason").string(e.halt_reason);
  w.key("provider_status").string(e.provider_status);
  w.key("infrastructure_status").string(e.infrastructure_status);
  w.key("tamper").boolean(e.tamper);
}

}  // namespace

std::string_view TraceEvent::name() const { return kNames[value.index()]; }

bool TraceEvent::is_exchange() const {
  return std::holds_alternative<Exchange>(value) || std::holds_alternative<ExchangeDelta>(value);
}

std::string trace_line(const TraceEvent& event, std::string_view run_id,
                       std::chrono::system_clock::time_point at) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("at").string(utc_time_text(at));
  w.key("schema_version").string(kTraceSchema);
  w.key("run_id").string(run_id);
  w.key("event").string(event.name());
  std::visit([&w](const auto& kind) { members(w, kind); }, event.value);
  w.end_object();
  return out;
}

}  // namespace vireton::mission
