/*
 * Runs an agent as a child process, sends it the requests together and collects what it writes
 * until its output closes or the limit passes. The calling thread polls standard output while a
 * helper thread drains standard error, so a full error pipe cannot stall the agent. Its input is
 * closed once each awaited id has a reply; the end of its output then ends the loop, and the child
 * and the helper are waited for.
 */
#include "support/acp_editor.h"

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <thread>

#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::testing {

namespace {

// The ids of the replies among the complete lines of `out`.
std::set<std::string> replied_ids(const std::string& out) {
  std::set<std::string> ids;
  for (std::size_t at = 0, nl; (nl = out.find('\n', at)) != std::string::npos; at = nl + 1) {
    // Parsing without exceptions turns a line that isn't JSON into a discarded value, which is no
    // object and is skipped.
    const nlohmann::json message = nlohmann::json::parse(out.substr(at, nl - at), nullptr, false);
    if (message.is_object() && message.contains("id") && !message.contains("method")) {
      // Dumped ids keep their type: 1 and "1" stay different.
      ids.insert(message["id"].dump());
    }
  }
  return ids;
}

}  // namespace

EditorRun run_as_editor(const process::Command& command,
                        const std::vector<nlohmann::json>& requests,
                        std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  process::Command started = command;
  started.stdin_data.reset();
  process::Child agent = process::Child::spawn(started);
  UniqueFd to_agent = agent.take_stdin();
  const UniqueFd from_agent = agent.take_stdout();
  EditorRun run;
  std::thread err_reader([&run, fd = agent.take_stderr()] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
      run.err.append(buffer, static_cast<std::size_t>(n));
    }
  });

  std::set<std::string> awaited;
  std::string lines;
  for (const nlohmann::json& request : requests) {
    lines += request.dump() + "\n";
    if (request.contains("id") && request.contains("method")) awaited.insert(request["id"].dump());
  }
  try {
    // Without this, writing to an agent that has ended would raise SIGPIPE in the test itself.
    const ScopedSigpipeBlock block;
    write_all(to_agent.get(), lines, "writing to the agent");
  } catch (const Error&) {
    // It ended before reading them: what it said tells why.
  }

  char buffer[4096];
  for (;;) {
    if (to_agent) {
      const std::set<std::string> replied = replied_ids(run.out);
      bool all = true;
      for (const std::string& id : awaited) all = all && replied.count(id) != 0;
      if (all) to_agent.reset();
    }
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    pollfd ready{.fd = from_agent.get(), .events = POLLIN, .revents = 0};
    // A negative timeout would make poll wait for ever, so a passed deadline counts as a timeout
    // here.
    const int polled = left.count() <= 0 ? 0 : ::poll(&ready, 1, static_cast<int>(left.count()));
    if (polled < 0 && errno == EINTR) continue;
    if (polled == 0) {
      run.timed_out = true;
      agent.kill_group();
      break;
    }
    const ssize_t n = ::read(from_agent.get(), buffer, sizeof buffer);
    if (n <= 0) break;
    run.out.append(buffer, static_cast<std::size_t>(n));
  }
  to_agent.reset();
  run.ended = agent.wait();
  // The helper appends to run.err, so it must finish before run is returned.
  err_reader.join();
  return run;
}

}  // namespace vireton::testing
