#pragma once
// The programs a test starts get an exact environment, which would leave
// out what the sanitizers were told: where their reports go, and what
// fails the program. Such an environment passes on the sanitizers' options
// this test program was started with, so that the reports of the programs
// it starts land where its own do; and it names the one folder where every
// program the suite starts keeps its caches, so that the suite pays for a
// cold cache once rather than in every test.

#include <string>
#include <vector>

#include "vireton/base/process.h"

namespace vireton::testing {

// The variable naming the folder of the program's kept caches.
inline constexpr const char* kSuiteCacheVariable = "VIRETON_CACHE_DIR";

// `env` with each sanitizer's options variable (TSAN_OPTIONS, ASAN_OPTIONS,
// UBSAN_OPTIONS, LSAN_OPTIONS) that this program has and `env` does not
// name, and with kSuiteCacheVariable unless `env` names it: this program's
// own, else the folder "test-caches" of the build folder. A test of the
// caches themselves names its own (an empty value names none).
process::Environment with_sanitizer_options(process::Environment env);

// The same variables as "NAME=value" words, for a program started under
// `env -i`.
std::vector<std::string> sanitizer_option_words();

// Those words quoted for a POSIX shell's command line, each after a space.
std::string sanitizer_options_for_shell();

}  // namespace vireton::testing
