#pragma once
// Whether this process runs under AddressSanitizer's runtime (and so its
// allocator), asked at run time: in the instrumented build the test files
// themselves compile uninstrumented, so the compiler's macro cannot tell.

namespace vireton::testing {

bool address_sanitizer_runs();

}  // namespace vireton::testing
