/*
 * Adapts a sandboxed run to an optional answer: a start that throws, a time-out, cut output or a
 * non-zero exit all give nothing.
 */
#include "vireton/tools/sandbox/interpreter_probe.h"

#include <filesystem>
#include <system_error>

#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::tools {

repo::InterpreterRunner sandboxed_interpreter_runner(std::chrono::milliseconds timeout) {
  // The time-out is captured by value because the returned runner outlives this call.
  return [timeout](const std::string& program,
                   const std::vector<std::string>& args) -> std::optional<std::string> {
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (ec) return std::nullopt;
    try {
      SandboxOutput out = sandbox_run_in_job(SandboxPolicy{}, program, args, cwd, timeout);
      // Cut output is refused even after exit code 0, since part of an answer could pass for a
      // whole one.
      if (out.timed_out || out.truncated || out.exit_code != 0) return std::nullopt;
      return std::move(out.stdout);
    } catch (const std::exception&) {
      return std::nullopt;  // a candidate that cannot start is simply not taken
    }
  };
}

}  // namespace vireton::tools
