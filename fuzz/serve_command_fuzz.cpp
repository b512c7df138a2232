// Serve mode's standard input as serve mode wires it: the stdin thread (a
// small line cap, UTF-8 checks) cuts the bytes into lines and the command
// reader parses and routes each one (capabilities, interjections and
// permission replies at once, the rest to the command loop), over the
// real channel bounds, while the command loop is busy the whole time (it
// never takes a command, as when a task waits for a permission reply).
// The reader must still get to the end of input (a hang is a libFuzzer
// time-out), every command it routes must be queued or refused with an
// error, and once input has ended no permission request may wait. Each
// line is then parsed once more on its own.
//
//   build-fuzz/fuzz/serve_command_fuzz -jobs=1 -max_total_time=180 corpus/serve_command fuzz/seeds/serve_command

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <memory>
#include <optional>
#include <string>
#include <thread>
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

// How many of `lines` the reader hands to the command loop: bad lines and
// every command it does not act on itself, up to the first "shutdown".
std::size_t routed_to_loop(const std::vector<InputLine>& lines) {
  std::size_t routed = 0;
  for (const InputLine& line : lines) {
    const auto* text = std::get_if<std::string>(&line);
    if (text == nullptr) {
      ++routed;
      continue;
    }
    const std::string_view cleaned = command_text(*text);
    if (cleaned.empty()) continue;
    Command command;
    try {
      command = parse_serve_command(cleaned);
    } catch (const Error& e) {
      if (e.find<json::ReadError>() == nullptr) throw;
      ++routed;
      continue;
    }
    (void)command_name(command);
    if (std::holds_alternative<cmd::Shutdown>(command)) break;
    if (std::holds_alternative<cmd::Capabilities>(command) ||
        std::holds_alternative<cmd::Interject>(command) ||
        std::holds_alternative<cmd::Permission>(command)) {
      continue;
    }
    ++routed;
  }
  return routed;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const UniqueFd input = fuzzing::memory_file(fuzzing::as_text(data, size));
  auto [line_sender, lines] = make_channel<InputLine>(kWaitingLines);
  auto [copy_sender, copies] = make_channel<InputLine>(kWaitingLines);
  auto [command_sender, commands] = make_channel<CommandItem>(kWaitingCommands);
  auto [event_sender, events] = make_channel<ServeEvent>();
  ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                      .permissions = std::make_shared<std::atomic<bool>>(false),
                      .interjections = std::make_shared<agent::InterjectionQueue>()};
  // A request waiting when input ends must be denied.
  std::optional<std::future<bool>> waiting = shared.pending->add(1);

  // The event writer's part: every event is taken as it comes.
  std::size_t refused = 0;
  std::thread writer([&refused, events = std::move(events)]() mutable {
    while (std::optional<ServeEvent> event = events.recv()) {
      const auto* error = std::get_if<ev::Error>(&*event);
      if (error == nullptr) std::abort();
      if (error->message.starts_with("command not queued: ")) ++refused;
    }
  });
  std::thread stdin_thread(serve_stdin_thread, input.get(), std::move(line_sender), kLineCap);
  std::thread reader(serve_command_reader, std::move(copies), std::move(command_sender), shared,
                     std::move(event_sender), null_file());

  // Each line on its way from the stdin thread to the reader, kept for the
  // checks below.
  std::vector<InputLine> seen;
  while (std::optional<InputLine> line = lines.recv()) {
    if (const auto* text = std::get_if<std::string>(&*line)) {
      if (text->size() > kLineCap) std::abort();
    }
    seen.push_back(*line);
    copy_sender.send(std::move(*line));
  }
  copy_sender.reset();
  stdin_thread.join();
  reader.join();
  writer.join();

  // Answered by a reply line, or denied at a "shutdown" or at the end:
  // never left waiting.
  if (!waiting || waiting->wait_for(std::chrono::seconds(0)) != std::future_status::ready) {
    std::abort();
  }
  if (shared.pending->add(2).has_value()) std::abort();
  std::size_t queued = 0;
  while (commands.recv()) ++queued;
  // Never silence: what did not fit was refused, one error each.
  if (queued + refused != routed_to_loop(seen)) std::abort();
  return 0;
}
