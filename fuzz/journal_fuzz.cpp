// Mission journal bytes: each line through the envelope reader (a line it
// accepts must be written back to a line that reads the same), then the
// whole text through replay, with its hash chain, torn-tail rule and rule
// book.
//
//   build-fuzz/fuzz/journal_fuzz -jobs=1 -max_total_time=180 corpus/journal fuzz/seeds/journal

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "vireton/base/error.h"
#include "vireton/mission/journal_reader.h"
#include "vireton/records/journal.h"

using namespace vireton;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view bytes = fuzzing::as_text(data, size);
  std::size_t start = 0;
  while (start < bytes.size()) {
    std::size_t end = bytes.find('\n', start);
    if (end == std::string_view::npos) end = bytes.size();
    const std::string_view line = bytes.substr(start, end - start);
    start = end + 1;
    try {
      const records::Envelope envelope = records::parse_journal_envelope(line);
      const std::string written = records::write_journal_line(envelope);
      if (!(records::parse_journal_envelope(written) == envelope)) std::abort();
    } catch (const Error&) {
    }
  }
  try {
    const mission::Replay replay = mission::replay_journal(bytes);
    if (replay.journal_end > bytes.size()) std::abort();
  } catch (const Error&) {
  }
  (void)mission::holds_event_line(bytes);
  return 0;
}
