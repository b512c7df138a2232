/*
 * Takes the model's command string through a check, a run and a report, ending in one ToolOutput.
 * Splitting and judging are left to the run policy; from then on only the plan's words are used,
 * since for git they hold options the model did not type. A run that finishes in the editor's
 * terminal and one that finishes in the sandbox both pass through the same formatting and the same
 * cap, so they read alike. Calls change nothing in the tool object, which holds just the allowlist
 * and a base sandbox policy.
 */
#include "vireton/tools/run_tool.h"

#include <optional>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/python.h"
#include "vireton/tools/client_io.h"
#include "vireton/tools/run_policy.h"

namespace vireton::tools {
namespace {

ToolOutput finished(int exit_code, std::string_view text) {
  ToolOutput output = ToolOutput::ok(fmt::format("exit {}\n\n{}", exit_code, text));
  output.is_error = exit_code != 0;
  return output;
}

// The program and arguments to start in the sandbox. Python programs go to
// the discovered interpreter; anything else starts as typed.
std::pair<std::string, std::vector<std::string>> sandbox_invocation(const RunPlan& plan,
                                                                   const repo::Host& host) {
  // Stepping past the program word is valid because check_run_command refuses an empty command.
  const auto after_program = plan.words.begin() + 1;
  if (plan.program == "python" || plan.program == "python3" || plan.program == "pytest") {
    repo::PythonInterpreter interpreter = repo::find_python_interpreter(host);
    // The interpreter's own arguments must precede the model's words: `pytest -q` becomes those
    // arguments, then `-m pytest -q`. The program word as typed is dropped.
    std::vector<std::string> args = std::move(interpreter.args);
    if (plan.program == "pytest") {
      args.emplace_back("-m");
      args.emplace_back("pytest");
    }
    args.insert(args.end(), after_program, plan.words.end());
    return {std::move(interpreter.program), std::move(args)};
  }
  return {plan.words.front(), std::vector<std::string>(after_program, plan.words.end())};
}

// Why a program did not start, without the runner's own "spawning {}".
std::string start_error_text(const Error& error) {
  const std::vector<std::string>& chain = error.chain();
  // A lone message is kept, or the text would be empty; a chain of a, b, c gives "b: c".
  if (chain.size() < 2) return chain.front();
  return fmt::format("{}", fmt::join(chain.begin() + 1, chain.end(), ": "));
}

}  // namespace

RunTool::RunTool()
    : allowed_(kRunPrograms.begin(), kRunPrograms.end()), policy_{{}, true, std::nullopt} {}

std::string RunTool::description() const {
  // The programs are written out by hand, not read from allowed_, so a change to kRunPrograms
  // needs the same change here.
  return "Run a build or test command in the workspace. Allowed programs: cargo, rustc, "
         "rustfmt, git (read-only subcommands), python, python3, and pytest. No shell is used, "
         "so operators like && and | do not work.";
}

nlohmann::json RunTool::input_schema() const {
  return {{"type", "object"},
          {"properties",
           {{"command",
             {{"type", "string"},
              {"description", "A single command, e.g. `cargo check` or `cargo test --lib`"}}}}},
          {"required", {"command"}}};
}

ToolOutput RunTool::call(const nlohmann::json& arguments, const ToolContext& context) const {
  const std::string& command = required_string(arguments, "command");
  RunCheck check = check_run_command(split_command(command), allowed_);
  if (check.refusal) return ToolOutput::error(std::move(*check.refusal));
  const RunPlan& plan = check.plan;

  if (context.client) {
    // The editor runs the words as they are: no interpreter substitution.
    ClientRun run = client_terminal_run(*context.client, context.root, plan.words, kRunTimeout);
    if (run.outcome == ClientOutcome::done) {
      return finished(run.run.exit_code, cap_run_output(run.run.output));
    }
    // Once the editor took the command on it may have run, in part or in
    // whole: running it here as well could do its work twice.
    if (run.outcome == ClientOutcome::failed) {
      std::string text = fmt::format("`{}` in the editor's terminal: {}", plan.words.front(),
                                     run.error);
      // What was printed before the failure is kept, as the command may have done part of its
      // work.
      if (!utf8::is_blank(run.run.output)) {
        text += "\n\n";
        text += cap_run_output(run.run.output);
      }
      return ToolOutput::error(std::move(text));
    }
  }

  // Reached without a client, or when its outcome was neither done nor failed.
  auto [program, args] = sandbox_invocation(plan, context.host);
  // A copy, because call is const and the confinement and survivors belong to this context alone.
  SandboxPolicy policy = policy_;
  policy.confinement = context.confinement;
  policy.survivors = context.survivors;
  SandboxOutput output;
  try {
    output = sandbox_run_in_job(policy, program, args, context.root, kRunTimeout);
  } catch (const Error& error) {
    return ToolOutput::error(
        fmt::format("failed to run `{}`: {}", plan.words.front(), start_error_text(error)));
  }
  return sandbox_run_result(output, plan.words.front(), kRunTimeout);
}

std::shared_ptr<RunTool> run_tool_new() { return std::make_shared<RunTool>(); }

std::string cap_run_output(std::string_view text) {
  // Exactly kOutputCap bytes pass whole. The notice is added after the cut, so a truncated result
  // is longer than the cap.
  if (text.size() <= kOutputCap) return std::string(text);
  return fmt::format("{}\n\n[output truncated at {} bytes]", utf8::cut(text, kOutputCap),
                     kOutputCap);
}

ToolOutput sandbox_run_result(const SandboxOutput& output, std::string_view first_word,
                              std::chrono::seconds timeout) {
  std::string text;
  const bool has_stdout = !utf8::is_blank(output.stdout);
  if (has_stdout) text = output.stdout;
  if (!utf8::is_blank(output.stderr)) {
    // Added even if standard output already ends in a newline: "a\n" and "b" give "a\n\nb".
    if (has_stdout) text += '\n';
    text += output.stderr;
  }
  if (text.empty()) text = "(no output)";
  // Capping comes before the header and notices are added, so long output cannot push them out.
  text = cap_run_output(text);

  // Tested before the exit code, so a timed-out run carries no "exit" line.
  if (output.timed_out) {
    if (!output.survivors.empty()) {
      return ToolOutput::error(fmt::format(
          "`{}` timed out after {}s; it was killed, but these processes it started could not be "
          "ended: {}\n\n{}",
          first_word, timeout.count(), output.survivors, text));
    }
    return ToolOutput::error(
        fmt::format("`{}` timed out after {}s; it and everything it started were killed\n\n{}",
                    first_word, timeout.count(), text));
  }
  // A run without an exit code shows as "exit -1" and, not being zero, counts as an error.
  ToolOutput result = finished(output.exit_code.value_or(-1), text);
  if (output.out_of_memory) {
    result.content +=
        "\n\n[the kernel ended a process of it for going past the run's memory bound]";
    // Set explicitly, since the exit code may still be 0 when the kernel ended one of the run's
    // processes.
    result.is_error = true;
  }
  if (!output.survivors.empty()) {
    // Whatever they still do is not part of this result.
    result.content += fmt::format("\n\n[these processes it started could not be ended: {}]",
                                  output.survivors);
    result.is_error = true;
  }
  return result;
}

}  // namespace vireton::tools
