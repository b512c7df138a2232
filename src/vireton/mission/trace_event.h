#pragma once
// The records of a run's trace: one TraceEvent per line of the JSONL trace,
// each kind written with its members in order (trace_event.cpp binds them).

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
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
  };
  struct TaskStarted {
    std::string task;  // "(interactive)" for a REPL started without one
    std::string engine;
    std::string workspace;
    std::uint64_t max_steps = 0;
    std::uint64_t target_steps = 0;
  };
  struct PlanProduced {
    std::vector<std::string> steps;
  };
  struct StepStarted {
    std::uint64_t index = 0;
    std::string description;  // "engine turn {index}"
  };
  struct AgentMessage {
    std::uint64_t step = 0;
    std::string text;
  };
  struct Thought {
    std::uint64_t step = 0;
    std::string text;
  };
  struct ContextConsidered {
    std::string query;
    bool injected = false;
    double confidence = 0.0;  // written as null when not finite
    std::vector<std::string> reasons;
    std::uint64_t slices = 0;
    std::uint64_t chars = 0;
  };
  // Accepted by trace readers; nothing here writes it.
  struct Exchange {
    std::uint64_t step = 0;
    engine::EngineRequest request;
    engine::Response response;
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
  };
  struct ToolCall {
    std::uint64_t step = 0;
    std::string tool;
    json::Boxed input;
    std::string output;
    bool is_error = false;
    std::vector<std::string> changed;
    // The executor's number for the call (0: none); seen by the observer
    // only, never written to the trace line.
    std::uint64_t call = 0;
  };
  struct VuroriVerdict {
    std::uint64_t step = 0;
    std::string tier;
    bool passed = false;
    std::string summary;
  };
  struct ContextCompacted {
    std::uint64_t step = 0;
    std::uint64_t tokens = 0;
    std::uint32_t assigned_tokens = 0;
    std::uint32_t input_limit_tokens = 0;
    std::uint32_t compact_at_tokens = 0;
    std::optional<std::uint32_t> engine_tokens;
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
  };
  struct Interjected {
    std::uint64_t step = 0;
    std::vector<std::string> notes;
  };
  struct Halt {
    std::uint64_t step = 0;
    std::string reason;  // the halt kind's name
    std::string detail;
  };
  struct Hypothesis {
    std::uint64_t step = 0;
    std::string signature;
    std::string detail;
  };
  struct Redirected {
    std::uint64_t step = 0;
    std::string attempt;
    std::vector<std::string> forbidden;
  };
  struct TaskFinished {
    std::uint64_t steps_used = 0;
    std::string outcome;
  };
  struct EvaluationFinished {
    std::string case_id;
    bool grader_pass = false;
    bool verifier_pass = false;
    std::string halt_reason;
    std::string provider_status;
    std::string infrastructure_status;
    bool tamper = false;
    // When tampered with: the entry, by its path in the case folder, and
    // the rule it broke.
    std::optional<std::string> tamper_path;
    std::optional<std::string> tamper_rule;
    // The graded node ids that did not pass, and those that named no test;
    // read as empty from lines written before they were.
    std::vector<std::string> failed_tests{};
    std::vector<std::string> uncollected_tests{};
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
// one call cannot make a line of hundreds of megabytes. Only the line is
// cut: the event, as observers see it, holds the whole input.
inline constexpr std::size_t kTracedInputBytes = 16 * 1024;
inline constexpr std::size_t kTracedTextBytes = 1024;
nlohmann::json traced_tool_input(const nlohmann::json& input);

// The whole trace line, without its line feed: `at`, `schema_version`,
// `run_id`, `event`, then the kind's members; a tool call's input, and the
// inputs in a hypothesis's signature, bounded as traced_tool_input says.
std::string trace_line(const TraceEvent& event, std::string_view run_id,
                       std::chrono::system_clock::time_point at);

}  // namespace vireton::mission
