#pragma once
// Serve mode's standard streams: the stdin thread that cuts input into
// lines, the command reader that parses each line and routes it (acting on
// capabilities, interjections and permission replies at once, even while a
// command runs), and the event writer that puts each event on standard
// output as one flushed line.

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "vireton/agent/interjections.h"
#include "vireton/base/channel.h"
#include "vireton/base/error.h"
#include "vireton/serve/commands.h"
#include "vireton/serve/events.h"
#include "vireton/serve/permissions.h"

namespace vireton::serve {

// A command line longer than this is refused, and the rest of it skipped,
// without holding it whole.
inline constexpr std::size_t kMaxCommandLine = std::size_t{16} << 20;

// What may wait for the command loop while it carries a command out: the
// bytes of the waiting commands' lines, each item also counted for what it
// holds beside its text, so that many tiny lines are bounded as much as a
// few long ones; there is no limit on their number. The
// reader never waits for the loop: a command that finds the queue full is
// not queued, and the client gets an error event that names it and the
// limit (command_not_queued_text), so permission replies, interjections,
// "shutdown" and the end of input still act at once while a running
// command waits for one of them.
inline constexpr ChannelBounds kWaitingCommands{.items = 0, .bytes = 2 * kMaxCommandLine};
// The lines between the stdin thread and the reader, which takes each at
// once.
inline constexpr ChannelBounds kWaitingLines{.items = 64, .bytes = kMaxCommandLine};
// The reader's own error events (refusals) wait for the writer only while
// this many events are unwritten, so a client that floods input without
// reading output cannot grow this process without bound either.
inline constexpr std::size_t kUnwrittenReaderEvents = 4096;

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
// The error event of a command that found the queue full, named by its
// "cmd" (empty for a bad line) and its line, counted from 1 over the whole
// input.
std::string command_not_queued_text(std::string_view cmd, std::uint64_t line);

// Routes every line until the line channel ends (then closes the
// permission table, denying what waits and what asks later, and the
// command channel) or the command loop is gone. Never waits for the
// command loop. "shutdown" closes the command channel: the loop carries
// out what was queued before it and ends, and later commands are dropped
// while the reader goes on taking interjections and permission replies.
// The requests already waiting when "shutdown" is read are denied, as they
// would hold that end back; those the queued commands make later are
// asked as before. Unknown permission replies are noted on `err`.
void serve_command_reader(Receiver<InputLine> lines, Sender<CommandItem> commands,
                          ReaderShared shared, Sender<ServeEvent> events, std::FILE* err);

// The text a line is parsed from: leading byte-order marks removed, then
// Unicode white space trimmed from both ends.
std::string_view command_text(std::string_view line);

// Standard output the client can no longer read: its pipe broke (the
// reader left, as `| head` does) or it was never open. The first failed
// write, by the event writer or the trace echo, is kept (the run lost
// output) and stops serve mode once: the running command ends as a
// cancelled run does, with nothing more asked of the engine, and nothing
// queued runs.
class LostOutput {
 public:
  // Keeps `failure` when it is the first, then runs the stop.
  void lose(const Error& failure);
  // What stopping does; run at once when output is already lost.
  void on_loss(std::function<void()> stop);
  std::optional<Error> failure() const;

 private:
  mutable std::mutex mutex_;
  std::optional<Error> failure_;
  std::function<void()> stop_;
};

// Writes every event as one line to `out`, flushed, under the standard
// output lock, until every sender is gone. The first failed write goes to
// `lost`; the events after it are taken and dropped.
void serve_event_writer(Receiver<ServeEvent> events, std::FILE* out, LostOutput& lost);

}  // namespace vireton::serve
