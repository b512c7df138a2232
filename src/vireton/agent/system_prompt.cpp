/*
 * Puts together the system text for engine turns and decides from a task's wording whether it asks
 * for a change. The prompt grows by appending in a fixed order, base, constitution, then symbol
 * index, and stops early when there are no symbols to show. The intent check is a cascade over a
 * lower-cased copy of the text, where the tests that answer false come before the search for an
 * action verb.
 */
#include "vireton/agent/system_prompt.h"

#include <array>

#include <fmt/core.h>

#include "vireton/base/utf8.h"

namespace vireton::agent {

std::string compose_system_prompt(const Constitution& constitution, std::string_view base,
                                  const repo::SymbolIndex* symbols) {
  std::string out(base);
  out += "\n\n# Constitution\n\nThese principles apply to everything you do.\n\n";
  out += constitution.text;
  // Leaving here keeps the section's instruction out of the prompt: told to use only listed
  // identifiers next to an empty list, the engine could name nothing that exists.
  if (symbols == nullptr || symbols->files().empty()) return out;
  const std::size_t total = symbols->symbol_count();
  if (total == 0) return out;
  out += fmt::format(
      "\n\n# Symbol index (exact)\n\nParsed from source — these declarations are ground "
      "truth, not a summary. {} symbols across {} files. Do not use an identifier that is "
      "neither listed here nor created by your own change.\n",
      total, symbols->file_count());
  out += repo::render_symbol_index(*symbols, kSymbolIndexBudget);
  return out;
}

namespace {

constexpr std::array<std::string_view, 4> kBareImperatives = {"do it", "fix it", "change it",
                                                              "update it"};
constexpr std::array<std::string_view, 3> kConditionals = {"fix it if ", "change it if ",
                                                           "only if reproducible"};
constexpr std::array<std::string_view, 11> kQuestionPrefixes = {
    "where ",   "what ",    "which ",       "why ",        "how ",   "explain ",
    "tell me ", "read ",    "investigate ", "find where ", "locate "};
constexpr std::array<std::string_view, 25> kActionVerbs = {
    "add",     "build",    "change", "configure", "create", "delete",  "disable",
    "enable",  "extract",  "fix",    "implement", "make",   "migrate", "refactor",
    "remove",  "rename",   "repair", "replace",   "route",  "run",     "ship",
    "test",    "update",   "verify", "write"};

bool is_word_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
}

template <std::size_t N>
bool is_one_of(std::string_view word, const std::array<std::string_view, N>& list) {
  for (auto entry : list) {
    if (word == entry) return true;
  }
  return false;
}

}  // namespace

// The order of the tests decides the result: "fix it" and "where is the build script" both hold an
// action verb and would count as changes if the verb search came first.
bool classify_intent(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  const std::string_view t = utf8::trim_white_space(lower);
  if (is_one_of(t, kBareImperatives)) return false;
  for (auto phrase : kConditionals) {
    if (lower.find(phrase) != std::string::npos) return false;
  }
  if (!t.empty()) {
    if (t.ends_with('?')) return false;
    for (auto prefix : kQuestionPrefixes) {
      if (t.starts_with(prefix)) return false;
    }
  }
  // Words are runs of ASCII letters, digits and "_" (already lower case);
  // any other byte, non-ASCII ones included, separates them.
  std::size_t i = 0;
  while (i < lower.size()) {
    if (!is_word_byte(lower[i])) {
      ++i;
      continue;
    }
    const std::size_t start = i;
    while (i < lower.size() && is_word_byte(lower[i])) ++i;
    // Whole words are compared, so "address" does not match "add" and "run_tests" does not match
    // "run", while "re-run" does, since "-" splits it.
    if (is_one_of(std::string_view(lower).substr(start, i - start), kActionVerbs)) return true;
  }
  return false;
}

}  // namespace vireton::agent
