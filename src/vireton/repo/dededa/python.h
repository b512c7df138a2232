#pragma once
// Python: markers, a line lister for def/async def/class, a bracket-balance
// syntax check, and the ruff/mypy/pytest ladder run through the discovered
// interpreter.

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/repo/host.h"

namespace vireton::repo {

class PythonLanguage final : public LanguageAdapter {
 public:
  // The host's environment and runner find the ladder's interpreter.
  explicit PythonLanguage(Host host = {}) : host_(std::move(host)) {}

  std::string name() const override { return "python"; }
  std::vector<std::string> extensions() const override { return {"py"}; }
  bool detect(const std::filesystem::path& root) const override;
  std::vector<Symbol> symbols(std::string_view text,
                              const std::filesystem::path& path) const override;
  bool syntax_ok(std::string_view text, const std::filesystem::path& path) const override;
  // Discovers the interpreter afresh on every call.
  std::vector<LadderTier> ladder() const override;
  bool handles(const std::filesystem::path& path) const override;

 private:
  Host host_;
};

struct PythonInterpreter {
  std::string program;            // a path or a bare program name
  std::vector<std::string> args;  // put before every caller's own arguments

  bool operator==(const PythonInterpreter&) const = default;
};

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
// The same with the host's environment and runner.
PythonInterpreter find_python_interpreter(const Host& host);

// The identifier at the start of a text: ASCII letters, digits and "_", not
// beginning with a digit.
std::optional<std::string> scan_python_identifier(std::string_view text);

}  // namespace vireton::repo
