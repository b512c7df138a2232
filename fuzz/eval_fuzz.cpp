// Eval suites and checkpoints as read from files: the suite reader with
// its case checks, and the checkpoint reader with its schema, digest and
// arm checks. The first byte picks which; a checkpoint it accepts must be
// rendered and read back the same.
//
//   build-fuzz/fuzz/eval_fuzz -jobs=1 -max_total_time=180 corpus/eval fuzz/seeds/eval

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vireton/base/error.h"
#include "vireton/eval/checkpoint.h"
#include "vireton/eval/suite.h"

using namespace vireton;

namespace {

constexpr std::string_view kDigest = "sha1:18b3004ab20268ceb09faf4e1698b121b69f2830";
constexpr std::string_view kArm = "arm";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const std::string_view text = fuzzing::as_text(data + 1, size - 1);
  if ((data[0] & 1) == 0) {
    try {
      (void)eval::parse_eval_suite_text(text, "suite.json");
    } catch (const Error&) {
    }
    const UniqueFd file = fuzzing::memory_file(text);
    try {
      (void)eval::parse_eval_cases(fuzzing::path_of(file));
    } catch (const Error&) {
    }
    return 0;
  }
  const UniqueFd file = fuzzing::memory_file(text);
  try {
    const eval::EvalCheckpoint read = eval::read_eval_checkpoint(fuzzing::path_of(file), kDigest, kArm);
    const UniqueFd again = fuzzing::memory_file(eval::render_eval_checkpoint(read));
    if (!(eval::read_eval_checkpoint(fuzzing::path_of(again), kDigest, kArm) == read)) std::abort();
  } catch (const Error&) {
  }
  return 0;
}
