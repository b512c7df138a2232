#pragma once
// The records of a run's trace: one TraceEvent per line of the JSONL trace,
// each kind bound with its members in written order.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json.hpp>

#include "vireton/base/json/bind.h"
#include "vireton/engine/conversation.h"

namespace vireton::mission {

// Written as the `schema_version` of every trace line; readers of a stdout
// shared with other protocols tell trace lines apart by it.
inline constexpr std::string_view kTraceSchema = "vireton-trace/v2";

struct TraceEvent {
  // Written by the evaluation harness before each case's run.
  struct ExperimentMetadata {
    std::string arm;
    std::string case_id;
    std::string expected_action;
    std::string provider;
    std::string model;
    std::string harness_commit;
    std::string suite_digest;
    std::uint64_t max_steps = 0;
    std::uint32_t max_output_tokens = 0;
    std::string started_at;
    friend const auto& json_binding(std::type_identity<ExperimentMetadata>) {
      using R = ExperimentMetadata;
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
  };
  struct TaskStarted {
    std::string task;  // "(interactive)" for a REPL started without one
    std::string engine;
    std::string workspace;
    std::uint64_t max_steps = 0;
    std::uint64_t target_steps = 0;
    friend const auto& json_binding(std::type_identity<TaskStarted>) {
      using R = TaskStarted;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::TaskStarted", json::member("task", &R::task),
          json::member("engine", &R::engine), json::member("workspace", &R::workspace),
          json::member("max_steps", &R::max_steps), json::member("target_steps", &R::target_steps));
      return kBinding;
    }
  };
  struct PlanProduced {
    std::vector<std::string> steps;
    friend const auto& json_binding(std::type_identity<PlanProduced>) {
      using R = PlanProduced;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::PlanProduced", json::member("steps", &R::steps));
      return kBinding;
    }
  };
  struct StepStarted {
    std::uint64_t index = 0;
    std::string description;  // "engine turn {index}"
    friend const auto& json_binding(std::type_identity<StepStarted>) {
      using R = StepStarted;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::StepStarted", json::member("index", &R::index),
                       json::member("description", &R::description));
      return kBinding;
    }
  };
  struct AgentMessage {
    std::uint64_t step = 0;
    std::string text;
    friend const auto& json_binding(std::type_identity<AgentMessage>) {
      using R = AgentMessage;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::AgentMessage", json::member("step", &R::step),
                       json::member("text", &R::text));
      return kBinding;
    }
  };
  struct Thought {
    std::uint64_t step = 0;
    std::string text;
    friend const auto& json_binding(std::type_identity<Thought>) {
      using R = Thought;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::Thought", json::member("step", &R::step),
                       json::member("text", &R::text));
      return kBinding;
    }
  };
  struct ContextConsidered {
    std::string query;
    bool injected = false;
    double confidence = 0.0;  // written as null when not finite
    std::vector<std::string> reasons;
    std::uint64_t slices = 0;
    std::uint64_t chars = 0;
    friend const auto& json_binding(std::type_identity<ContextConsidered>) {
      using R = ContextConsidered;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::ContextConsidered", json::member("query", &R::query),
          json::member("injected", &R::injected), json::member("confidence", &R::confidence),
          json::member("reasons", &R::reasons), json::member("slices", &R::slices),
          json::member("chars", &R::chars));
      return kBinding;
    }
  };
  // Accepted by trace readers; nothing here writes it.
  struct Exchange {
    std::uint64_t step = 0;
    engine::EngineRequest request;
    engine::Response response;
    friend const auto& json_binding(std::type_identity<Exchange>) {
      using R = Exchange;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::Exchange", json::member("step", &R::step),
          json::member("request", &R::request), json::member("response", &R::response));
      return kBinding;
    }
  };
  // The messages a request added since the last traced one; a reset line
  // carries the whole request instead (see trace_exchange_delta).
  struct ExchangeDelta {
    std::uint64_t step = 0;
    bool reset = false;
    std::optional<std::string> system;                          // reset lines only
    std::optional<std::vector<engine::ToolDefinition>> tools;  // reset lines only
    std::uint64_t messages_start = 0;
    std::vector<engine::Message> messages;
    engine::Response response;
    friend const auto& json_binding(std::type_identity<ExchangeDelta>) {
      using R = ExchangeDelta;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::ExchangeDelta", json::member("step", &R::step),
          json::member("reset", &R::reset), json::member("system", &R::system),
          json::member("tools", &R::tools), json::member("messages_start", &R::messages_start),
          json::member("messages", &R::messages), json::member("response", &R::response));
      return kBinding;
    }
  };
  struct ToolCall {
    std::uint64_t step = 0;
    std::string tool;
    nlohmann::json input;
    std::string output;
    bool is_error = false;
    std::vector<std::string> changed;
    // The executor's number for the call (0: none); seen by the observer
    // only, never written to the trace line.
    std::uint64_t call = 0;
    friend const auto& json_binding(std::type_identity<ToolCall>) {
      using R = ToolCall;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::ToolCall", json::member("step", &R::step),
                       json::member("tool", &R::tool), json::member("input", &R::input),
                       json::member("output", &R::output), json::member("is_error", &R::is_error),
                       json::member("changed", &R::changed));
      return kBinding;
    }
  };
  struct VuroriVerdict {
    std::uint64_t step = 0;
    std::string tier;
    bool passed = false;
    std::string summary;
    friend const auto& json_binding(std::type_identity<VuroriVerdict>) {
      using R = VuroriVerdict;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::VuroriVerdict", json::member("step", &R::step),
                       json::member("tier", &R::tier), json::member("passed", &R::passed),
                       json::member("summary", &R::summary));
      return kBinding;
    }
  };
  struct ContextCompacted {
    std::uint64_t step = 0;
    std::uint64_t tokens = 0;
    std::uint32_t assigned_tokens = 0;
    std::uint32_t input_limit_tokens = 0;
    std::uint32_t compact_at_tokens = 0;
    std::optional<std::uint32_t> engine_tokens;
    friend const auto& json_binding(std::type_identity<ContextCompacted>) {
      using R = ContextCompacted;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::ContextCompacted", json::member("step", &R::step),
          json::member("tokens", &R::tokens), json::member("assigned_tokens", &R::assigned_tokens),
          json::member("input_limit_tokens", &R::input_limit_tokens),
          json::member("compact_at_tokens", &R::compact_at_tokens),
          json::member("engine_tokens", &R::engine_tokens));
      return kBinding;
    }
  };
  struct ContextBudgeted {
    std::uint64_t step = 0;
    std::uint64_t estimated_tokens = 0;
    std::uint32_t assigned_tokens = 0;
    std::uint32_t input_limit_tokens = 0;
    std::uint32_t compact_at_tokens = 0;
    std::uint32_t completion_reserve = 0;
    std::uint32_t protocol_reserve = 0;
    std::optional<std::uint32_t> engine_tokens;
    friend const auto& json_binding(std::type_identity<ContextBudgeted>) {
      using R = ContextBudgeted;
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
  };
  struct Interjected {
    std::uint64_t step = 0;
    std::vector<std::string> notes;
    friend const auto& json_binding(std::type_identity<Interjected>) {
      using R = Interjected;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::Interjected", json::member("step", &R::step),
                       json::member("notes", &R::notes));
      return kBinding;
    }
  };
  struct Halt {
    std::uint64_t step = 0;
    std::string reason;  // the halt kind's name
    std::string detail;
    friend const auto& json_binding(std::type_identity<Halt>) {
      using R = Halt;
      static constexpr auto kBinding =
          json::record("struct variant TraceEvent::Halt", json::member("step", &R::step),
                       json::member("reason", &R::reason), json::member("detail", &R::detail));
      return kBinding;
    }
  };
  struct Hypothesis {
    std::uint64_t step = 0;
    std::string signature;
    std::string detail;
    friend const auto& json_binding(std::type_identity<Hypothesis>) {
      using R = Hypothesis;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::Hypothesis", json::member("step", &R::step),
          json::member("signature", &R::signature), json::member("detail", &R::detail));
      return kBinding;
    }
  };
  struct Redirected {
    std::uint64_t step = 0;
    std::string attempt;
    std::vector<std::string> forbidden;
    friend const auto& json_binding(std::type_identity<Redirected>) {
      using R = Redirected;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::Redirected", json::member("step", &R::step),
          json::member("attempt", &R::attempt), json::member("forbidden", &R::forbidden));
      return kBinding;
    }
  };
  struct TaskFinished {
    std::uint64_t steps_used = 0;
    std::string outcome;
    friend const auto& json_binding(std::type_identity<TaskFinished>) {
      using R = TaskFinished;
      static constexpr auto kBinding = json::record("struct variant TraceEvent::TaskFinished",
                                                    json::member("steps_used", &R::steps_used),
                                                    json::member("outcome", &R::outcome));
      return kBinding;
    }
  };
  struct EvaluationFinished {
    std::string case_id;
    bool grader_pass = false;
    bool verifier_pass = false;
    std::string halt_reason;
    std::string provider_status;
    std::string infrastructure_status;
    bool tamper = false;
    friend const auto& json_binding(std::type_identity<EvaluationFinished>) {
      using R = EvaluationFinished;
      static constexpr auto kBinding = json::record(
          "struct variant TraceEvent::EvaluationFinished", json::member("case_id", &R::case_id),
          json::member("grader_pass", &R::grader_pass),
          json::member("verifier_pass", &R::verifier_pass),
          json::member("halt_reason", &R::halt_reason),
          json::member("provider_status", &R::provider_status),
          json::member("infrastructure_status", &R::infrastructure_status),
          json::member("tamper", &R::tamper));
      return kBinding;
    }
  };

  // Declaration order is the kinds' order.
  using Kind = std::variant<ExperimentMetadata, TaskStarted, PlanProduced, StepStarted,
                            AgentMessage, Thought, ContextConsidered, Exchange, ExchangeDelta,
                            ToolCall, VuroriVerdict, ContextCompacted, ContextBudgeted,
                            Interjected, Halt, Hypothesis, Redirected, TaskFinished,
                            EvaluationFinished>;
  Kind value;

  template <typename T>
    requires std::is_constructible_v<Kind, T&&>
  TraceEvent(T&& kind) : value(std::forward<T>(kind)) {}  // NOLINT: any kind is an event

  // The kind's name, the `event` member of its line ("tool_call").
  std::string_view name() const;
  // exchange and exchange_delta: never observed, never echoed.
  bool is_exchange() const;
};

// A tool call's input as its trace line holds it: whole up to
// kTracedInputBytes of text; a larger one keeps its shape, each text cut
// to its first kTracedTextBytes and followed by "… [N bytes]" (its whole
// size), and members or elements past the budget replaced by a count, so
// one call cannot make a line of hundreds of megabytes.
inline constexpr std::size_t kTracedInputBytes = 16 * 1024;
inline constexpr std::size_t kTracedTextBytes = 1024;
nlohmann::json traced_tool_input(const nlohmann::json& input);

// The whole trace line, without its line feed: `at`, `schema_version`,
// `run_id`, `event`, then the kind's members.
std::string trace_line(const TraceEvent& event, std::string_view run_id,
                       std::chrono::system_clock::time_point at);

}  // namespace vireton::mission
