/*
 * Checks the outline that RustLanguage builds from source text, its verdict on syntax and the
 * cargo steps it offers. Most outlines go through expect_outline, which compares symbols with a
 * hand-written list by position, so order matters as much as content. The tests share no state,
 * and each makes its own RustLanguage. Two of them read from disk: one needs the fixture in the
 * source tree, the other an installed memchr crate.
 */
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "vireton/repo/dededa/rust.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;

// Binary mode keeps the bytes as they are on disk. A file that cannot be opened gives an empty
// string, not an error; syntax_ok accepts empty text, so for the fixture it is the outline's size
// check that would fail.
std::string read(const stdfs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// One expected symbol. Lines count from 1 and the end line is included; the path is left out
// because a whole list shares one.
struct Expect {
  SymbolKind kind;
  std::string name;
  Visibility vis;
  std::uint64_t start, end;
  std::string signature;
};

void expect_outline(const std::vector<Symbol>& got, const std::vector<Expect>& want,
                    const stdfs::path& path) {
  // Stops before the loop could index past the shorter list. It leaves only this helper, so the
  // calling test carries on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    // Adds the position in the list to any failure below, since the checks themselves do not say
    // which symbol differed.
    SCOPED_TRACE(i);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].visibility, want[i].vis);
    EXPECT_EQ(got[i].start_line, want[i].start);
    EXPECT_EQ(got[i].end_line, want[i].end);
    EXPECT_EQ(got[i].signature, want[i].signature);
    EXPECT_EQ(got[i].path, path.native());
  }
}

using K = SymbolKind;
using V = Visibility;

TEST(RustLanguage, OutlinesARealisticModuleInPreOrder) {
  stdfs::path fixture =
      stdfs::path(::vireton::testing::source_dir()) / "tests/repo/fixtures/outline.rs";
  std::string text = read(fixture);
  RustLanguage rust;
  ASSERT_TRUE(rust.syntax_ok(text, "src/ring.rs"));
  // The path is only a label that comes back in each symbol; the text was read from the fixture. A
  // parent precedes what it holds: the impl at 36, then new at 37, then clamp nested inside new at
  // 38. A use keeps its line breaks in the name, but the signature folds white space to single
  // spaces and stops before the body or semicolon. A static is listed as Const, an impl is named
  // after its type and not its trait, and trait items without their own pub are Private.
  expect_outline(
      rust.symbols(text, "src/ring.rs"),
      {
          {K::Use, "use std::{\n    collections::VecDeque,\n    fmt,\n}", V::Private, 3, 6,
           "use std::{ collections::VecDeque, fmt, }"},
          {K::Use, "use crate::error::Error", V::Private, 7, 7, "use crate::error::Error"},
          {K::Const, "DEFAULT_CAPACITY", V::Public, 9, 9, "pub const DEFAULT_CAPACITY: usize = 8"},
          {K::Const, "COUNTER", V::Private, 10, 10, "static mut COUNTER: u32 = 0"},
          {K::Type, "Slot", V::Restricted, 11, 11, "pub(crate) type Slot<T> = Option<T>"},
          {K::Struct, "Ring", V::Public, 15, 18, "pub struct Ring<T>"},
          {K::Struct, "Marker", V::Restricted, 20, 20, "pub(super) struct Marker"},
          {K::Enum, "Event", V::Public, 22, 25, "pub enum Event"},
          {K::Trait, "Drain", V::Public, 27, 34, "pub trait Drain"},
          {K::Const, "LIMIT", V::Private, 29, 29, "const LIMIT: usize"},
          {K::Fn, "is_empty", V::Private, 31, 33, "fn is_empty(&self) -> bool"},
          {K::Impl, "Ring<T>", V::Private, 36, 54, "impl<T: fmt::Debug> Ring<T>"},
          {K::Fn, "new", V::Public, 37, 42, "pub fn new(capacity: usize) -> Self"},
          {K::Fn, "clamp", V::Private, 38, 40, "fn clamp(n: usize) -> usize"},
          {K::Fn, "push", V::Restricted, 44, 53,
           "pub(in crate::ring) fn push(&mut self, item: T) -> Option<T> where T: Clone,"},
          {K::Use, "use std::mem", V::Private, 48, 48, "use std::mem"},
          {K::Impl, "Ring<T>", V::Private, 56, 60, "impl<T> fmt::Display for Ring<T>"},
          {K::Fn, "fmt", V::Private, 57, 59,
           "fn fmt(&self, f: &mut fmt::Formatter<'_>) -> fmt::Result"},
          {K::Mod, "storage", V::Private, 75, 75, "mod storage"},
          {K::Mod, "tests", V::Private, 78, 86, "mod tests"},
          {K::Use, "use super::*", V::Private, 79, 79, "use super::*"},
          {K::Fn, "pushes", V::Private, 82, 85, "fn pushes()"},
      },
      "src/ring.rs");
}

TEST(RustLanguage, SmallCases) {
  RustLanguage rust;
  expect_outline(rust.symbols("fn main() {}", "m.rs"),
                 {{K::Fn, "main", V::Private, 1, 1, "fn main()"}}, "m.rs");
  expect_outline(rust.symbols("pub(crate) struct S;", "s.rs"),
                 {{K::Struct, "S", V::Restricted, 1, 1, "pub(crate) struct S"}}, "s.rs");
  expect_outline(rust.symbols("impl Foo {\n    pub fn new() -> Self { Foo }\n}\n", "f.rs"),
                 {{K::Impl, "Foo", V::Private, 1, 3, "impl Foo"},
                  {K::Fn, "new", V::Public, 2, 2, "pub fn new() -> Self"}},
                 "f.rs");
  expect_outline(rust.symbols("mod tests;\nuse a::b;\npub static X: u8 = 1;\n", "l.rs"),
                 {{K::Mod, "tests", V::Private, 1, 1, "mod tests"},
                  {K::Use, "use a::b", V::Private, 2, 2, "use a::b"},
                  {K::Const, "X", V::Public, 3, 3, "pub static X: u8 = 1"}},
                 "l.rs");
  EXPECT_EQ(to_string(K::Const), "const");
}

TEST(RustLanguage, SyntaxCheckIsTheParsersVerdict) {
  RustLanguage rust;
  EXPECT_TRUE(rust.syntax_ok("", "x.rs"));
  EXPECT_TRUE(rust.symbols("", "x.rs").empty());
  EXPECT_FALSE(rust.syntax_ok("fn f(a: u32 {}\n", "x.rs"));
  EXPECT_FALSE(rust.syntax_ok("fn f() { let x = ; }", "x.rs"));
  // A broken file still yields what the parser built around the error.
  std::string broken = "pub fn good() {}\nfn bad( {\nstruct After;\n";
  EXPECT_FALSE(rust.syntax_ok(broken, "x.rs"));
  auto syms = rust.symbols(broken, "x.rs");
  ASSERT_FALSE(syms.empty());
  // Only the symbol before the error is pinned, because what follows it depends on how the parser
  // recovers.
  EXPECT_EQ(syms[0].name, "good");
}

// Blocks are not symbols, so 20000 nested pairs of braces still give just f. A walk that used a
// stack frame for each level could crash here rather than fail a check.
TEST(RustLanguage, DeepNestingDoesNotExhaustTheStack) {
  std::string text = "fn f() ";
  const int depth = 20000;
  for (int i = 0; i < depth; ++i) text += "{ ";
  for (int i = 0; i < depth; ++i) text += "} ";
  auto syms = RustLanguage().symbols(text, "deep.rs");
  ASSERT_EQ(syms.size(), 1u);
  EXPECT_EQ(syms[0].name, "f");
}

TEST(RustLanguage, LadderRunsCargo) {
  auto l = RustLanguage().ladder();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].label, "cargo check");
  EXPECT_EQ(l[0].args, (std::vector<std::string>{"check", "--message-format=json", "--quiet"}));
  // A failing check counts against the run, whereas clippy below is neither required nor failed by
  // its exit status.
  EXPECT_TRUE(l[0].json_diagnostics && l[0].required && l[0].fails_on_exit);
  EXPECT_EQ(l[1].label, "clippy");
  EXPECT_TRUE(l[1].json_diagnostics && !l[1].fails_on_exit && !l[1].required);
  EXPECT_EQ(l[2].label, "cargo test");
  // Settings given on the command line override cargo's configuration files, so a user's quiet or
  // verbose setting cannot change the output that is read for failing tests.
  EXPECT_EQ(l[2].args, (std::vector<std::string>{"test", "--no-fail-fast", "--config",
                                                 "term.quiet=false", "--config",
                                                 "term.verbose=false"}));
  EXPECT_TRUE(l[2].required && !l[2].json_diagnostics);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].program, "cargo");
    EXPECT_EQ(l[i].tier, i + 1);
    // Only the test run's output names failing tests.
    EXPECT_EQ(l[i].test_output, i == 2 ? TestOutput::cargo : TestOutput::none);
    EXPECT_TRUE(l[i].scope_extensions.empty());
    EXPECT_TRUE(l[i].python_isolated);
  }
}

// A real crate: Debian's librust-memchr-dev, which the set-up installs.
TEST(RustLanguage, OutlinesAnInstalledCrate) {
  stdfs::path crate;
  std::error_code ec;
  // With the error code, a missing registry folder gives an empty loop instead of an exception,
  // and the assertion below can then say what to install.
  for (const auto& e : stdfs::directory_iterator("/usr/share/cargo/registry", ec)) {
    if (e.path().filename().string().rfind("memchr-", 0) == 0) crate = e.path();
  }
  ASSERT_FALSE(crate.empty()) << "librust-memchr-dev is not installed: run scripts/setup";
  RustLanguage rust;
  size_t files = 0;
  bool found_memchr = false;
  for (const auto& e : stdfs::recursive_directory_iterator(crate / "src")) {
    if (!rust.handles(e.path())) continue;
    ++files;
    std::string text = read(e.path());
    SCOPED_TRACE(e.path().string());
    EXPECT_TRUE(rust.syntax_ok(text, e.path()));
    std::uint64_t lines = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n'));
    for (const Symbol& s : rust.symbols(text, e.path())) {
      EXPECT_LE(s.start_line, s.end_line);
      // A last line without a newline is not in the count: "a\nb" has one newline but two lines,
      // hence the extra one.
      EXPECT_LE(s.end_line, lines + 1);
      EXPECT_EQ(s.signature.view().find('\n'), std::string::npos);
      // The name alone is not enough, since other files may define a memchr too; the folder, file,
      // kind and visibility single out the public function.
      if (e.path().filename() == "mod.rs" && e.path().parent_path().filename() == "memchr" &&
          s.name == "memchr" && s.kind == K::Fn && s.visibility == V::Public) {
        EXPECT_EQ(s.signature, "pub fn memchr(needle: u8, haystack: &[u8]) -> Option<usize>");
        found_memchr = true;
      }
    }
  }
  // Without these two checks the test would pass even if the loop had found no source files or
  // never met the function.
  EXPECT_GT(files, 10u);
  EXPECT_TRUE(found_memchr);
}

}  // namespace
}  // namespace vireton::repo
