#pragma once
// The trace writer of an executor: every TraceEvent of a run goes to an
// optional observer, optionally to standard output, and to the run's JSONL
// trace file, one line appended per event. Tracing never fails a run:
// failures are logged as warnings under "vireton::session" (a file's
// failed lines once, at the first).

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "vireton/base/time.h"
#include "vireton/engine/fwd.h"

namespace vireton {
class Error;
}  // namespace vireton

namespace vireton::mission {

struct TraceEvent;

// Called with every event but the exchange kinds, on the writing thread,
// before its line is built; it may be called from several threads at once.
using TraceObserver = std::function<void(const TraceEvent&)>;
// Told, on the writing thread, of each echoed line standard output
// refused; the trace file is written as ever.
using EchoLost = std::function<void(const Error& failure)>;

class Tracer {
 public:
  // run_id is "{process id}-{nanoseconds since 1970 by `clock`}"; no file,
  // no observer, echo and exchange logging off.
  Tracer(std::filesystem::path workspace, std::string label,
         const Clock& clock = real_clock());
  ~Tracer();
  Tracer(Tracer&&) noexcept;
  Tracer& operator=(Tracer&&) noexcept;
  Tracer(const Tracer&) = delete;
  Tracer& operator=(const Tracer&) = delete;

  // Attaches the trace file: its missing parent folders are created (mode
  // 0700); the file itself is created by the first line. A folder that
  // cannot be created is an error and no tracer results.
  Tracer with_file(std::filesystem::path file) &&;

  // How many request messages the last exchange_delta line covered.
  std::uint64_t traced_messages() const;

  // How many lines reached the trace file, and how many could not be
  // written. Only the first failure is warned about: a file that cannot be
  // written fails every line alike.
  struct FileLines {
    std::uint64_t written = 0;
    std::uint64_t lost = 0;
  };
  FileLines file_lines() const;

  // Set at creation and only stored.
  std::filesystem::path workspace;
  std::string label;
  std::vector<engine::Message> messages;

  std::string run_id;
  std::optional<std::filesystem::path> path;
  std::shared_ptr<const TraceObserver> observer;
  bool echo = false;           // also write each non-exchange line to stdout
  std::shared_ptr<const EchoLost> echo_lost;
  bool log_exchanges = false;  // trace_exchange_delta does nothing without it
  const Clock* clock;          // stamps each line's `at`

 private:
  friend void trace_exchange_delta(Tracer&, std::uint64_t, const engine::EngineRequest&,
                                   const engine::Response&);
  friend bool append_trace_line(const Tracer&, const std::string&);
  struct Exchanges;
  // Behind a pointer so the tracer moves while its lock stays put.
  std::unique_ptr<Exchanges> exchanges_;
};

// ".vireton/trace-{process id}.jsonl" under the workspace root.
std::filesystem::path default_trace_path(const std::filesystem::path& workspace);

// Observes, echoes and appends one event as described above. Never throws.
void write_trace_event(const Tracer& tracer, const TraceEvent& event);

// Traces one engine exchange as an exchange_delta line (only with exchange
// logging on and a trace file). A line carries only the messages added
// since the last traced request, unless the history cannot be rebuilt from
// earlier lines: the first exchange, a shorter history, a rewritten earlier
// message (compaction), a changed system text or tool list, or a previous
// line that could not be written. Then it resets: the whole request. Never
// throws.
void trace_exchange_delta(Tracer& tracer, std::uint64_t step, const engine::EngineRequest& request,
                          const engine::Response& response);

}  // namespace vireton::mission
