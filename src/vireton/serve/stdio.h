#pragma once
// Serve mode's standard streams: the stdin thread that cuts input into
// lines, the command reader that parses each line and routes it (acting on
// capabilities, interjections and permission replies at once, even while a
// command runs), and the event writer that puts each event on standard
// output as one flushed line.

#include <atomic>
#include <cstddef>
#include <cstdio>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "vireton/agent/interjections.h"
#include "vireton/base/channel.h"
#include "vireton/serve/commands.h"
#include "vireton/serve/events.h"
#include "vireton/serve/permissions.h"

namespace vireton::serve {

// A command line longer than this is refused, and the rest of it skipped,
// without holding it whole.
inline constexpr std::size_t kMaxCommandLine = std::size_t{16} << 20;

// What may wait for the command loop while it carries a command out: once
// this many commands, or this many bytes of their lines, are queued, the
// reader waits, the line channel fills and standard input is no longer
// read, so a client that writes faster than commands run is held back by
// its own pipe instead of growing this process. No command is dropped.
inline constexpr ChannelBounds kWaitingCommands{.items = 64, .bytes = 2 * kMaxCommandLine};
// The lines between the stdin thread and the reader, which takes each at
// once unless the commands wait.
inline constexpr ChannelBounds kWaitingLines{.items = 64, .bytes = kMaxCommandLine};

// A line the stdin thread would not hand over as text, and why.
struct LineRefused {
  std::string reason;
  bool operator==(const LineRefused&) const = default;
};
// One input line with its line feed (the last may lack one), or a refusal.
using InputLine = std::variant<std::string, LineRefused>;

// A line the reader could not parse: "bad command: {}".
struct BadLine {
  std::string message;
  bool operator==(const BadLine&) const = default;
};
// What reaches the command loop.
using CommandItem = std::variant<Command, BadLine>;

// Reads `fd` to its end, sending each line; a line that is not UTF-8 or is
// longer than `max_line` is sent as a refusal and reading goes on. Stops at
// end of input, at a read error, or when the receiver is gone; the line
// channel closes with it.
void serve_stdin_thread(int fd, Sender<InputLine> lines, std::size_t max_line = kMaxCommandLine);

// What the command reader shares with the command loop.
struct ReaderShared {
  std::shared_ptr<PendingPermissions> pending;
  std::shared_ptr<std::atomic<bool>> permissions;
  agent::InterjectionHandle interjections;
};

inline constexpr std::string_view kInterjectionRefused =
    "interjection not accepted: empty, or too many are already queued";

// Routes every line until the line channel ends (then closes the
// permission table, denying what waits and what asks later, and the
// command channel) or the command loop is gone. Unknown permission replies are noted on `err`.
void serve_command_reader(Receiver<InputLine> lines, Sender<CommandItem> commands,
                          ReaderShared shared, Sender<ServeEvent> events, std::FILE* err);

// The text a line is parsed from: leading byte-order marks removed, then
// Unicode white space trimmed from both ends.
std::string_view command_text(std::string_view line);

// Writes every event as one line to `out`, flushed, under the standard
// output lock, until every sender is gone. A failed write loses that event
// only.
void serve_event_writer(Receiver<ServeEvent> events, std::FILE* out);

}  // namespace vireton::serve
