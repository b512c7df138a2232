/*
 * Checks Python support from raw text up to the commands that are run on a project. The scanner
 * and bracket tests pass text straight in, with no files involved. The interpreter tests replace
 * the environment and the process runner with fakes, so no Python is started, and the fakes log
 * the programs asked, which pins down the order of attempts as well as the result. The ladder test
 * sends the same discovery through a Host and expects its answer as the program of the steps.
 * Paths that have to exist are created in a temporary directory.
 */
#include <map>

#include <gtest/gtest.h>

#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/repo/dededa/python.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::TempDir;

TEST(PythonLanguage, ListsDeclarationsLineByLine) {
  std::string text =
      "import os\n"
      "class Service(Base):\n"
      "    def _close(self) -> None:\n"
      "        pass\n"
      "\n"
      "    async def fetch(self, url):  \n"
      "# def commented()\n"
      "x = 1  # def not_a_decl\n"
      "def  two_blanks(): pass\n"
      "def 9lives(): pass\n"
      "class (Bad): pass\n"
      "async def(x): pass\n"
      "async def f():\n"
      "def caf\xC3\xA9():\n"
      "    \"\"\"\n"
      "    def in_docstring():\n"
      "    \"\"\"\n"
      "\tdef tabbed(a,\r\n"
      "class A:";
  auto syms = PythonLanguage().symbols(text, "pkg/mod.py");
  struct Want {
    std::string name;
    SymbolKind kind;
    Visibility vis;
    std::uint64_t line;
    std::string sig;
  };
  std::vector<Want> want = {
      {"Service", SymbolKind::Class, Visibility::Public, 2, "class Service(Base)"},
      {"_close", SymbolKind::Fn, Visibility::Private, 3, "def _close(self) -> None"},
      // Colons go before blanks, so a colon followed by blanks stays.
      {"fetch", SymbolKind::Fn, Visibility::Public, 6, "async def fetch(self, url):"},
      {"f", SymbolKind::Fn, Visibility::Public, 13, "async def f()"},
      {"caf", SymbolKind::Fn, Visibility::Public, 14, "def caf\xC3\xA9()"},
      {"in_docstring", SymbolKind::Fn, Visibility::Public, 16, "def in_docstring()"},
      {"tabbed", SymbolKind::Fn, Visibility::Public, 18, "def tabbed(a,"},
      {"A", SymbolKind::Class, Visibility::Public, 19, "class A"},
  };
  // Stops here on a mismatch, because the loop indexes `syms` by the positions of `want`.
  ASSERT_EQ(syms.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(syms[i].name, want[i].name);
    EXPECT_EQ(syms[i].kind, want[i].kind);
    EXPECT_EQ(syms[i].visibility, want[i].vis);
    EXPECT_EQ(syms[i].start_line, want[i].line);
    // A symbol ends on the line it starts on: the scan does not measure bodies.
    EXPECT_EQ(syms[i].end_line, want[i].line);
    EXPECT_EQ(syms[i].signature, want[i].sig);
    EXPECT_EQ(syms[i].path, "pkg/mod.py");
  }
}

TEST(PythonLanguage, SyntaxCheckBalancesBracketsOutsideLiterals) {
  struct Case {
    const char* text;
    bool ok;
  };
  // Equal counts are not enough: in `f(a[1)]` the `)` arrives while `[` is the innermost open
  // bracket, so the check fails.
  for (const Case& c : {
           Case{"f(a[1], {2})", true},
           Case{"f(a[1)]", false},
           Case{")", false},
           Case{"(", false},
           Case{"s = ')'", true},
           Case{"s = \"\"\"(\n\"\"\"", true},
           Case{"s = '(", true},             // unclosed literal: not an error by itself
           Case{"(\"abc\\", true},           // a final backslash ends the check
           Case{"( # )\n", false},           // the comment hides the closer
           Case{"x = '\\'' + ')'", true},    // escaped quote inside a literal
           Case{"'''a''' (", false},
           Case{"", true},
       }) {
    EXPECT_EQ(PythonLanguage().syntax_ok(c.text, "x.py"), c.ok) << c.text;
  }
}

TEST(PythonLanguage, IdentifierScanner) {
  // The result is the longest prefix that forms an identifier. Leading blanks are not skipped, and
  // no match gives nullopt rather than an empty string.
  EXPECT_EQ(scan_python_identifier("abc_1(x)"), "abc_1");
  EXPECT_EQ(scan_python_identifier("_"), "_");
  EXPECT_EQ(scan_python_identifier("1abc"), std::nullopt);
  EXPECT_EQ(scan_python_identifier(" abc"), std::nullopt);
  EXPECT_EQ(scan_python_identifier(""), std::nullopt);
}

// A fake environment and runner record what discovery asks.
struct Discovery {
  std::map<std::string, std::string> env;
  std::map<std::string, std::string> answers;  // program -> stdout
  std::vector<std::string> asked;

  // Both functions capture `this`, so the Discovery must stay in place for as long as they are
  // used.
  EnvLookup lookup() {
    return [this](std::string_view n) -> std::optional<std::string> {
      auto it = env.find(std::string(n));
      // An unset variable gives nullopt, which keeps it distinct from one set to an empty string.
      if (it == env.end()) return std::nullopt;
      return it->second;
    };
  }
  InterpreterRunner runner() {
    return [this](const std::string& program,
                  const std::vector<std::string>& args) -> std::optional<std::string> {
      // EXPECT rather than ASSERT, since a fatal assertion returns void and this lambda returns a
      // value.
      EXPECT_EQ(args, (std::vector<std::string>{"-c", "import sys; print(sys.executable)"}));
      asked.push_back(program);
      auto it = answers.find(program);
      if (it == answers.end()) return std::nullopt;
      return it->second;
    };
  }
};

TEST(PythonInterpreterDiscovery, CandidatesInOrder) {
  TempDir dir;
  // One file with two spellings, through `bin` and through `link`, so comparing strings shows
  // whether links were resolved.
  stdfs::path real = dir.write("bin/python3.11", "");
  stdfs::create_directory_symlink(dir.path() / "bin", dir.path() / "link");
  std::string via_link = (dir.path() / "link/python3.11").string();
  std::string canonical = stdfs::canonical(real).string();

  {  // PY answers: its answer wins, links kept (a virtual environment's
     // interpreter is a link); nothing else is asked.
    Discovery d;
    d.env = {{"PY", "/opt/py"}, {"PYTHON", "/opt/other"}};
    // The blanks and line break around the path must be trimmed before it is used.
    d.answers = {{"/opt/py", "  " + via_link + "\n"}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()).program, via_link);
    EXPECT_EQ(d.asked, std::vector<std::string>{"/opt/py"});
  }
  {  // The answer is made absolute and normal, not resolved.
    Discovery d;
    d.env = {{"PY", "/opt/py"}};
    d.answers = {{"/opt/py", (dir.path() / "link/../link/./python3.11").string()}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()).program, via_link);
  }
  {  // PY that is no interpreter is still taken unchanged.
    Discovery d;
    d.env = {{"PY", "/not/python"}};
    // python3 would answer here, so the result shows that a failed PY does not fall through to it.
    d.answers = {{"python3", canonical}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()),
              (PythonInterpreter{"/not/python", {}}));
  }
  {  // An empty PY goes on to PYTHON.
    Discovery d;
    d.env = {{"PY", ""}, {"PYTHON", "py-from-env"}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()).program, "py-from-env");
    EXPECT_EQ(d.asked, std::vector<std::string>{"py-from-env"});
  }
  {  // No variables: python3, then python, then the bare name.
    Discovery d;
    d.answers = {{"python", canonical}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()).program, canonical);
    EXPECT_EQ(d.asked, (std::vector<std::string>{"python3", "python"}));
    Discovery none;
    EXPECT_EQ(find_python_interpreter(none.lookup(), none.runner()).program, "python3");
  }
  {  // Answers that do not name an existing file do not count.
    Discovery d;
    // The second answer exists but is a directory, which is refused as well.
    d.answers = {{"python3", "/no/such/python\n"}, {"python", dir.path().string()}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()).program, "python3");
    // Bytes that are not valid UTF-8 must be refused without an error. The assignment also drops
    // the answer for `python`.
    d.answers = {{"python3", "\xFF\xFE"}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), d.runner()).program, "python3");
  }
  {  // Without a runner nothing is started: PY as given, else the bare name.
    Discovery d;
    d.env = {{"PY", "/opt/py"}};
    EXPECT_EQ(find_python_interpreter(d.lookup(), InterpreterRunner()).program, "/opt/py");
    d.env.clear();
    EXPECT_EQ(find_python_interpreter(d.lookup(), InterpreterRunner()).program, "python3");
  }
}

TEST(PythonInterpreterDiscovery, HostEnvironmentAndRunnerFeedTheLadder) {
  TempDir dir;
  stdfs::path real = dir.write("python-real", "");
  std::vector<std::string> asked;
  Host host;
  host.env = testing::env_of({{"PY", "/opt/chosen-python"}});
  host.run_interpreter = [&](const std::string& program, const std::vector<std::string>&) {
    asked.push_back(program);
    return std::optional<std::string>(real.string());
  };

  auto l = PythonLanguage(host).ladder();
  ASSERT_EQ(l.size(), 3u);
  // One question is enough for all three steps.
  EXPECT_EQ(asked, std::vector<std::string>{"/opt/chosen-python"});
  std::string program = stdfs::canonical(real).string();
  EXPECT_EQ(l[0].label, "ruff");
  EXPECT_EQ(l[0].args,
            (std::vector<std::string>{"-m", "ruff", "check", "--output-format=concise"}));
  EXPECT_EQ(l[0].scope_extensions, std::vector<std::string>{".py"});
  // A failing exit code counts for ruff and pytest but not for mypy, and pytest alone is required
  // and runs without isolation.
  EXPECT_TRUE(l[0].fails_on_exit && l[0].python_isolated && !l[0].required);
  EXPECT_EQ(l[1].label, "mypy");
  EXPECT_EQ(l[1].args, (std::vector<std::string>{"-m", "mypy"}));
  EXPECT_EQ(l[1].scope_extensions, std::vector<std::string>{".py"});
  EXPECT_TRUE(!l[1].fails_on_exit && l[1].python_isolated);
  EXPECT_EQ(l[2].label, "pytest");
  EXPECT_EQ(l[2].args, (std::vector<std::string>{"-m", "pytest", "-q"}));
  EXPECT_TRUE(l[2].scope_extensions.empty());
  EXPECT_TRUE(!l[2].python_isolated && l[2].required && l[2].fails_on_exit);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].program, program);
    // Tiers count from 1, in ladder order.
    EXPECT_EQ(l[i].tier, i + 1);
    EXPECT_FALSE(l[i].json_diagnostics);
  }
}

TEST(PythonLanguage, MarkersAndHandles) {
  TempDir dir;
  PythonLanguage py;
  EXPECT_FALSE(py.detect(dir.path()));
  stdfs::create_directory(dir.path() / "tox.ini");  // a folder counts too
  EXPECT_TRUE(py.detect(dir.path()));
  EXPECT_TRUE(py.handles("a/b.py"));
  EXPECT_TRUE(py.handles("a.test.py"));
  // The extension must be exactly `.py` in lower case, and a name that is nothing but `.py` has no
  // extension.
  for (const char* p : {"src/.py", "Makefile", "x.Py", "x.pyc", "a/..", "dir/", "."}) {
    EXPECT_FALSE(py.handles(p)) << p;
  }
  EXPECT_FALSE(py.handles("x.p\xFF"));
}

}  // namespace
}  // namespace vireton::repo
