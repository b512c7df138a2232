#pragma once
// The engine choice shared by the whole program: which adapter the factory
// builds. Its command-line values, display names and help texts live here so
// that every room shows a kind the same way.

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace vireton::engine {

// Declared order is the order of help output and of error messages.
enum class EngineKind {
  anthropic,
  ollama,
  groq,
  gemini,
  openrouter,
  nvidia,
  cerebras,
  qwen,
  fireworks,
  mistral,
  together,
  openai,
  zelto,
  retrieval,
  none,
};

inline constexpr std::array<EngineKind, 15> kAllEngineKinds = {
    EngineKind::anthropic, EngineKind::ollama,     EngineKind::groq,
    EngineKind::gemini,    EngineKind::openrouter, EngineKind::nvidia,
    EngineKind::cerebras,  EngineKind::qwen,       EngineKind::fireworks,
    EngineKind::mistral,   EngineKind::together,   EngineKind::openai,
    EngineKind::zelto,     EngineKind::retrieval,  EngineKind::none,
};

// Default endpoints of the engines that talk to a server.
inline constexpr std::string_view kDefaultAnthropicBaseUrl = "https://api.anthropic.com";
inline constexpr std::string_view kDefaultOllamaBaseUrl = "http://127.0.0.1:11434";
inline constexpr std::string_view kDefaultZeltoBaseUrl = "http://127.0.0.1:9090/v1";

// The value `--engine` accepts for the kind ("anthropic", "openai", ...).
std::string_view engine_kind_value(EngineKind kind);

// The name shown wherever the kind appears as text ("Anthropic", "Openai").
std::string_view engine_kind_display_name(EngineKind kind);

// The help text shown beside the value in long help; most kinds have none.
std::optional<std::string> engine_kind_help(EngineKind kind);

// The kind whose command-line value equals `value` exactly (case-sensitive).
std::optional<EngineKind> parse_engine_kind(std::string_view value);

}  // namespace vireton::engine
