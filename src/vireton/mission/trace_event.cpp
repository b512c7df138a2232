/*
 * Turns a trace event into one line of JSON. trace_line is the way in: a tool call or hypothesis
 * that is too large is first copied with its content shortened, while other events go on as they
 * are. written_line then writes the time, schema version and run id, followed by the kind's tag
 * and its members in the order of its binding. The shortening walks a JSON value depth first
 * against one falling byte budget and leaves a marker where it left something out. The variant,
 * the bindings and the name table describe the same kinds and must change together.
 */
#include "vireton/mission/trace_event.h"

#include <array>

#include <algorithm>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/write.h"
#include "vireton/base/time.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/registry.h"

namespace vireton::mission {

// The kinds' bindings: each kind's members in written order.
inline const auto& json_binding(std::type_identity<TraceEvent::ExperimentMetadata>) {
  using R = TraceEvent::ExperimentMetadata;
  // The table is static because the function returns a reference to it. The type_identity argument
  // carries no data and only selects the overload. As the return type is deduced, each of these
  // functions has to be defined before the code that uses it.
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::ExperimentMetadata", json::member("arm", &R::arm),
      json::member("case_id", &R::case_id),
      json::member("expected_action", &R::expected_action),
      json::member("provider", &R::provider), json::member("model", &R::model),
      json::member("harness_commit", &R::harness_commit),
      json::member("suite_digest", &R::suite_digest), json::member("max_steps", &R::max_steps),
      json::member("max_output_tokens", &R::max_output_tokens),
      json::member("started_at", &R::started_at));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::TaskStarted>) {
  using R = TraceEvent::TaskStarted;
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::TaskStarted", json::member("task", &R::task),
      json::member("engine", &R::engine), json::member("workspace", &R::workspace),
      json::member("max_steps", &R::max_steps), json::member("target_steps", &R::target_steps));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::PlanProduced>) {
  using R = TraceEvent::PlanProduced;
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::PlanProduced", json::member("steps", &R::steps));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::StepStarted>) {
  using R = TraceEvent::StepStarted;
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::StepStarted", json::member("index", &R::index),
                   json::member("description", &R::description));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::AgentMessage>) {
  using R = TraceEvent::AgentMessage;
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::AgentMessage", json::member("step", &R::step),
                   json::member("text", &R::text));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::Thought>) {
  using R = TraceEvent::Thought;
  // The members are the same as those of AgentMessage, so in a written line only the "event" tag
  // tells the two kinds apart.
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::Thought", json::member("step", &R::step),
                   json::member("text", &R::text));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::ContextConsidered>) {
  using R = TraceEvent::ContextConsidered;
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::ContextConsidered", json::member("query", &R::query),
      json::member("injected", &R::injected), json::member("confidence", &R::confidence),
      json::member("reasons", &R::reasons), json::member("slices", &R::slices),
      json::member("chars", &R::chars));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::Exchange>) {
  using R = TraceEvent::Exchange;
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::Exchange", json::member("step", &R::step),
      json::member("request", &R::request), json::member("response", &R::response));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::ExchangeDelta>) {
  using R = TraceEvent::ExchangeDelta;
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::ExchangeDelta", json::member("step", &R::step),
      json::member("reset", &R::reset), json::member("system", &R::system),
      json::member("tools", &R::tools), json::member("messages_start", &R::messages_start),
      json::member("messages", &R::messages), json::member("response", &R::response));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::ToolCall>) {
  using R = TraceEvent::ToolCall;
  // ToolCall also has a member named call, which trace_line copies along. It is not bound here, so
  // it does not appear among the members written to the line.
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::ToolCall", json::member("step", &R::step),
                   json::member("tool", &R::tool), json::member("input", &R::input),
                   json::member("output", &R::output), json::member("is_error", &R::is_error),
                   json::member("changed", &R::changed));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::VuroriVerdict>) {
  using R = TraceEvent::VuroriVerdict;
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::VuroriVerdict", json::member("step", &R::step),
                   json::member("tier", &R::tier), json::member("passed", &R::passed),
                   json::member("summary", &R::summary));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::ContextCompacted>) {
  using R = TraceEvent::ContextCompacted;
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::ContextCompacted", json::member("step", &R::step),
      json::member("tokens", &R::tokens), json::member("assigned_tokens", &R::assigned_tokens),
      json::member("input_limit_tokens", &R::input_limit_tokens),
      json::member("compact_at_tokens", &R::compact_at_tokens),
      json::member("engine_tokens", &R::engine_tokens));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::ContextBudgeted>) {
  using R = TraceEvent::ContextBudgeted;
  // The leading count is named estimated_tokens here but tokens in ContextCompacted, so code
  // reading both kinds cannot use one name for it.
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::ContextBudgeted", json::member("step", &R::step),
                   json::member("estimated_tokens", &R::estimated_tokens),
                   json::member("assigned_tokens", &R::assigned_tokens),
                   json::member("input_limit_tokens", &R::input_limit_tokens),
                   json::member("compact_at_tokens", &R::compact_at_tokens),
                   json::member("completion_reserve", &R::completion_reserve),
                   json::member("protocol_reserve", &R::protocol_reserve),
                   json::member("engine_tokens", &R::engine_tokens));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::Interjected>) {
  using R = TraceEvent::Interjected;
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::Interjected", json::member("step", &R::step),
                   json::member("notes", &R::notes));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::Halt>) {
  using R = TraceEvent::Halt;
  static constexpr auto kBinding =
      json::record("struct variant TraceEvent::Halt", json::member("step", &R::step),
                   json::member("reason", &R::reason), json::member("detail", &R::detail));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::Hypothesis>) {
  using R = TraceEvent::Hypothesis;
  // The signature is itself JSON text but is held as a string, so it stands in the line as a
  // quoted string and not as nested JSON. trace_line shortens it beforehand when it is too long.
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::Hypothesis", json::member("step", &R::step),
      json::member("signature", &R::signature), json::member("detail", &R::detail));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::Redirected>) {
  using R = TraceEvent::Redirected;
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::Redirected", json::member("step", &R::step),
      json::member("attempt", &R::attempt), json::member("forbidden", &R::forbidden));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::TaskFinished>) {
  using R = TraceEvent::TaskFinished;
  static constexpr auto kBinding = json::record("struct variant TraceEvent::TaskFinished",
                                                json::member("steps_used", &R::steps_used),
                                                json::member("outcome", &R::outcome));
  return kBinding;
}
inline const auto& json_binding(std::type_identity<TraceEvent::EvaluationFinished>) {
  using R = TraceEvent::EvaluationFinished;
  // The last two members are the only ones in these bindings marked Presence::defaulted; keep the
  // mark when moving them.
  static constexpr auto kBinding = json::record(
      "struct variant TraceEvent::EvaluationFinished", json::member("case_id", &R::case_id),
      json::member("grader_pass", &R::grader_pass),
      json::member("verifier_pass", &R::verifier_pass),
      json::member("halt_reason", &R::halt_reason),
      json::member("provider_status", &R::provider_status),
      json::member("infrastructure_status", &R::infrastructure_status),
      json::member("tamper", &R::tamper), json::member("tamper_path", &R::tamper_path),
      json::member("tamper_rule", &R::tamper_rule),
      json::member("failed_tests", &R::failed_tests, json::Presence::defaulted),
      json::member("uncollected_tests", &R::uncollected_tests, json::Presence::defaulted));
  return kBinding;
}


namespace {

using E = TraceEvent;

// The order must be that of the alternatives in E::Kind, because name() looks a name up by the
// variant's index: the alternative at index 4 is called "agent_message". The array's size comes
// from the variant, so a surplus name does not compile, but a swapped pair does, and a missing
// name leaves an empty one at the end. Check this table by hand whenever a kind is added or moved.
constexpr std::array<std::string_view, std::variant_size_v<E::Kind>> kNames = {
    "experiment_metadata", "task_started",      "plan_produced",    "step_started",
    "agent_message",       "thought",           "context_considered", "exchange",
    "exchange_delta",      "tool_call",         "vurori_verdict",   "context_compacted",
    "context_budgeted",    "interjected",       "halt",             "hypothesis",
    "redirected",          "task_finished",     "evaluation_finished",
};

// Tagged by "event", ahead of the kind's members.
constexpr json::TaggedShape kTraceKindShape{
    .tag = "event", .expectation = "internally tagged enum TraceEvent", .variants = kNames};

}  // namespace

// The index is used unchecked, so the variant must hold a value; one left valueless by an
// exception has an index far outside the table.
std::string_view TraceEvent::name() const { return kNames[value.index()]; }

bool TraceEvent::is_exchange() const {
  return std::holds_alternative<Exchange>(value) || std::holds_alternative<ExchangeDelta>(value);
}

namespace {

// Stops at zero, since the budget is unsigned: spending 8 from a budget of 5 leaves 0, where a
// plain subtraction would wrap to a huge number and lift the bound.
void spend(std::size_t& budget, std::size_t bytes) { budget -= std::min(budget, bytes); }

// Returns a shortened copy. The budget is passed by reference, so the whole tree draws on one
// allowance and what comes first in the walk uses it first. It is tested only between members and
// elements, so the item that exhausts it is still written. Keys, texts and scalars are charged,
// but brackets, quotes, escapes and the markers are not, which makes the budget an approximate
// bound on the size of the written text.
nlohmann::json bounded(const nlohmann::json& value, std::size_t& budget) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kTracedTextBytes) {
      spend(budget, text.size());
      return text;
    }
    // Were the limit 10, a text of 25 ASCII bytes would keep its first 10 and end in "… [25
    // bytes]". Only the kept bytes are charged, so one huge text does not use up the allowance of
    // everything after it.
    const std::string_view kept = utf8::cut(text, kTracedTextBytes);
    spend(budget, kept.size());
    return fmt::format("{}\u2026 [{} bytes]", kept, text.size());
  }
  if (value.is_object()) {
    // nlohmann::json holds object members sorted by key, so the ones that survive are the first in
    // key order, not the first the caller wrote. With a budget of 3, {"a":1,"b":2,"c":3} keeps a
    // and b, and c becomes the member "…" with the text "1 more member(s)": a costs 2, and b's key
    // takes the last byte while its value is still written.
    nlohmann::json out = nlohmann::json::object();
    std::size_t left = value.size();
    for (const auto& [key, member] : value.items()) {
      if (budget == 0) {
        out["\u2026"] = fmt::format("{} more member(s)", left);
        break;
      }
      spend(budget, key.size());
      out[key] = bounded(member, budget);
      --left;
    }
    return out;
  }
  if (value.is_array()) {
    // The marker goes in as a last element and is a string, whatever the other elements are. With
    // a budget of 2, [1,2,3,4] becomes [1,2,"… [2 more element(s)]"]. A non-empty array reached
    // with nothing left holds the marker alone.
    nlohmann::json out = nlohmann::json::array();
    std::size_t left = value.size();
    for (const nlohmann::json& element : value) {
      if (budget == 0) {
        out.push_back(fmt::format("\u2026 [{} more element(s)]", left));
        break;
      }
      out.push_back(bounded(element, budget));
      --left;
    }
    return out;
  }
  // Numbers, booleans and null cost a flat 1 whatever their printed length, so that a long array
  // of them still runs out of budget.
  spend(budget, 1);
  return value;
}

bool input_over_bound(const nlohmann::json& input) {
  // An input that measures exactly the limit is not over it and is written whole.
  return tools::tool_input_bytes(input, kTracedInputBytes) > kTracedInputBytes;
}

// A hypothesis's signature, the compact JSON text of its calls, as its
// line holds it: each call's input bounded as a tool call's is.
std::string traced_signature(const std::string& signature) {
  if (signature.size() <= kTracedInputBytes) return signature;
  // The last argument turns parse exceptions off, so text that is not valid JSON comes back as a
  // discarded value and is cut as plain text below.
  const nlohmann::json calls = nlohmann::json::parse(signature, nullptr, false);
  if (calls.is_discarded()) {
    return fmt::format("{}\u2026 [{} bytes]", utf8::cut(signature, kTracedInputBytes),
                       signature.size());
  }
  // One budget covers all the calls in the signature, so large early calls can leave only a marker
  // for later ones. As punctuation is not charged, a signature barely over the limit may come back
  // with nothing left out.
  std::size_t budget = kTracedInputBytes;
  return json::compact_text(bounded(calls, budget));
}

std::string written_line(const TraceEvent& event, std::string_view run_id,
                         std::chrono::system_clock::time_point at) {
  std::string out;
  out.reserve(128);
  json::Writer w(out);
  w.begin_object();
  w.key("at").string(utc_time_text(at));
  w.key("schema_version").string(kTraceSchema);
  w.key("run_id").string(run_id);
  // Called while the object is still open, so the tag and the kind's members land beside run_id
  // and not in a nested object. No line end is added to the result.
  json::write_alternative(w, kTraceKindShape, event.value);
  w.end_object();
  return out;
}

}  // namespace

nlohmann::json traced_tool_input(const nlohmann::json& input) {
  // The limit on single texts comes into play only once the input as a whole is too large; below
  // that, even a text longer than kTracedTextBytes is returned uncut.
  if (!input_over_bound(input)) return input;
  std::size_t budget = kTracedInputBytes;
  return bounded(input, budget);
}

std::string trace_line(const TraceEvent& event, std::string_view run_id,
                       std::chrono::system_clock::time_point at) {
  // The event itself stays whole for its observers; only the line is cut.
  if (const auto* call = std::get_if<TraceEvent::ToolCall>(&event.value);
      call != nullptr && input_over_bound(*call->input)) {
    // The members are given by position, so this list has to follow any change to the order of
    // ToolCall's fields. Only the input is shortened; the output is passed on at full length.
    return written_line(TraceEvent::ToolCall{call->step, call->tool, traced_tool_input(*call->input),
                                             call->output, call->is_error, call->changed,
                                             call->call},
                        run_id, at);
  }
  if (const auto* hypothesis = std::get_if<TraceEvent::Hypothesis>(&event.value);
      hypothesis != nullptr && hypothesis->signature.size() > kTracedInputBytes) {
    return written_line(TraceEvent::Hypothesis{hypothesis->step,
                                                traced_signature(hypothesis->signature),
                                                hypothesis->detail},
                        run_id, at);
  }
  return written_line(event, run_id, at);
}

}  // namespace vireton::mission
