/*
 * Answers for an engine kind's command-line value and display name from one constant table, and
 * turns a value back into its kind by searching the same table, so both directions agree. Help
 * texts come from a separate switch. The table is positional: a kind added to or moved in the
 * enumeration needs its row at the same position.
 */
#include "vireton/engine/engine_kind.h"

#include <fmt/core.h>

namespace vireton::engine {

namespace {

struct KindNames {
  std::string_view value;
  std::string_view display;
};

// Indexed by the enumeration's value.
constexpr std::array<KindNames, kAllEngineKinds.size()> kNames = {{
    {"anthropic", "Anthropic"},
    {"ollama", "Ollama"},
    {"groq", "Groq"},
    {"gemini", "Gemini"},
    {"openrouter", "Openrouter"},
    {"nvidia", "Nvidia"},
    {"cerebras", "Cerebras"},
    {"qwen", "Qwen"},
    {"fireworks", "Fireworks"},
    {"mistral", "Mistral"},
    {"together", "Together"},
    {"openai", "Openai"},
    {"zelto", "Zelto"},
    {"retrieval", "Retrieval"},
    {"none", "None"},
}};

// A number past the last row throws std::out_of_range from at() instead of reading beyond the
// table.
const KindNames& names_of(EngineKind kind) {
  return kNames.at(static_cast<std::size_t>(kind));
}

}  // namespace

std::string_view engine_kind_value(EngineKind kind) { return names_of(kind).value; }

std::string_view engine_kind_display_name(EngineKind kind) {
  return names_of(kind).display;
}

std::optional<std::string> engine_kind_help(EngineKind kind) {
  switch (kind) {
    case EngineKind::openai:
      return "OpenAI-compatible endpoint. Pair with `--provider` / `--base-url`";
    case EngineKind::zelto:
      return fmt::format("Zelto node (`vozodo` `/v1`). Default `{}`", kDefaultZeltoBaseUrl);
    case EngineKind::retrieval:
      return "No model. Reports retrieved excerpts and will not edit";
    case EngineKind::none:
      return "No engine. Lets `index` and `verify` run with nothing configured";
    default:
      return std::nullopt;
  }
}

// A linear search in declared order; the first match wins, so the values must stay distinct.
std::optional<EngineKind> parse_engine_kind(std::string_view value) {
  for (EngineKind kind : kAllEngineKinds) {
    if (names_of(kind).value == value) return kind;
  }
  return std::nullopt;
}

}  // namespace vireton::engine
