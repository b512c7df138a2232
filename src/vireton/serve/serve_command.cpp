/*
 * Runs serve mode from start to finish on three threads. A stdin thread feeds lines into a bounded
 * channel, the calling thread runs the command loop over them, and a writer thread drains the
 * events that loop sends. LostOutput is shared by writer and loop, so a failed write can stop the
 * run.
 */
#include "vireton/serve/serve_command.h"

#include <unistd.h>

#include <cstdio>
#include <memory>
#include <optional>
#include <thread>
#include <utility>

#include "vireton/app/cli.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/session.h"
#include "vireton/base/error.h"
#include "vireton/serve/command_loop.h"
#include "vireton/serve/stdio.h"

namespace vireton::serve {

int run_serve_command(const app::FrontEndContext& context) {
  const auto& command = std::get<app::ServeCommand>(context.cli.command);
  app::OpenedSession opened =
      app::open_session(context.config, app::engine_choice_of(context.cli), command.loop_args,
                        command.recovery, /*echo_trace=*/true, context.session);

  auto [line_sender, lines] = make_channel<InputLine>(kWaitingLines);
  auto [event_sender, events] = make_channel<ServeEvent>();
  try {
    // Detached, since a thread blocked reading standard input could hold up a join for as long as
    // the client stays silent.
    std::thread(serve_stdin_thread, STDIN_FILENO, std::move(line_sender), kMaxCommandLine).detach();
  } catch (const std::system_error&) {
    throw Error("failed to spawn thread");
  }
  auto lost = std::make_shared<LostOutput>();
  std::thread writer([lost, events = std::move(events)]() mutable {
    serve_event_writer(std::move(events), stdout, *lost);
  });
  try {
    run_serve_mode(std::move(opened.session), std::move(lines), std::move(event_sender),
                   command.recovery.resume_mission, opened.config.max_tokens, stderr, lost);
  } catch (...) {
    // Destroying a joinable std::thread terminates the process, so the writer is joined before the
    // exception travels on.
    writer.join();
    throw;
  }
  writer.join();
  // Output the client never got: the run is no success, and says why
  // where it still can.
  if (std::optional<Error> failure = lost->failure()) throw *failure;
  return 0;
}

}  // namespace vireton::serve
