/*
 * Lists Python declarations line by line, checks that brackets balance, and finds the interpreter
 * that the ladder's tools run under. The lister and the bracket check work on the text alone and
 * start no program. `ladder` does start programs when the host has a runner: it calls
 * `find_python_interpreter`, which probes candidates in order, and then builds its three tiers on
 * the one answer.
 */
#include "vireton/repo/dededa/python.h"

#include <sys/stat.h>

#include <filesystem>

#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/detail/text.h"

namespace vireton::repo {

namespace {

bool ident_char(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         c == '_';
}

}  // namespace

bool PythonLanguage::detect(const std::filesystem::path& root) const {
  return detect_markers(
      root, {"pyproject.toml", "setup.py", "setup.cfg", "requirements.txt", "tox.ini"});
}

bool PythonLanguage::handles(const std::filesystem::path& path) const {
  return handles_extension(path, {"py"});
}

std::optional<std::string> scan_python_identifier(std::string_view text) {
  size_t n = 0;
  while (n < text.size() && ident_char(text[n])) ++n;
  // "1abc" gives nothing here, whereas `scan_identifier` would accept it.
  if (n == 0 || (text[0] >= '0' && text[0] <= '9')) return std::nullopt;
  return std::string(text.substr(0, n));
}

std::vector<Symbol> PythonLanguage::symbols(std::string_view text,
                                            const std::filesystem::path& path) const {
  std::vector<Symbol> out;
  const SharedText file(path.native());
  auto lines = split_lines_dropping_ends(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    // Trimming the indentation first lets methods and nested functions be found as well as
    // top-level ones.
    std::string_view t = utf8::trim_white_space_start(lines[i]);
    if (t.empty() || t.front() == '#') continue;
    std::string_view rest;
    SymbolKind kind;
    if (t.size() >= 10 && t.substr(0, 10) == "async def ") {
      rest = t.substr(10);
      kind = SymbolKind::Fn;
    } else if (t.substr(0, 4) == "def ") {
      rest = t.substr(4);
      kind = SymbolKind::Fn;
    } else if (t.substr(0, 6) == "class ") {
      rest = t.substr(6);
      kind = SymbolKind::Class;
    } else {
      continue;
    }
    auto name = scan_python_identifier(rest);
    if (!name) continue;
    // "def f(x):" becomes "def f(x)", while "class A: pass" keeps its colon because it is not at
    // the end. A declaration spread over several lines keeps just its first line.
    std::string_view sig = t;
    while (!sig.empty() && sig.back() == ':') sig.remove_suffix(1);
    Symbol s;
    // This has to come before the next line, which moves the name away. Names such as "__init__"
    // count as private too.
    s.visibility = name->front() == '_' ? Visibility::Private : Visibility::Public;
    s.name = std::move(*name);
    s.signature = utf8::trim_white_space(sig);
    s.path = file;
    s.start_line = s.end_line = static_cast<std::uint32_t>(i + 1);
    s.kind = kind;
    out.push_back(std::move(s));
  }
  return out;
}

// Scans once with a stack of open brackets, stepping over comments and string literals so that
// brackets inside them do not count. In "f(']')" the "(" is pushed, the literal skipped, and ")"
// pops it, so the text passes. Keywords and indentation are not looked at.
bool PythonLanguage::syntax_ok(std::string_view text, const std::filesystem::path&) const {
  std::vector<char> stack;
  const size_t n = text.size();
  size_t i = 0;
  while (i < n) {
    char c = text[i];
    if (c == '#') {
      size_t nl = text.find('\n', i);
      i = nl == std::string_view::npos ? n : nl;
    } else if (c == '"' || c == '\'') {
      const char q = c;
      // An empty literal "" followed by another character is not triple: the scan starts at its
      // second quote and closes there at once.
      const bool triple = i + 2 < n && text[i + 1] == q && text[i + 2] == q;
      size_t j = i + (triple ? 3 : 1);
      for (;;) {
        if (j >= n) break;  // an unclosed literal runs to the end
        if (text[j] == '\\') {
          // Skips the escaped byte as well, so that an escaped quote does not close the literal.
          j += 2;
          continue;
        }
        if (triple) {
          if (j + 2 < n && text[j] == q && text[j + 1] == q && text[j + 2] == q) {
            j += 3;
            break;
          }
        } else if (text[j] == q) {
          j += 1;
          break;
        }
        ++j;
      }
      // A backslash as the last byte steps past the end: the check stops
      // there and passes, whatever is open.
      if (j > n) return true;
      i = j;
    } else if (c == '(' || c == '[' || c == '{') {
      stack.push_back(c);
      ++i;
    } else if (c == ')' || c == ']' || c == '}') {
      char open = c == ')' ? '(' : c == ']' ? '[' : '{';
      // For "(]" the top of the stack is "(" but "]" needs "[", so the text fails at once. A
      // closer with nothing open fails the same way.
      if (stack.empty() || stack.back() != open) return false;
      stack.pop_back();
      ++i;
    } else {
      ++i;
    }
  }
  // An opener left on the stack, as in "f(", fails the check.
  return stack.empty();
}

std::optional<std::string> probe_python_interpreter(const std::string& program,
                                                    const std::vector<std::string>& leading,
                                                    const InterpreterRunner& run) {
  if (!run) return std::nullopt;
  std::vector<std::string> args = leading;
  args.emplace_back("-c");
  args.emplace_back("import sys; print(sys.executable)");
  std::optional<std::string> out = run(program, args);
  if (!out || !utf8::is_valid(*out)) return std::nullopt;
  // `print` ends its output with a newline, which would otherwise become part of the path.
  std::string printed(utf8::trim_white_space(*out));
  struct stat st {};
  // `stat` follows links, so a virtual environment's link to a regular file passes this test.
  if (printed.empty() || ::stat(printed.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) {
    return std::nullopt;
  }
  // Absolute and normalised, but links are not resolved: a virtual
  // environment's interpreter is a link to the system one, and resolving it
  // would lose the environment (and the tools installed in it).
  std::error_code ec;
  std::filesystem::path absolute = std::filesystem::absolute(printed, ec);
  if (ec) return printed;
  return utf8::decode_lossy(absolute.lexically_normal().native());
}

PythonInterpreter find_python_interpreter(const EnvLookup& env, const InterpreterRunner& run) {
  for (std::string_view var : {"PY", "PYTHON"}) {
    std::optional<std::string> value = env(var);
    if (!value || value->empty() || !utf8::is_valid(*value)) continue;
    if (auto answer = probe_python_interpreter(*value, {}, run)) return {*answer, {}};
    // A variable that is set settles the search even when its probe gives nothing; the candidates
    // below are not tried.
    return {*value, {}};
  }
  for (const char* candidate : {"python3", "python"}) {
    if (auto answer = probe_python_interpreter(candidate, {}, run)) return {*answer, {}};
  }
  return {"python3", {}};
}

PythonInterpreter find_python_interpreter(const Host& host) {
  return find_python_interpreter(host.env, host.run_interpreter);
}

std::vector<LadderTier> PythonLanguage::ladder() const {
  // One search serves all three tiers, so they cannot end up on different interpreters.
  PythonInterpreter py = find_python_interpreter(host_);
  auto args = [&](std::initializer_list<const char*> own) {
    std::vector<std::string> a = py.args;
    // `find_python_interpreter` returns empty args on each of its paths, so this prefix adds
    // nothing unless that changes.
    a.insert(a.end(), own.begin(), own.end());
    return a;
  };
  std::vector<LadderTier> tiers;
  tiers.emplace_back(1, "ruff", py.program,
                     args({"-m", "ruff", "check", "--output-format=concise"}));
  tiers.back().scope_extensions = {".py"};
  tiers.emplace_back(2, "mypy", py.program, args({"-m", "mypy"}));
  tiers.back().scope_extensions = {".py"};
  // Type errors make mypy exit unsuccessfully; that alone does not fail the tier.
  tiers.back().fails_on_exit = false;
  // The verifier runs this as "-m pytest" would, through start-up code of
  // its own that imports pytest before the workspace is on the path and
  // reports each test's outcome, and gives each run a fresh cache folder,
  // so a project's --lf or --sw finds no earlier run to narrow the tests to.
  tiers.emplace_back(3, "pytest", py.program, args({"-m", "pytest", "-q"}));
  // Tests import the project's own modules, and "-P" would keep the workspace folder off the
  // module path.
  tiers.back().python_isolated = false;
  tiers.back().required = true;
  return tiers;
}

}  // namespace vireton::repo
