/*
 * Checks that the enum, its list of kinds and the text lookups agree with one expected table, and
 * that parsing accepts nothing but exact values. A row of kRows describes the kind at the same
 * index.
 */
#include "vireton/engine/engine_kind.h"

#include <gtest/gtest.h>

namespace vireton::engine {
namespace {

struct KindRow {
  const char* value;
  const char* display;
  const char* help;  // null when the kind has none
};

// Declared order, as help output and error messages list the kinds.
const KindRow kRows[] = {
    {"anthropic", "Anthropic", nullptr},
    {"ollama", "Ollama", nullptr},
    {"groq", "Groq", nullptr},
    {"gemini", "Gemini", nullptr},
    {"openrouter", "Openrouter", nullptr},
    {"nvidia", "Nvidia", nullptr},
    {"cerebras", "Cerebras", nullptr},
    {"qwen", "Qwen", nullptr},
    {"fireworks", "Fireworks", nullptr},
    {"mistral", "Mistral", nullptr},
    {"together", "Together", nullptr},
    {"openai", "Openai", "OpenAI-compatible endpoint. Pair with `--provider` / `--base-url`"},
    {"zelto", "Zelto", "Zelto node (`vozodo` `/v1`). Default `http://127.0.0.1:9090/v1`"},
    {"retrieval", "Retrieval", "No model. Reports retrieved excerpts and will not edit"},
    {"none", "None", "No engine. Lets `index` and `verify` run with nothing configured"},
};

TEST(EngineKind, ValuesNamesAndHelpInDeclaredOrder) {
  // Stops the test on a mismatch, because the loop indexes kRows by the other list's size and
  // could run past its end.
  ASSERT_EQ(std::size(kRows), kAllEngineKinds.size());
  for (std::size_t i = 0; i < kAllEngineKinds.size(); ++i) {
    const EngineKind kind = kAllEngineKinds[i];
    SCOPED_TRACE(kRows[i].value);
    // Ties each enumerator's number to its position, so reordering one list alone fails.
    EXPECT_EQ(static_cast<std::size_t>(kind), i);
    EXPECT_EQ(engine_kind_value(kind), kRows[i].value);
    EXPECT_EQ(engine_kind_display_name(kind), kRows[i].display);
    // A null pointer cannot be compared as text, so kinds without help take their own branch.
    if (kRows[i].help == nullptr) {
      EXPECT_EQ(engine_kind_help(kind), std::nullopt);
    } else {
      EXPECT_EQ(engine_kind_help(kind), kRows[i].help);
    }
    EXPECT_EQ(parse_engine_kind(kRows[i].value), kind);
  }
}

TEST(EngineKind, ParseIsExactAndCaseSensitive) {
  // Nothing is trimmed, case-folded or otherwise normalised: a single trailing newline is enough
  // to give no kind.
  for (const char* text : {"Groq", "ANTHROPIC", "None", " groq", "groq ", "", "open-ai", "ollama\n"}) {
    SCOPED_TRACE(text);
    EXPECT_EQ(parse_engine_kind(text), std::nullopt);
  }
}

}  // namespace
}  // namespace vireton::engine
