#pragma once
// The serve command loop: owns the session for the whole of serve mode,
// announces it ("ready", "idle"), starts the command reader, then carries
// out the commands one at a time in arrival order, each ending with "idle"
// (after "error" when it failed).

#include <cstdint>
#include <cstdio>
#include <memory>
#include <optional>
#include <string>

#include "vireton/agent/zorid.h"
#include "vireton/app/session.h"
#include "vireton/base/channel.h"
#include "vireton/serve/events.h"
#include "vireton/serve/stdio.h"

namespace vireton::serve {

// Runs serve mode to its end: the first "shutdown", the end of input once
// every queued command has run, or output lost (`lost`, when given, which
// the trace echo reports to as well) once the running command has ended as
// a cancelled run, nothing queued run and every permission request denied.
// Only a failed conversation restore of `resume_mission` is thrown, before
// any event. The session, and with it every event sender the loop made, is
// released on return. `err` gets the reader's notes on unknown permission
// replies.
void run_serve_mode(app::Session session, Receiver<InputLine> lines, Sender<ServeEvent> events,
                    const std::optional<std::string>& resume_mission, std::uint32_t max_tokens,
                    std::FILE* err = stderr, std::shared_ptr<LostOutput> lost = nullptr);

// "outcome", then the staged diffs for a preview run.
void send_outcome_event(const agent::Zorid& executor, const agent::RunOutcome& outcome,
                        const Sender<ServeEvent>& events);
// One "diffs" event with every staged file.
void send_staged_diffs(const agent::Zorid& executor, const Sender<ServeEvent>& events);
// The context figures and the open mission, computed afresh.
ev::State state_event(const agent::Zorid& executor);
void send_state_event(const agent::Zorid& executor, const Sender<ServeEvent>& events);

}  // namespace vireton::serve
