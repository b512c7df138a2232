/*
 * Pins what GoLanguage and NodeLanguage report for declaration lines, check commands, project
 * marker files and file names. Source text goes in as string literals, and the symbols that come
 * back are compared in order, field by field, with hand-written rows, so an extra or reordered
 * match fails just as a wrong name does. Each call builds its own language object and the tests
 * share no state. Only the marker test needs a directory on disk, which it fills itself.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/repo/dededa/go.h"
#include "vireton/repo/dededa/node.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;

// One expected symbol. A single line field is enough because these listers give a declaration the
// same start and end line.
struct E {
  std::string name;
  SymbolKind kind;
  Visibility vis;
  std::uint64_t line;
  std::string sig;
};

void expect_symbols(const std::vector<Symbol>& got, const std::vector<E>& want) {
  // The sizes must match before got[i] is indexed. A mismatch leaves only this helper, so the
  // calling test still runs its remaining checks.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE(want[i].name);
    EXPECT_EQ(got[i].name, want[i].name);
    EXPECT_EQ(got[i].kind, want[i].kind);
    EXPECT_EQ(got[i].visibility, want[i].vis);
    EXPECT_EQ(got[i].start_line, want[i].line);
    EXPECT_EQ(got[i].end_line, want[i].line);
    EXPECT_EQ(got[i].signature, want[i].sig);
  }
}

TEST(GoLanguage, ListsFuncAndTypeLines) {
  // Lines that list nothing still count, so Start is on 5 and 1x on 11. Dropped are a bare
  // keyword, a receiver that never closes, a name opening with a non-ASCII letter and a grouped
  // type. A leading digit is accepted, and whatever does not begin with an ASCII capital is
  // private.
  std::string text =
      "package main\n"
      "func\n"
      "func \n"
      "func (s *Server\n"
      "func (s *Server) Start(ctx context.Context) error {\n"
      "\tfunc init() {\n"
      "type Point struct {\n"
      "type _x int\n"
      "type \xC3\x89t int\n"
      "type (\n"
      "func 1x() {}\n"
      "func Map[T any](xs []T) []T {   \r\n";
  expect_symbols(
      GoLanguage().symbols(text, "main.go"),
      {
          {"Start", SymbolKind::Fn, Visibility::Public, 5,
           "func (s *Server) Start(ctx context.Context) error {"},
          {"init", SymbolKind::Fn, Visibility::Private, 6, "func init() {"},
          {"Point", SymbolKind::Struct, Visibility::Public, 7, "type Point struct {"},
          {"_x", SymbolKind::Struct, Visibility::Private, 8, "type _x int"},
          {"1x", SymbolKind::Fn, Visibility::Private, 11, "func 1x() {}"},
          {"Map", SymbolKind::Fn, Visibility::Public, 12, "func Map[T any](xs []T) []T {"},
      });
  // Unbalanced brackets pass, so a true result here says nothing about whether the Go text parses.
  EXPECT_TRUE(GoLanguage().syntax_ok("func ((( {", "x.go"));
}

TEST(GoLanguage, LinesOpeningWithWhiteSpaceOrControlsOfEveryKind) {
  // Only Unicode White_Space is trimmed before the keyword; other leading
  // characters hide it. Lines end at "\n", with a "\r" before it dropped.
  struct Case {
    std::string line;
    bool found;
  };
  // U+0085, U+00A0, U+2003 and U+3000 have the White_Space property; U+200B, 0x1C and 0x7F do not.
  // Some literals are split after a hex escape because the f of func is itself a hex digit and
  // would be read as part of it.
  const std::vector<Case> cases = {
      {"func A() {}", true},          {"\tfunc A() {}", true},
      {"\x0b\x0c func A() {}", true},   {"\x1c" "func A() {}", false},
      {"\u3000func A() {}", true},    {"\u00a0\u2003type A int", true},
      {"\u0085func A() {}", true},    {"\u200bfunc A() {}", false},
      {"\x7f" "func A() {}", false},    {"\xc3\x89" "func A() {}", false},
      {"\rfunc A() {}", true},        {"fun A() {}", false},
      {"tyPe A int", false},         {"#func A() {}", false},
  };
  for (const Case& c : cases) {
    for (const std::string_view end : {"", "\n", "\r\n"}) {
      const std::string text = "package x\n" + c.line + std::string(end) + "func Z() {}\n";
      const std::vector<Symbol> got = GoLanguage().symbols(text, "a.go");
      SCOPED_TRACE(c.line);
      // With A found, "func A() {}func Z() {}" is one line and lists A alone. With a hidden or
      // misspelt opening, Z is lost along with it, hence 0.
      if (end.empty()) {
        // Without a line end the next declaration joins this line.
        ASSERT_EQ(got.size(), c.found ? 1u : 0u);
        continue;
      }
      ASSERT_EQ(got.size(), c.found ? 2u : 1u);
      EXPECT_EQ(got.back().name, "Z");
      EXPECT_EQ(got.back().start_line, 3u);
      if (c.found) {
        EXPECT_EQ(got.front().name, "A");
        EXPECT_EQ(got.front().start_line, 2u);
      }
    }
  }
}

TEST(GoLanguage, LadderRunsTheGoTool) {
  auto l = GoLanguage().ladder();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].label, "go build");
  EXPECT_EQ(l[0].args, (std::vector<std::string>{"build", "./..."}));
  EXPECT_TRUE(l[0].required);
  EXPECT_EQ(l[1].label, "go vet");
  EXPECT_EQ(l[1].args, (std::vector<std::string>{"vet", "./..."}));
  // Vet is the one step with both flags off; the build before it and the tests after it are
  // required.
  EXPECT_TRUE(!l[1].fails_on_exit && !l[1].required);
  EXPECT_EQ(l[2].label, "go test");
  EXPECT_EQ(l[2].args, (std::vector<std::string>{"test", "-json", "./..."}));
  EXPECT_TRUE(l[2].required);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].program, "go");
    // Tiers count from 1 in ladder order, so index 0 is tier 1.
    EXPECT_EQ(l[i].tier, i + 1);
    EXPECT_TRUE(l[i].scope_extensions.empty());
    EXPECT_EQ(l[i].test_output, i == 2 ? TestOutput::go : TestOutput::none);
  }
}

TEST(NodeLanguage, ListsFunctionAndClassLines) {
  std::string text =
      "export async function load(url) {\n"
      "export function f(a, b) {\n"
      "  async function helper() {}\n"
      "function plain() {\n"
      "export class Store extends Base {\n"
      "class Local {\n"
      "class {\n"
      "function (x) {}\n"
      "export function\n"
      "export default class A {}\n"
      "const g = () => 1;\n"
      "function* gen() {}\n"
      "function $dollar() {}\n"
      "  class Inner{{\n";
  expect_symbols(
      NodeLanguage().symbols(text, "lib/util.mjs"),
      {
          {"load", SymbolKind::Fn, Visibility::Public, 1, "export async function load(url)"},
          {"f", SymbolKind::Fn, Visibility::Public, 2, "export function f(a, b)"},
          {"helper", SymbolKind::Fn, Visibility::Public, 3, "async function helper() {}"},
          {"plain", SymbolKind::Fn, Visibility::Public, 4, "function plain()"},
          {"Store", SymbolKind::Class, Visibility::Public, 5, "export class Store extends Base"},
          {"Local", SymbolKind::Class, Visibility::Public, 6, "class Local"},
          {"Inner", SymbolKind::Class, Visibility::Public, 14, "class Inner"},
      });
  EXPECT_TRUE(NodeLanguage().syntax_ok("}}}(", "x.ts"));
}

TEST(NodeLanguage, LadderUsesProjectLocalTools) {
  auto l = NodeLanguage().ladder();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0].label, "tsc");
  EXPECT_EQ(l[0].program, "node_modules/.bin/tsc");
  EXPECT_EQ(l[0].args, std::vector<std::string>{"--noEmit"});
  EXPECT_TRUE(l[0].required && l[0].scope_extensions.empty());
  EXPECT_EQ(l[1].label, "eslint");
  EXPECT_EQ(l[1].program, "node_modules/.bin/eslint");
  EXPECT_EQ(l[1].args, std::vector<std::string>{"."});
  // This list is narrower than handles(), which also takes .mjs and .cjs.
  EXPECT_EQ(l[1].scope_extensions,
            (std::vector<std::string>{".js", ".jsx", ".ts", ".tsx"}));
  EXPECT_TRUE(!l[1].fails_on_exit && !l[1].required);
  EXPECT_EQ(l[2].label, "npm test");
  EXPECT_EQ(l[2].program, "npm");
  EXPECT_EQ(l[2].args, (std::vector<std::string>{"test", "--silent"}));
  EXPECT_TRUE(l[2].required);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(l[i].tier, i + 1);
    EXPECT_EQ(l[i].test_output, i == 2 ? TestOutput::node : TestOutput::none);
  }
}

TEST(GoNodeLanguage, MarkersAndHandles) {
  vireton::testing::TempDir dir;
  // Both checks have to run before the marker files are written, since they show that an empty
  // directory matches neither language.
  EXPECT_FALSE(GoLanguage().detect(dir.path()));
  EXPECT_FALSE(NodeLanguage().detect(dir.path()));
  dir.write("go.mod", "module x\n");
  dir.write("package.json", "{}");
  // Both markers are present by now, so neither language is put off by the other's.
  EXPECT_TRUE(GoLanguage().detect(dir.path()));
  EXPECT_TRUE(NodeLanguage().detect(dir.path()));

  EXPECT_TRUE(GoLanguage().handles("cmd/main.go"));
  for (const char* p : {"lib/util.mjs", "a.cjs", "a.test.ts", "x.jsx", "y.tsx", "z.js"}) {
    EXPECT_TRUE(NodeLanguage().handles(p)) << p;
  }
  // Matching is case-sensitive, and a name that is only a dot and a suffix, such as .go, has no
  // extension. The marker go.mod is not a Go source either.
  for (const char* p : {"src/.py", "Makefile", "x.Py", "a.JS", ".go", "go.mod"}) {
    EXPECT_FALSE(GoLanguage().handles(p)) << p;
    EXPECT_FALSE(NodeLanguage().handles(p)) << p;
  }
}

}  // namespace
}  // namespace vireton::repo
