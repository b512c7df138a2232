/*
 * Carries an editor's context request into the executor's settings and the resulting figures back
 * out, and picks a new session's starting mode from the environment. parse_acp_context_policy
 * reads both limits through parse_context_limit, apply_context_policy stores them,
 * compute_context_report runs the settings through the budget calculation and acp_context_report
 * turns the result into JSON. The functions share no state. initial_session_mode stands apart from
 * that path.
 */
#include "vireton/acp/context_policy.h"

#include <limits>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/agent/context_budget.h"
#include "vireton/agent/zorid.h"
#include "vireton/base/utf8.h"
#include "vireton/rpc/peer.h"

namespace vireton::acp {

using nlohmann::json;

std::optional<std::uint32_t> parse_context_limit(const json& params, std::string_view member) {
  if (!params.is_object()) return std::nullopt;
  const auto it = params.find(member);
  if (it == params.end() || it->is_null()) return std::nullopt;
  // Parsed values keep 1.0 and 1e3 as floating-point numbers, so only whole
  // numbers written as such arrive as integers here.
  if (it->is_number_unsigned()) {
    // The check is made at 64 bits, before the narrowing cast: 4294967296 would otherwise become
    // 0. It and 0 itself fall through to the error below.
    const std::uint64_t n = it->get<std::uint64_t>();
    if (n >= 1 && n <= std::numeric_limits<std::uint32_t>::max()) {
      return static_cast<std::uint32_t>(n);
    }
  } else if (it->is_number_integer()) {
    // Parsed text lands here only when negative, and so is refused; a JSON value built in code
    // from a signed int can pass.
    const std::int64_t n = it->get<std::int64_t>();
    if (n >= 1 && n <= std::int64_t{std::numeric_limits<std::uint32_t>::max()}) {
      return static_cast<std::uint32_t>(n);
    }
  }
  rpc::throw_rpc_error(rpc::kInvalidParams,
                       fmt::format("{} must be a positive 32-bit integer or null", member));
}

std::optional<ContextPolicy> parse_acp_context_policy(const json& params) {
  // {"contextWindow": null} gives a policy with both limits empty, which clears them when applied,
  // while {} gives no policy at all.
  if (!params.is_object() || (!params.contains("contextWindow") && !params.contains("compactAt"))) {
    return std::nullopt;
  }
  ContextPolicy policy;
  policy.context_window = parse_context_limit(params, "contextWindow");
  policy.compact_at = parse_context_limit(params, "compactAt");
  return policy;
}

void apply_context_policy(agent::ZoridSettings& settings, const ContextPolicy& policy) {
  settings.assigned_tokens = policy.context_window;
  settings.compact_at_tokens = policy.compact_at;
}

ContextReport compute_context_report(std::optional<std::uint32_t> native,
                                     const agent::ZoridSettings& settings) {
  // The threshold is reported whether or not compaction is on.
  agent::ZoridSettings shown = settings;
  // Set on a copy, so the session's own compaction setting stays as it was.
  shown.compaction_enabled = true;
  std::uint64_t threshold = std::numeric_limits<std::uint64_t>::max();
  const agent::ContextBudget budget = agent::apply_context_budget(shown, native, threshold);
  return ContextReport{.native_context = native,
                       .assigned_context = budget.budget,
                       .input_limit = budget.input_limit,
                       .compact_at = budget.compact_at,
                       .completion_reserve = budget.completion,
                       .protocol_reserve = budget.protocol};
}

json acp_context_report(const ContextReport& report) {
  return json{{"assignedContext", report.assigned_context},
              {"compactAt", report.compact_at},
              {"completionReserve", report.completion_reserve},
              {"inputLimit", report.input_limit},
              {"nativeContext", report.native_context ? json(*report.native_context) : json()},
              {"protocolReserve", report.protocol_reserve}};
}

SessionMode initial_session_mode(const EnvLookup& env) {
  // A variable that is not valid UTF-8 counts as unset, as does every variable when no lookup is
  // given.
  const auto value = [&](std::string_view name) -> std::optional<std::string> {
    std::optional<std::string> v = env ? env(name) : std::nullopt;
    if (v && !utf8::is_valid(*v)) return std::nullopt;
    return v;
  };
  const std::optional<std::string> script = value("VIRETON_SCRIPT");
  if (!script || utf8::is_blank(*script)) return {"write", false};
  // An unset variable compares unequal to "1", and so does "true".
  const bool write = value("VIRETON_WRITE") == "1";
  const bool execute = value("VIRETON_EXECUTE") == "1";
  if (execute && write) return {"write", false};
  if (execute) return {"preview", true};
  // VIRETON_WRITE=1 alone also ends here: without VIRETON_EXECUTE it changes nothing.
  return {"ask", true};
}

}  // namespace vireton::acp
