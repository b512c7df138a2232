#pragma once
// `vireton repl`: the interactive session at the console. One session is
// built and kept across instructions (conversation, staged edits, step
// settings); plain lines become agent turns, lines starting with "/" are
// slash commands, and lines typed while the agent works are queued as
// interjections or answer its tool approvals.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/agent/zorid.h"
#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/app/entry.h"
#include "vireton/app/session.h"
#include "vireton/serve/slash.h"

namespace vireton::serve {

// The banner's lines: two, a third in a dry run, then an empty line.
std::string repl_banner(bool dry_run);

// "\n{summary}\n", the touched files, the review hint when staged diffs
// wait, then "[{halt} in {n} step(s)]\n\n".
std::string render_turn_result(const agent::Zorid& executor, const agent::RunOutcome& outcome);

// The first turn of a conversation: the environment probed once, a plan
// printed under "Plan:", the plan executed and its result printed.
void run_fresh_repl_turn(ReplContext& context, std::string_view text);

// The session from start-up to its end: returns 0 when the user quits or
// input ends; start-up failures and a failed initial task are thrown.
// Ctrl-C at the prompt ends the process the default way once the warning
// about staged changes is printed; during a turn or a slash command it
// ends that alone. Lines are read from `input_fd`.
int run_repl(const app::ReplCommand& command, const app::FrontEndContext& context, int input_fd,
             std::FILE* out, std::FILE* err);

// The `repl` front end handed to start-up (standard input and output).
int run_repl_command(const app::FrontEndContext& context);

}  // namespace vireton::serve
