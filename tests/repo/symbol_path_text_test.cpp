// A symbol's path is the text of the path its adapter was handed, byte for
// byte, whatever the spelling: the indexes key files by that text and every
// printed location shows it. A file's symbols share it.

#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/repo/dededa/go.h"
#include "vireton/repo/dededa/node.h"
#include "vireton/repo/dededa/python.h"
#include "vireton/repo/dededa/rust.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;

struct Language {
  std::shared_ptr<const LanguageAdapter> adapter;
  const char* extension;
  const char* source;  // two declarations at least
};

TEST(SymbolPathText, EveryAdapterCopiesThePathTextUnchanged) {
  const std::vector<Language> languages = {
      {std::make_shared<GoLanguage>(), "go", "func A() {}\ntype B struct{}\n"},
      {std::make_shared<PythonLanguage>(), "py", "def a():\n    pass\nclass B:\n    pass\n"},
      {std::make_shared<NodeLanguage>(), "js", "function a() {}\nclass B {}\n"},
      {std::make_shared<RustLanguage>(), "rs", "fn a() {}\nstruct B;\nmod m { fn c() {} }\n"},
  };
  // Spellings a path object would read component by component; the symbol
  // keeps the characters as they were.
  const std::vector<std::string> stems = {
      "f",
      "./f",
      "a//b/f",
      "a/./b/../f",
      "/abs/dir/f",
      "dir with space/\"quoted\" f",
      "back\\slash/f",
      "caf\xC3\xA9/\xE2\x82\xAC/f",
      "not-utf8-\xFF\xFE/f",
      "a-very-long-folder-name-past-any-short-string/and-another-one/f",
  };
  for (const Language& l : languages) {
    for (const std::string& stem : stems) {
      const std::string text = stem + "." + l.extension;
      SCOPED_TRACE(text);
      const std::vector<Symbol> symbols = l.adapter->symbols(l.source, stdfs::path(text));
      ASSERT_GE(symbols.size(), 2u);
      for (const Symbol& s : symbols) {
        EXPECT_EQ(s.path, text) << s.name;
        // One block for the file, not a copy per symbol.
        EXPECT_EQ(s.path.data(), symbols.front().path.data()) << s.name;
      }
    }
  }
}

TEST(SymbolPathText, PrintsThePathWithoutQuotes) {
  // A path object streams quoted and escaped; a symbol prints its path as
  // it is.
  struct Case {
    std::string path;
    std::string want;
  };
  const std::vector<Case> cases = {
      {"src/lib.rs", "fn f [public] src/lib.rs:3-4 `fn f()`"},
      {"dir with space/a.rs", "fn f [public] dir with space/a.rs:3-4 `fn f()`"},
      {"q\"uote\\d.rs", "fn f [public] q\"uote\\d.rs:3-4 `fn f()`"},
      {"", "fn f [public] :3-4 `fn f()`"},
  };
  for (const Case& c : cases) {
    Symbol s;
    s.name = "f";
    s.signature = "fn f()";
    s.path = c.path;
    s.start_line = 3;
    s.end_line = 4;
    std::ostringstream os;
    os << s;
    EXPECT_EQ(os.str(), c.want);
  }
}

}  // namespace
}  // namespace vireton::repo
