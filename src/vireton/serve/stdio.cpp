#include "vireton/serve/stdio.h"

#include <fmt/core.h>

#include <cstdint>
#include <string>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/fd_lines.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"

namespace vireton::serve {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// What an item read from a line of `line_bytes` bytes counts against
// kWaitingCommands.
std::size_t queued_command_bytes(const CommandItem& item, std::size_t line_bytes) {
  // The texts a command holds are no longer than its line; what else it
  // holds is counted on top: a bad line's message, which may be longer
  // than a short line, and hunk ids, each wider than its "0,".
  std::size_t bytes = line_bytes + sizeof(CommandItem) + sizeof(std::size_t);
  if (const auto* bad = std::get_if<BadLine>(&item)) {
    bytes += bad->message.size();
  } else if (const auto* apply = std::get_if<cmd::ApplyHunks>(&std::get<Command>(item))) {
    for (const tools::HunkSelection& s : apply->selection) {
      bytes += sizeof s + s.hunks.size() * sizeof(std::size_t);
    }
  }
  return bytes;
}

}  // namespace

void serve_stdin_thread(int fd, Sender<InputLine> lines, std::size_t max_line) {
  FdLines input(fd, LineCaps{.max_line = max_line,
                             .chunk = std::size_t{64} << 10,
                             .reading = "reading standard input"});
  std::string line;
  for (;;) {
    bool sent = false;
    switch (input.next_or_end(line)) {
      case FdLines::Status::end:
        return;
      case FdLines::Status::too_long:
        sent = lines.send(LineRefused{fmt::format("command line longer than {} bytes", max_line)});
        break;
      case FdLines::Status::not_utf8:
        sent = lines.send(LineRefused{
            fmt::format("input is not valid UTF-8 (byte {} of the line)", input.valid_bytes() + 1)});
        break;
      case FdLines::Status::line: {
        const std::size_t bytes = line.size();
        sent = lines.send(std::move(line), bytes);
        break;
      }
    }
    if (!sent) return;
  }
}

std::string command_not_queued_text(std::string_view cmd, std::uint64_t line) {
  return fmt::format(
      "command not queued: {} (line {}): the waiting commands already hold the limit of {} MiB",
      cmd.empty() ? std::string("bad command") : fmt::format("\"{}\"", cmd), line,
      kWaitingCommands.bytes >> 20);
}

std::string_view command_text(std::string_view line) {
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  return utf8::trim_white_space(line);
}

void serve_command_reader(Receiver<InputLine> lines, Sender<CommandItem> commands,
                          ReaderShared shared, Sender<ServeEvent> events, std::FILE* err) {
  auto refuse = [&](std::string_view message) {
    events.send_within(ev::Error{std::string(message)}, kUnwrittenReaderEvents);
  };
  bool shut_down = false;
  std::uint64_t line_number = 0;
  while (std::optional<InputLine> next = lines.recv()) {
    ++line_number;
    const auto* text_line = std::get_if<std::string>(&*next);
    const std::size_t line_bytes = text_line != nullptr ? text_line->size() : 0;
    CommandItem item;
    if (const auto* refused = std::get_if<LineRefused>(&*next)) {
      item = BadLine{"bad command: " + refused->reason};
    } else {
      const std::string_view text = command_text(std::get<std::string>(*next));
      if (text.empty()) continue;
      try {
        item = parse_serve_command(text);
      } catch (const Error& e) {
        item = BadLine{"bad command: " + e.message()};
      }
    }
    if (const auto* command = std::get_if<Command>(&item)) {
      if (const auto* c = std::get_if<cmd::Capabilities>(command)) {
        shared.permissions->store(c->permissions);
        continue;
      }
      if (const auto* c = std::get_if<cmd::Interject>(command)) {
        if (!agent::push_interjection(*shared.interjections, c->text)) refuse(kInterjectionRefused);
        continue;
      }
      if (const auto* c = std::get_if<cmd::Permission>(command)) {
        if (!shared.pending->answer(c->id, c->allow)) {
          const std::string note = fmt::format("permission reply for unknown request {}\n", c->id);
          std::fwrite(note.data(), 1, note.size(), err);
          std::fflush(err);
        }
        continue;
      }
    }
    // Nothing after "shutdown" will run.
    if (shut_down) continue;
    if (const auto* command = std::get_if<Command>(&item);
        command != nullptr && std::holds_alternative<cmd::Shutdown>(*command)) {
      // Ends the loop once what was queued before it has run, however full
      // the queue is. A prompt already waiting in the running command would
      // hold that end back for ever; the commands still to run ask as
      // before, and input that ends denies what they ask.
      shut_down = true;
      shared.pending->deny_waiting();
      commands.close();
      continue;
    }
    const std::size_t bytes = queued_command_bytes(item, line_bytes);
    const auto* command = std::get_if<Command>(&item);
    // Kept for the refusal: a refused item is dropped.
    const std::string_view cmd = command != nullptr ? command_name(*command) : std::string_view();
    switch (commands.try_send(std::move(item), bytes)) {
      case TrySend::sent:
        break;
      case TrySend::full:
        refuse(command_not_queued_text(cmd, line_number));
        break;
      case TrySend::closed:
        // The command loop has ended: drop everything, deny nothing.
        return;
    }
  }
  // End of input: no request can be answered any more, now or later.
  deny_pending_permissions(*shared.pending);
  events.reset();
  shared = {};
  commands.reset();
}

void LostOutput::lose(const Error& failure) {
  std::function<void()> stop;
  {
    std::lock_guard lock(mutex_);
    if (failure_) return;
    failure_ = failure;
    stop = std::move(stop_);
  }
  if (stop) stop();
}

void LostOutput::on_loss(std::function<void()> stop) {
  {
    std::lock_guard lock(mutex_);
    if (!failure_) {
      stop_ = std::move(stop);
      return;
    }
  }
  if (stop) stop();
}

std::optional<Error> LostOutput::failure() const {
  std::lock_guard lock(mutex_);
  return failure_;
}

void serve_event_writer(Receiver<ServeEvent> events, std::FILE* out, LostOutput& lost) {
  bool heard = true;
  while (std::optional<ServeEvent> event = events.recv()) {
    // The client can no longer hear: the rest goes unwritten.
    if (!heard) continue;
    std::string line = write_serve_event(*event);
    line += '\n';
    try {
      write_out(out, line);
    } catch (const Error& e) {
      heard = false;
      lost.lose(e);
    }
  }
}

}  // namespace vireton::serve
