#pragma once
// The console session's slash commands: review and control what the agent
// did (staged diffs, apply, discard, verify, symbols, planning, reset, the
// step ceiling) without sending anything to the model.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/agent/vazir.h"
#include "vireton/app/session.h"

namespace vireton::serve {

// What the commands work on: the session and where they write.
struct ReplContext {
  app::Session& session;
  // The output-token cap the planner is given.
  std::uint32_t max_tokens = 8192;
  std::FILE* out = stdout;
  // Where a command that failed is reported.
  std::FILE* err = stderr;
};

// The command word (up to the first white-space character) and the rest,
// trimmed of Unicode white space.
struct SplitCommand {
  std::string word;
  std::string argument;
  bool operator==(const SplitCommand&) const = default;
};
SplitCommand split_repl_command(std::string_view text);

enum class SlashCommand { help, quit, diff, plan, apply, index, reset, steps, verify, discard, unknown };

// Exact, case-sensitive: "?", "h" and "help"; "q", "quit" and "exit"; the
// other commands by their names; anything else (the empty word too) is
// unknown.
SlashCommand slash_command_of(std::string_view word);

// The help text, without a final line feed.
std::string_view repl_help_text();

// An optional "+" and one or more decimal digits (after trimming), fitting
// 64 bits and not 0; otherwise nothing.
std::optional<std::uint64_t> parse_step_ceiling(std::string_view argument);

// "\nWarning: {n} staged change(s) were never applied.\n".
std::string staged_warning(std::size_t staged);

// Text the model or the workspace wrote, made safe to print before a y/N
// question: line feeds and tabs are kept, every other control character
// (ESC, CR, DEL, C1) and bytes that are not UTF-8 are escaped, so the text
// cannot conceal, move or repaint what the terminal shows later.
std::string terminal_text(std::string_view text);

// A plan as "1. step" lines, each step's control characters escaped.
std::string render_plan_steps(const agent::Plan& plan);

enum class SlashOutcome { continue_, quit };

// Runs the command written after the "/". A failed apply, verify or plan
// is reported on `err` ("\n/{word} failed: {error}\n\n", or
// "\n/{word} interrupted\n\n" after Ctrl-C) and the session goes on:
// nothing staged is dropped by a failure.
SlashOutcome run_slash_command(ReplContext& context, std::string_view text);

void repl_diff_command(ReplContext& context);
void repl_apply_command(ReplContext& context);
void repl_verify_command(ReplContext& context);
void repl_index_command(ReplContext& context, std::string_view argument);
void repl_plan_command(ReplContext& context, std::string_view argument);
void repl_steps_command(ReplContext& context, std::string_view argument);

}  // namespace vireton::serve
