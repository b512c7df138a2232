#pragma once
// The console session's slash commands: review and control what the agent
// did (staged diffs, apply, discard, verify, symbols, planning, reset, the
// step ceiling) without sending anything to the model.

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>
#include <string_view>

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

// The escaped text shown before a staged-change count is lost.
std::string staged_warning(std::size_t staged);

enum class SlashOutcome { continue_, quit };

// Runs the command written after the "/". A failed apply, verify or plan
// is reported on `err` ("\n/{word} failed: {error}\n\n") and the session
// goes on: nothing staged is dropped by a failure.
SlashOutcome run_slash_command(ReplContext& context, std::string_view text);

void repl_diff_command(ReplContext& context);
void repl_apply_command(ReplContext& context);
void repl_verify_command(ReplContext& context);
void repl_index_command(ReplContext& context, std::string_view argument);
void repl_plan_command(ReplContext& context, std::string_view argument);
void repl_steps_command(ReplContext& context, std::string_view argument);

}  // namespace vireton::serve
