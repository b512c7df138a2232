#pragma once
// How much context an editor session may use and where it compacts: the
// editor's request (`contextWindow`, `compactAt`), the six figures it is
// shown, and the mode a new session starts in.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/env.h"

namespace vireton::agent {
struct ZoridSettings;
}  // namespace vireton::agent

namespace vireton::acp {

// What the editor asked for; a member left out or null clears its setting.
struct ContextPolicy {
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> compact_at;
  bool operator==(const ContextPolicy&) const = default;
};

struct ContextReport {
  std::optional<std::uint32_t> native_context;
  std::uint32_t assigned_context = 0;
  std::uint32_t input_limit = 0;
  std::uint32_t compact_at = 0;
  std::uint32_t completion_reserve = 0;
  std::uint32_t protocol_reserve = 0;
  bool operator==(const ContextReport&) const = default;
};

// Absent or null: none. A whole number 1..4294967295 written without
// fraction, exponent or sign: that number. Anything else throws the
// invalid-params error "{member} must be a positive 32-bit integer or null".
std::optional<std::uint32_t> parse_context_limit(const nlohmann::json& params,
                                                 std::string_view member);

// None when params is not an object or names neither member (a null member
// counts as named); otherwise both members read, contextWindow first.
std::optional<ContextPolicy> parse_acp_context_policy(const nlohmann::json& params);

// Writes the request into the settings, clearing what it leaves out.
void apply_context_policy(agent::ZoridSettings& settings, const ContextPolicy& policy);

// The figures the executor works with for this native window; the same
// budget the step loop applies, with the compaction threshold it would use.
ContextReport compute_context_report(std::optional<std::uint32_t> native,
                                     const agent::ZoridSettings& settings);

// {"assignedContext", "compactAt", "completionReserve", "inputLimit",
//  "nativeContext" (null when unknown), "protocolReserve"}.
nlohmann::json acp_context_report(const ContextReport& report);

struct SessionMode {
  std::string mode;  // "ask", "preview" or "write"
  bool preview = false;
  bool operator==(const SessionMode&) const = default;
};

// "write" unless VIRETON_SCRIPT is set to a non-blank UTF-8 text; then
// "write" when VIRETON_EXECUTE and VIRETON_WRITE are both exactly "1",
// "preview" when only VIRETON_EXECUTE is, else "ask".
SessionMode initial_session_mode(const EnvLookup& env);

}  // namespace vireton::acp
