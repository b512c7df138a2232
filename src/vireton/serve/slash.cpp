/*
 * Carries out the slash commands of the console session. run_slash_command splits the typed text
 * into a word and an argument, maps the word to an enum value and switches on it. The handlers
 * share no state of their own: they read and change the one executor inside the session, so a
 * setting changed or a list cleared here is what the next agent turn finds. Results go to the
 * context's `out`; failures of apply, verify and plan are caught in one place and go to `err`.
 */
#include "vireton/serve/slash.h"

#include <iterator>
#include <limits>
#include <vector>

#include <fmt/core.h>

#include "vireton/agent/mission_ops.h"
#include "vireton/agent/vazir.h"
#include "vireton/app/plan_run.h"
#include "vireton/base/error.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/staged_diff.h"
#include "vireton/tools/vurori/report.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::serve {

namespace {

// Lists one spelling for each command; the aliases in kNames work without being shown. A new
// command needs a line here, a row in kNames and a case in run_slash_command.
constexpr std::string_view kHelp =
    "Commands:\n"
    "  /help              show this\n"
    "  /diff              show staged changes (dry-run only)\n"
    "  /apply             write staged changes to disk\n"
    "  /discard           throw staged changes away\n"
    "  /verify            run the verification ladder now\n"
    "  /index [name]      symbol counts, or look one up\n"
    "  /plan <task>       plan without executing\n"
    "  /reset             clear the conversation, keep the workspace\n"
    "  /steps <n>         change the step ceiling\n"
    "  /quit              leave\n"
    "\n"
    "Anything else is sent to the agent as an instruction.";

// Hands out a reference, so what the handlers assign or clear changes the live session and not a
// copy.
agent::Zorid& executor_of(ReplContext& context) { return context.session.executor; }

bool in_preview(ReplContext& context) { return executor_of(context).tool_context.preview; }

void say(ReplContext& context, std::string_view text) { write_out(context.out, text); }

}  // namespace

// Decodes one character at a time because the separator may be any Unicode white space, several
// bytes long. `at` keeps where the character began while decode_char moves `pos` past it, so the
// word stops just before the separator: "plan  fix it " gives "plan" and "fix it". Text that
// starts with white space gives an empty word. The loop relies on `pos` moving forward even over
// bytes that do not decode.
SplitCommand split_repl_command(std::string_view text) {
  std::size_t pos = 0;
  while (pos < text.size()) {
    const std::size_t at = pos;
    const std::optional<char32_t> c = utf8::decode_char(text, pos);
    if (c && utf8::is_white_space(*c)) {
      return SplitCommand{std::string(text.substr(0, at)),
                          std::string(utf8::trim_white_space(text.substr(at)))};
    }
  }
  return SplitCommand{std::string(text), ""};
}

SlashCommand slash_command_of(std::string_view word) {
  struct Name {
    std::string_view word;
    SlashCommand command;
  };
  static constexpr Name kNames[] = {
      {"?", SlashCommand::help},       {"h", SlashCommand::help},
      {"q", SlashCommand::quit},       {"help", SlashCommand::help},
      {"quit", SlashCommand::quit},    {"exit", SlashCommand::quit},
      {"diff", SlashCommand::diff},    {"plan", SlashCommand::plan},
      {"apply", SlashCommand::apply},  {"index", SlashCommand::index},
      {"reset", SlashCommand::reset},  {"steps", SlashCommand::steps},
      {"verify", SlashCommand::verify}, {"discard", SlashCommand::discard},
  };
  for (const Name& name : kNames) {
    if (name.word == word) return name.command;
  }
  return SlashCommand::unknown;
}

std::string_view repl_help_text() { return kHelp; }

std::optional<std::uint64_t> parse_step_ceiling(std::string_view argument) {
  std::string_view digits = utf8::trim_white_space(argument);
  // Takes off a single sign only: in "++5" the second plus fails the digit check below, and a lone
  // "+" leaves nothing and is refused.
  if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
  if (digits.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as unsigned arithmetic would wrap silently. With value
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; for 6
    // the bound drops to 1844674407370955160 and the number is refused.
    if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
    value = value * 10 + digit;
  }
  // Checked on the finished value, so "000" is refused like "0", while leading zeros as in "007"
  // are accepted.
  if (value == 0) return std::nullopt;
  return value;
}

std::string staged_warning(std::size_t staged) {
  return fmt::format("\nWarning: {} staged change(s) were never applied.\n", staged);
}

// Cuts the text at line feeds and tabs, escapes each piece between them and puts the separator
// back untouched. Both are single ASCII bytes, so a cut never falls inside a multi-byte UTF-8
// character. When no separator is left, `end` is npos, substr takes the whole rest, and that last
// piece, possibly empty, ends the loop.
std::string terminal_text(std::string_view text) {
  std::string shown;
  for (;;) {
    const std::size_t end = text.find_first_of("\n\t");
    shown += utf8::escape_controls(text.substr(0, end));
    if (end == std::string_view::npos) return shown;
    shown += text[end];
    text.remove_prefix(end + 1);
  }
}

std::string render_plan_steps(const agent::Plan& plan) {
  std::vector<std::string> steps;
  // Escapes the whole step instead of using terminal_text, which would keep line feeds: a step
  // must not be able to start a line that looks like another numbered step.
  for (const std::string& step : plan.steps) steps.push_back(utf8::escape_controls(step));
  return agent::render_numbered_list(steps);
}

void repl_diff_command(ReplContext& context) {
  if (!in_preview(context)) {
    say(context, "Not a dry run \u2014 changes are already on disk. Use `git diff`.\n");
    return;
  }
  const std::vector<tools::StagedDiff> diffs = tools::staged_diffs(executor_of(context).tool_context);
  say(context, terminal_text(tools::render_diff_summary(diffs)) + "\n");
}

void repl_apply_command(ReplContext& context) {
  if (!in_preview(context)) {
    say(context, "Not a dry run \u2014 changes were already written.\n");
    return;
  }
  agent::Zorid& executor = executor_of(context);
  const std::vector<std::filesystem::path> written = agent::apply_staged_and_reindex(executor);
  // An empty result means there was nothing to write, so the file list and the hint to verify are
  // left out.
  if (written.empty()) {
    say(context, "Nothing staged.\n");
    return;
  }
  std::string text = fmt::format("Wrote {} file(s):\n", written.size());
  for (const std::filesystem::path& path : written) {
    text += fmt::format("  {}\n", tools::display_workspace_path(executor.tool_context, path));
  }
  text += "\nRun /verify \u2014 the ladder could only check syntax while unwritten.\n";
  say(context, text);
}

// Works in a dry run too, and lets failures out as exceptions for run_slash_command to report.
void repl_verify_command(ReplContext& context) {
  const tools::VerificationReport report = agent::verify_now(executor_of(context));
  say(context, terminal_text(tools::render_verification_lines(report)));
}

void repl_index_command(ReplContext& context, std::string_view argument) {
  const repo::SymbolIndex& symbols = executor_of(context).symbols;
  if (argument.empty()) {
    say(context, fmt::format("{} symbols across {} files\n", symbols.symbol_count(),
                             symbols.file_count()));
    return;
  }
  const std::vector<const repo::Symbol*> found = symbols.lookup_exact(argument);
  if (found.empty()) {
    say(context, fmt::format("`{}` is not declared in this workspace.\n", argument));
    return;
  }
  std::string text;
  for (const repo::Symbol* symbol : found) {
    fmt::format_to(std::back_inserter(text), "{}:{}: {}\n",
                   utf8::escape_controls(symbol->path), symbol->start_line,
                   utf8::escape_controls(symbol->signature));
  }
  say(context, text);
}

// An interruption is thrown, not printed: the handler in run_slash_command turns it into the
// "interrupted" note, so a direct caller has to catch it.
void repl_plan_command(ReplContext& context, std::string_view argument) {
  if (argument.empty()) {
    say(context, "Usage: /plan <task>\n");
    return;
  }
  agent::Zorid& executor = executor_of(context);
  const agent::Plan plan = app::plan_task(executor, argument, app::PlanRule::planner);
  // An interrupted planner leaves the task itself as the plan: not worth
  // showing as one.
  if (interrupt::foreground_interrupted()) throw Error("planning was interrupted");
  say(context, render_plan_steps(plan) + "\n");
}

void repl_steps_command(ReplContext& context, std::string_view argument) {
  const std::optional<std::uint64_t> ceiling = parse_step_ceiling(argument);
  if (!ceiling) {
    say(context, "Usage: /steps <positive integer>\n");
    return;
  }
  agent::ZoridSettings& settings = executor_of(context).settings;
  settings.max_steps = *ceiling;
  // Keeps the target from lying above the ceiling. From a target of 30, "/steps 10" makes both 10,
  // while "/steps 50" leaves the target at 30.
  settings.target_steps = std::min(settings.target_steps, *ceiling);
  say(context, fmt::format("Step ceiling is now {} (pressure begins at {}).\n", settings.max_steps,
                           settings.target_steps));
}

SlashOutcome run_slash_command(ReplContext& context, std::string_view text) {
  const SplitCommand split = split_repl_command(text);
  const SlashCommand command = slash_command_of(split.word);
  // Failures of the commands that reach the disk, the ladder or the
  // engine are shown and the session goes on, so that staged work is not
  // thrown away with it.
  auto reported = [&](auto&& run) {
    // Only apply, verify and plan run through here; an exception from another command passes to
    // the caller. The interrupt flag decides the wording whatever was thrown, as a stopped wait
    // may surface as an ordinary error.
    try {
      run();
    } catch (...) {
      const Error error = current_error();
      const std::string word = utf8::escape_controls(split.word);
      // Ctrl-C: what the command waited on was stopped on purpose.
      write_out(context.err, interrupt::foreground_interrupted()
                                 ? fmt::format("\n/{} interrupted\n\n", word)
                                 : fmt::format("\n/{} failed: {}\n\n", word,
                                               terminal_text(error.alternate())));
    }
  };
  switch (command) {
    case SlashCommand::help:
      say(context, std::string(kHelp) + "\n");
      break;
    case SlashCommand::quit:
      // Leaves staged changes as they are and prints nothing; acting on the outcome is up to the
      // caller.
      return SlashOutcome::quit;
    case SlashCommand::diff:
      repl_diff_command(context);
      break;
    case SlashCommand::apply:
      reported([&] { repl_apply_command(context); });
      break;
    case SlashCommand::discard:
      agent::forget_staged_changes(executor_of(context));
      // The conversation is kept: `messages` still holds the turns that made the discarded edits.
      executor_of(context).changed.clear();
      say(context, "Staged changes discarded.\n");
      break;
    case SlashCommand::verify:
      reported([&] { repl_verify_command(context); });
      break;
    case SlashCommand::index:
      repl_index_command(context, split.argument);
      break;
    case SlashCommand::plan:
      reported([&] { repl_plan_command(context, split.argument); });
      break;
    case SlashCommand::reset:
      // Staged changes are not touched, so /diff and /apply still work on them after a reset.
      executor_of(context).messages.clear();
      executor_of(context).changed.clear();
      say(context, "Conversation cleared.\n");
      break;
    case SlashCommand::steps:
      repl_steps_command(context, split.argument);
      break;
    case SlashCommand::unknown:
      say(context,
          fmt::format("Unknown command `/{}`. /help for the list.\n", utf8::escape_controls(split.word)));
      break;
  }
  return SlashOutcome::continue_;
}

}  // namespace vireton::serve
