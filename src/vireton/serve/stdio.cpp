#include "vireton/serve/stdio.h"

#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <string>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"

namespace vireton::serve {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

// Hands one finished line over; false when the receiver is gone.
bool hand_over(const Sender<InputLine>& lines, std::string& line, bool overlong,
               std::size_t max_line) {
  bool sent = false;
  if (overlong) {
    sent = lines.send(LineRefused{fmt::format("command line longer than {} bytes", max_line)});
  } else if (const std::size_t good = utf8::valid_up_to(line); good != line.size()) {
    sent = lines.send(
        LineRefused{fmt::format("input is not valid UTF-8 (byte {} of the line)", good + 1)});
  } else {
    const std::size_t bytes = line.size();
    sent = lines.send(std::move(line), bytes);
  }
  line.clear();
  return sent;
}

}  // namespace

void serve_stdin_thread(int fd, Sender<InputLine> lines, std::size_t max_line) {
  std::string buffer(std::size_t{64} << 10, '\0');
  std::string line;
  bool overlong = false;
  for (;;) {
    const ssize_t n = ::read(fd, buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    std::string_view chunk(buffer.data(), static_cast<std::size_t>(n));
    while (!chunk.empty()) {
      const std::size_t end = chunk.find('\n');
      const std::string_view piece =
          end == std::string_view::npos ? chunk : chunk.substr(0, end + 1);
      chunk.remove_prefix(piece.size());
      // An over-long line is counted, never kept.
      if (!overlong && line.size() + piece.size() > max_line) {
        overlong = true;
        line.clear();
        line.shrink_to_fit();
      }
      if (!overlong) line.append(piece);
      if (end != std::string_view::npos) {
        if (!hand_over(lines, line, overlong, max_line)) return;
        overlong = false;
      }
    }
  }
  if (!line.empty() || overlong) hand_over(lines, line, overlong, max_line);
}

std::string_view command_text(std::string_view line) {
  while (line.starts_with(kByteOrderMark)) line.remove_prefix(kByteOrderMark.size());
  return utf8::trim_white_space(line);
}

void serve_command_reader(Receiver<InputLine> lines, Sender<CommandItem> commands,
                          ReaderShared shared, Sender<ServeEvent> events, std::FILE* err) {
  while (std::optional<InputLine> next = lines.recv()) {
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
        if (!agent::push_interjection(*shared.interjections, c->text)) {
          events.send(ev::Error{std::string(kInterjectionRefused)});
        }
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
    // Waits while the queue is full; the command loop has ended when this
    // fails: drop everything, deny nothing.
    if (!commands.send(std::move(item), line_bytes)) return;
  }
  // End of input: no request can be answered any more, now or later.
  deny_pending_permissions(*shared.pending);
  events.reset();
  shared = {};
  commands.reset();
}

void serve_event_writer(Receiver<ServeEvent> events, std::FILE* out) {
  while (std::optional<ServeEvent> event = events.recv()) {
    std::string line = write_serve_event(*event);
    line += '\n';
    try {
      write_out(out, line);
    } catch (const Error&) {
      // The client is gone or its pipe broke; later events may still fit.
    }
  }
}

}  // namespace vireton::serve
