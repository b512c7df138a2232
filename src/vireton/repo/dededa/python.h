#pragma once
// Python: markers, a line lister for def/async def/class, a bracket-balance
// syntax check, and the ruff/mypy/pytest ladder run through the discovered
// interpreter.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/base/env.h"

namespace vireton::repo {

class PythonLanguage final : public LanguageAdapter {
 public:
  std::string name() const override { return "python"; }
  std::vector<std::string> extensions() const override { return {"py"}; }
  bool detect(const std::filesystem::path& root) const override;
  std::vector<Symbol> symbols(std::string_view text,
                              const std::filesystem::path& path) const override;
  bool syntax_ok(std::string_view text, const std::filesystem::path& path) const override;
  // Discovers the interpreter afresh on every call.
  std::vector<LadderTier> ladder() const override;
  bool handles(const std::filesystem::path& path) const override;
};

struct PythonInterpreter {
  std::string program;            // a path or a bare program name
  std::vector<std::string> args;  // put before every caller's own arguments

  bool operator==(const PythonInterpreter&) const = default;
};

// Runs a candidate interpreter: `program` with `args`, standard input and
// error connected to nothing. Returns its standard output when it started
// and exited successfully, nothing otherwise. The runner start-up installs
// goes through the sandboxed process runner: an allowlisted environment (no
// API keys), a time-out, and bare names resolved against absolute PATH
// entries only, never the workspace.
using InterpreterRunner = std::function<std::optional<std::string>(
    const std::string& program, const std::vector<std::string>& args)>;

// The process-wide runner that discovery uses; an empty one removes it.
void set_interpreter_runner(InterpreterRunner runner);
InterpreterRunner interpreter_runner();

// Asks a candidate for its own executable: runs it with `leading` followed by
// "-c" "import sys; print(sys.executable)". The answer is the printed path
// (trimmed), absolute and normalised but with links kept (a virtual
// environment's interpreter is a link), when it names an existing regular
// file.
std::optional<std::string> probe_python_interpreter(const std::string& program,
                                                    const std::vector<std::string>& leading,
                                                    const InterpreterRunner& run);

// First success wins: PY, then PYTHON (each when set, valid UTF-8 and not
// empty: its probe's answer, or the value unchanged when the probe gives
// none), then the answers of "python3" and "python", and finally the bare
// name "python3". The Windows-only candidates (the "py" launcher and the
// LOCALAPPDATA folders) do not exist here. Without a runner nothing is
// probed: PY or PYTHON is taken as it is, otherwise the result is "python3".
PythonInterpreter find_python_interpreter(const EnvLookup& env, const InterpreterRunner& run);
// The same with this process's environment and the installed runner.
PythonInterpreter find_python_interpreter();

// The identifier at the start of a text: ASCII letters, digits and "_", not
// beginning with a digit.
std::optional<std::string> scan_python_identifier(std::string_view text);

}  // namespace vireton::repo
