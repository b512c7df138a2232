#include "vireton/mission/trace_event.h"

#include <array>

#include <algorithm>

#include <fmt/format.h>

#include "vireton/base/time.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/registry.h"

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

// Tagged by "event", ahead of the kind's members.
constexpr json::TaggedShape kKindShape{
    .tag = "event", .expectation = "internally tagged enum TraceEvent", .variants = kNames};

}  // namespace

std::string_view TraceEvent::name() const { return kNames[value.index()]; }

bool TraceEvent::is_exchange() const {
  return std::holds_alternative<Exchange>(value) || std::holds_alternative<ExchangeDelta>(value);
}

namespace {

void spend(std::size_t& budget, std::size_t bytes) { budget -= std::min(budget, bytes); }

nlohmann::json bounded(const nlohmann::json& value, std::size_t& budget) {
  if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.size() <= kTracedTextBytes) {
      spend(budget, text.size());
      return text;
    }
    const std::string_view kept = utf8::cut(text, kTracedTextBytes);
    spend(budget, kept.size());
    return fmt::format("{}\u2026 [{} bytes]", kept, text.size());
  }
  if (value.is_object()) {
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
  spend(budget, 1);
  return value;
}

}  // namespace

nlohmann::json traced_tool_input(const nlohmann::json& input) {
  if (tools::tool_input_bytes(input, kTracedInputBytes) <= kTracedInputBytes) return input;
  std::size_t budget = kTracedInputBytes;
  return bounded(input, budget);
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
  json::write_alternative(w, kKindShape, event.value);
  w.end_object();
  return out;
}

}  // namespace vireton::mission
