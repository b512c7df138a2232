/*
 * Completes a child's environment with this process's sanitizer options and a cache folder, where
 * entries the caller already named win. The other two functions start from an empty environment
 * and only change the form, first to NAME=value words and then to shell text.
 */
#include "support/sanitizer_options.h"

#include <algorithm>
#include <cstdlib>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "support/build_paths.h"

namespace vireton::testing {

process::Environment with_sanitizer_options(process::Environment env) {
  const auto named = [&](std::string_view name) {
    return std::any_of(env.begin(), env.end(),
                       [&](const auto& entry) { return entry.first == name; });
  };
  for (const char* name : {"TSAN_OPTIONS", "ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS"}) {
    const char* value = std::getenv(name);
    if (value != nullptr && !named(name)) env.emplace_back(name, value);
  }
  if (!named(kSuiteCacheVariable)) {
    const char* value = std::getenv(kSuiteCacheVariable);
    // An empty value in this process counts as unset and gives way to the build folder, while an
    // empty one in `env` stays, since `named` compares names only.
    env.emplace_back(kSuiteCacheVariable, value != nullptr && *value != '\0'
                                              ? std::string(value)
                                              : std::string(build_dir()) + "/test-caches");
  }
  return env;
}

std::vector<std::string> sanitizer_option_words() {
  std::vector<std::string> words;
  for (const auto& [name, value] : with_sanitizer_options({})) words.push_back(name + "=" + value);
  return words;
}

std::string sanitizer_options_for_shell() {
  std::string line;
  for (const std::string& word : sanitizer_option_words()) {
    line += " '";
    // Nothing can be escaped inside single quotes, so a quote closes the string, adds an escaped
    // quote and reopens it: it's becomes 'it'\''s'.
    for (const char c : word) line += c == '\'' ? std::string("'\\''") : std::string(1, c);
    line += "'";
  }
  return line;
}

}  // namespace vireton::testing
