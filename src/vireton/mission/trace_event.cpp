#include "vireton/mission/trace_event.h"

#include <array>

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

// Tagged by "event", ahead of the kind's members.
constexpr json::TaggedShape kKindShape{
    .tag = "event", .expectation = "internally tagged enum TraceEvent", .variants = kNames};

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
  json::write_alternative(w, kKindShape, event.value);
  w.end_object();
  return out;
}

}  // namespace vireton::mission
