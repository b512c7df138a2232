// Serve mode's standard input: the stdin thread (a small line cap, UTF-8
// checks) cuts the bytes into lines and the command reader parses and
// routes each one (capabilities, interjections and permission replies at
// once, the rest to the command loop); each line is then parsed once more
// on its own. Once input has ended, no permission request may wait.
//
//   build-fuzz/fuzz/serve_command_fuzz -jobs=1 -max_total_time=180 corpus/serve_command fuzz/seeds/serve_command

#include <cstddef>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <future>
#include <optional>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "fuzz_support.h"
#include "vireton/base/json/error.h"
#include "vireton/serve/stdio.h"

using namespace vireton;
using namespace vireton::serve;

namespace {

constexpr std::size_t kLineCap = 1024;

std::FILE* null_file() {
  static std::FILE* file = std::fopen("/dev/null", "w");
  return file;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UniqueFd input = fuzzing::memory_file(fuzzing::as_text(data, size));
  auto [line_sender, lines] = make_channel<InputLine>();
  serve_stdin_thread(input.get(), std::move(line_sender), kLineCap);

  // The lines once more, straight through the parser.
  auto [copy_sender, copies] = make_channel<InputLine>();
  std::vector<std::string> texts;
  while (std::optional<InputLine> line = lines.recv()) {
    if (const auto* text = std::get_if<std::string>(&*line)) {
      if (text->size() > kLineCap) std::abort();
      texts.push_back(*text);
    }
    copy_sender.send(std::move(*line));
  }
  copy_sender.reset();

  auto [command_sender, commands] = make_channel<CommandItem>();
  auto [event_sender, events] = make_channel<ServeEvent>();
  ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                      .permissions = std::make_shared<std::atomic<bool>>(false),
                      .interjections = std::make_shared<agent::InterjectionQueue>()};
  // A request waiting when input ends must be denied.
  std::optional<std::future<bool>> waiting = shared.pending->add(1);
  serve_command_reader(std::move(copies), std::move(command_sender), shared,
                       std::move(event_sender), null_file());
  // Answered by a reply line, or denied at the end: never left waiting.
  if (!waiting || waiting->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::abort();
  }
  if (shared.pending->add(2).has_value()) std::abort();
  while (commands.recv()) {
  }
  while (events.recv()) {
  }
  for (const std::string& text : texts) {
    try {
      const Command command = parse_serve_command(command_text(text));
      (void)command_name(command);
    } catch (const Error& e) {
      if (e.find<json::ReadError>() == nullptr) throw;
    }
  }
  return 0;
}
