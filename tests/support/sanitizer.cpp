#include "support/sanitizer.h"

// Defined by the sanitizer's runtime, which every instrumented module calls
// at start; absent (null) in a plain build.
extern "C" void __asan_init() __attribute__((weak));

namespace vireton::testing {

bool address_sanitizer_runs() { return __asan_init != nullptr; }

}  // namespace vireton::testing
