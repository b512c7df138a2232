/*
 * Checks the symbol index from its storage up to its rendered text. Source text enters by three
 * routes: handed over directly, read from disk for one changed file, or gathered by a full pass
 * over the workspace. Each route stores a file's symbols under a key relative to the root, and
 * lookup and rendering then go through those keys in order. Tests that hand text over need no file
 * on disk, while the others write real files into a temporary folder first. Failed reads are
 * checked as closely as good ones, because they must leave earlier entries in place.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/dededa/symbol_index.h"

namespace vireton::repo {
namespace {

using vireton::testing::TempDir;
namespace stdfs = std::filesystem;

// The largest value the type holds, so no rendered text can exceed it and the truncation notice
// stays out of the expected output.
constexpr std::uint64_t kNoBudget = std::numeric_limits<std::uint64_t>::max();

// Keeps the order in which the index iterates, so comparing the result checks the sorting of the
// keys as well as which ones are present.
std::vector<std::string> keys(const SymbolIndex& index) {
  std::vector<std::string> out;
  for (const auto& [key, symbols] : index.files()) out.push_back(key.str());
  return out;
}

// "path:line name" for each found symbol.
std::vector<std::string> found(const std::vector<const Symbol*>& symbols) {
  std::vector<std::string> out;
  for (const Symbol* s : symbols) {
    out.push_back(s->path.str() + ":" + std::to_string(s->start_line) + " " + s->name);
  }
  return out;
}

// A list held by two owners is shared; a change through one of them must
// not show through the other.
TEST(SymbolListTest, ACopyChangedLeavesTheSharedListAsItWas) {
  const Symbol one{.name = "one", .signature = "fn one()", .path = "a.rs", .start_line = 1, .end_line = 1};
  const Symbol two{.name = "two", .signature = "fn two()", .path = "a.rs", .start_line = 2, .end_line = 2};
  const SymbolList first{one};
  SymbolList second = first;
  // Equal data pointers show that copying a list shares its storage. The append below therefore
  // has to give the second list storage of its own before it writes.
  EXPECT_EQ(second.data(), first.data());
  second.push_back(two);
  EXPECT_EQ(first.vector(), std::vector<Symbol>{one});
  EXPECT_EQ(second.vector(), (std::vector<Symbol>{one, two}));
  EXPECT_FALSE(first == second);
  EXPECT_TRUE(SymbolList().empty());
  // Equality goes by content: a list that never had a vector equals one built from an empty
  // vector.
  EXPECT_EQ(SymbolList(), SymbolList(std::vector<Symbol>{}));
}

// An adapter's vector grown by appending keeps room past its symbols; a
// list, kept for the session, holds the symbols alone, in their order.
TEST(SymbolListTest, AListKeepsNoRoomPastItsSymbols) {
  std::vector<Symbol> grown;
  // Room for 64 with only three symbols added makes the capacity check below fail if the list
  // simply took over this buffer.
  grown.reserve(64);
  for (std::uint32_t line = 1; line <= 3; ++line) {
    grown.push_back(Symbol{.name = "f" + std::to_string(line), .signature = "fn f()",
                           .path = "a.rs", .start_line = line, .end_line = line});
  }
  // Copied before the move, since the moved-from vector can no longer serve as the expected value.
  const std::vector<Symbol> expected = grown;
  const SymbolList list(std::move(grown));
  EXPECT_EQ(list.vector(), expected);
  EXPECT_EQ(list.vector().capacity(), list.size());
}

TEST(IndexSymbolRender, EmptyIndexRendersNothing) {
  TempDir ws;
  SymbolIndex index(ws.path());
  EXPECT_EQ(render_symbol_index(index, kNoBudget), "");
  EXPECT_EQ(index.file_count(), 0u);
  EXPECT_EQ(index.symbol_count(), 0u);
}

TEST(IndexSymbolRender, OneSectionPerFileWithDeclarationsOtherThanUse) {
  TempDir ws;
  SymbolIndex index(ws.path());
  index.reindex_file("app.py", "class Service:\n\n\n    def run(self):\n        pass\n");
  // Only use declarations: no section, but they count.
  index.reindex_file("src/prelude.rs", "use std::fmt;\nuse std::io;\n");
  // The text would parse as Rust, but the extension decides. The file gets an entry without
  // symbols, which raises the file count to 3 and adds nothing to the 4 symbols: the class, its
  // method and two use declarations.
  index.reindex_file("notes.txt", "fn not_code() {}\n");
  EXPECT_EQ(render_symbol_index(index, kNoBudget),
            "\n## app.py\n  1: class Service\n  4: def run(self)\n");
  EXPECT_EQ(index.file_count(), 3u);
  EXPECT_EQ(index.symbol_count(), 4u);
}

TEST(IndexSymbolRender, BudgetTakesWholeSectionsAndEndsWithTheTotals) {
  TempDir ws;
  SymbolIndex index(ws.path());
  index.reindex_file("a.py", "def alpha():\n    pass\n");
  index.reindex_file("b.rs", "use std::fmt;\n");
  index.reindex_file("c.py", "def gamma():\n    pass\n");
  index.reindex_file("d.py", "x = 1\n");
  const std::string first = "\n## a.py\n  1: def alpha()\n";
  const std::string second = "\n## c.py\n  1: def gamma()\n";
  // The totals describe the whole index and not the part shown: d.py counts as a file without
  // symbols, and the use declaration in b.rs counts as a symbol though it has no section.
  const std::string notice =
      "\n[symbol index truncated \xE2\x80\x94 4 files, 3 symbols total]\n";

  struct Case {
    std::uint64_t budget;
    std::string want;
  };
  // Both sections are 26 bytes long, so the budgets are 0, 25, 26, 51 and 52. A section that fits
  // exactly is taken, and one byte less drops it whole. The notice is not charged to the budget,
  // as it appears even at 0. At 52 it is absent, because files without a section leave nothing to
  // cut.
  const std::vector<Case> cases = {
      {0, notice},
      {first.size() - 1, notice},
      {first.size(), first + notice},
      {first.size() + second.size() - 1, first + notice},
      {first.size() + second.size(), first + second},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.budget);
    EXPECT_EQ(render_symbol_index(index, c.budget), c.want);
  }
}

TEST(IndexSymbolRender, LaterSmallerSectionsDoNotSlipInAfterTheFirstMiss) {
  TempDir ws;
  SymbolIndex index(ws.path());
  index.reindex_file("a.py", "def a():\n    pass\n");
  index.reindex_file("b.py", "def a_much_longer_name(with_arguments, and_more):\n    pass\n");
  index.reindex_file("c.py", "def c():\n    pass\n");
  const std::string first = "\n## a.py\n  1: def a()\n";
  // The first section takes 22 of the 52 bytes. The 30 left cannot hold the 63 bytes of b.py but
  // could hold the 22 of c.py, so its absence shows that rendering stops at the first miss.
  EXPECT_EQ(render_symbol_index(index, first.size() + 30),
            first + "\n[symbol index truncated \xE2\x80\x94 3 files, 3 symbols total]\n");
}

TEST(IndexSymbolIndex, KeysAreOrderedComponentByComponent) {
  TempDir ws;
  SymbolIndex index(ws.path());
  for (const char* p : {"a-b.rs", "a/b.rs", "a.rs", "a/a/z.rs", "B.rs"}) {
    index.reindex_file(p, "fn f() {}\n");
  }
  // Comparing whole strings would put "a-b.rs" before "a/b.rs", since '-' sorts below '/'. By
  // components, "a" is compared with "a-b.rs" and comes first, so a folder's files stay together.
  // Uppercase sorts before lowercase, which puts B.rs at the front.
  EXPECT_EQ(keys(index), (std::vector<std::string>{"B.rs", "a/a/z.rs", "a/b.rs", "a-b.rs", "a.rs"}));
  const std::string rendered = render_symbol_index(index, kNoBudget);
  EXPECT_LT(rendered.find("## a/b.rs"), rendered.find("## a-b.rs"));
}

TEST(IndexSymbolIndex, EverySpellingOfAPathUnderTheRootNamesOneKey) {
  TempDir ws;
  SymbolIndex index(ws.path());
  index.reindex_file("src/lib.rs", "fn one() {}\n");
  index.reindex_file(ws.path() / "src" / "lib.rs", "fn two() {}\n");
  ASSERT_EQ(keys(index), std::vector<std::string>{"src/lib.rs"});
  // The absolute path replaced the entry made through the relative one instead of adding a second.
  EXPECT_EQ(index.files().begin()->second.at(0).name, "two");

  // A leading dot, doubled slashes, a dot in the middle and a root with a trailing slash must all
  // reduce to the same key.
  for (const stdfs::path& spelling :
       {stdfs::path("./src//lib.rs"), stdfs::path(ws.path().string() + "//src/./lib.rs"),
        stdfs::path(ws.path().string() + "/") / "src/lib.rs"}) {
    SCOPED_TRACE(spelling.string());
    index.reindex_file(spelling, "fn three() {}\n");
    ASSERT_EQ(keys(index), std::vector<std::string>{"src/lib.rs"});
    const Symbol& s = index.files().begin()->second.at(0);
    EXPECT_EQ(s.name, "three");
    // The path stored in each symbol is the normalized one too, not the spelling the caller
    // passed.
    EXPECT_EQ(s.path, "src/lib.rs");
  }

  // A path outside the root keeps its own (absolute) form.
  TempDir elsewhere;
  index.reindex_file(elsewhere.path() / "x.rs", "fn x() {}\n");
  EXPECT_EQ(index.file_count(), 2u);
  EXPECT_EQ(index.lookup_exact("x").at(0)->path, (elsewhere.path() / "x.rs").native());
}

TEST(IndexSymbolIndex, LookupIsExactAcrossFilesInKeyOrder) {
  TempDir ws;
  SymbolIndex index(ws.path());
  // Indexed before src/a.rs on purpose: the results below must follow key order, not the order of
  // insertion.
  index.reindex_file("src/b.rs",
                     "use crate::a::new;\nstruct New;\nimpl New {\n    fn new() -> New { New }\n}\n");
  index.reindex_file("src/a.rs", "pub fn new() {}\nfn newer() {}\n");
  index.reindex_file("tools/new.py", "def new():\n    pass\n");

  EXPECT_EQ(found(index.lookup_exact("new")),
            (std::vector<std::string>{"src/a.rs:1 new", "src/b.rs:4 new", "tools/new.py:1 new"}));
  // The impl block is a symbol named after its type, so one name can give two results in the same
  // file, in line order.
  EXPECT_EQ(found(index.lookup_exact("New")),
            (std::vector<std::string>{"src/b.rs:2 New", "src/b.rs:3 New"}));
  EXPECT_TRUE(index.lookup_exact("ne").empty());
  EXPECT_TRUE(index.lookup_exact("NEW").empty());
  // A use declaration's name is its whole text.
  EXPECT_EQ(found(index.lookup_exact("use crate::a::new")),
            std::vector<std::string>{"src/b.rs:1 use crate::a::new"});
}

TEST(IndexSymbolIndex, ChangedFilesAreReadFromDisk) {
  TempDir ws;
  SymbolIndex index(ws.path());
  ws.write("lib.py", "def before():\n    pass\n");
  index.reindex_changed_file(ws.path() / "lib.py");
  ws.write("lib.py", "def after():\n    pass\n");
  index.reindex_changed_file(ws.path() / "lib.py");
  EXPECT_EQ(found(index.lookup_exact("after")), std::vector<std::string>{"lib.py:1 after"});
  EXPECT_TRUE(index.lookup_exact("before").empty());

  // Any file type gets an entry, empty when no adapter handles it.
  ws.write("README.md", "# def readme():\n");
  index.reindex_changed_file(ws.path() / "README.md");
  EXPECT_EQ(keys(index), (std::vector<std::string>{"README.md", "lib.py"}));
  EXPECT_TRUE(index.files().at("README.md").empty());
}

TEST(IndexSymbolIndex, ChangedFileThatCannotBeReadLeavesTheIndexAlone) {
  TempDir ws;
  SymbolIndex index(ws.path());
  index.reindex_file("lib.py", "def kept():\n    pass\n");

  // The byte 0xFF cannot occur in valid UTF-8, so reading this file fails after an entry for it
  // already exists.
  ws.write("lib.py", "def lost():\n    s = '\xff'\n");
  try {
    index.reindex_changed_file(ws.path() / "lib.py");
    FAIL() << "invalid UTF-8 was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "stream did not contain valid UTF-8");
  }
  // The old entry survives, so the new content has to be read and validated before anything is
  // replaced.
  EXPECT_EQ(found(index.lookup_exact("kept")), std::vector<std::string>{"lib.py:1 kept"});

  EXPECT_THROW(index.reindex_changed_file(ws.path() / "missing.py"), Error);
  EXPECT_THROW(index.reindex_changed_file(ws.path()), Error);  // a folder
  // Neither the missing file nor the folder left an empty entry behind.
  EXPECT_EQ(keys(index), std::vector<std::string>{"lib.py"});
}

// A sparse file: past the cap without writing megabytes.
void make_oversized(const stdfs::path& path) {
  { std::ofstream(path) << "def huge():\n    pass\n"; }
  // The braces above close the stream first, so its text is on disk before the size is set.
  // Growing the file this way keeps the text and fills the rest with zeros.
  stdfs::resize_file(path, kMaxIndexedFileBytes + 1);
}

TEST(IndexSymbolIndex, FullPassIndexesWhatTheWalkYieldsAndAdaptersHandle) {
  TempDir ws;
  ws.write(".git/HEAD", "ref: refs/heads/main\n");
  ws.write(".gitignore", "build/\n");
  ws.write("app.py", "class App:\n    def start(self):\n        pass\n");
  ws.write("src/main.rs", "fn main() {}\n");
  ws.write("web/index.ts", "export function render() {}\n");
  // A handled file with no content still gets a key, unlike one that is skipped.
  ws.write("empty.py", "");
  ws.write("build/gen.py", "def generated():\n    pass\n");   // ignored
  ws.write(".hidden/h.py", "def hidden():\n    pass\n");      // hidden
  ws.write("notes.md", "def not_source():\n");               // not handled
  ws.write("bad.py", "def bad():\n    '\xfe'\n");            // not UTF-8
  stdfs::create_symlink(ws.path() / "app.py", ws.path() / "link.py");
  make_oversized(ws.path() / "huge.py");

  // The full pass leaves out the invalid and the oversized file without throwing, whereas the
  // changed-file call further down reports the same oversized file as an error.
  SymbolIndex index = build_symbol_index(ws.path());
  EXPECT_EQ(keys(index),
            (std::vector<std::string>{"app.py", "empty.py", "src/main.rs", "web/index.ts"}));
  // App, start, main and render; empty.py adds none.
  EXPECT_EQ(index.symbol_count(), 4u);
  // No marker file such as Cargo.toml or package.json exists here, so the language falls back to
  // Python despite the Rust and TypeScript sources.
  EXPECT_EQ(index.languages().name(), "python");

  // The changed-file path refuses the oversized file rather than reading it.
  try {
    index.reindex_changed_file(ws.path() / "huge.py");
    FAIL() << "an oversized file was indexed";
  } catch (const Error& e) {
    // The chain runs from the outer context to the cause. The limit it names is 32 MiB.
    EXPECT_EQ(e.chain(), (std::vector<std::string>{"reading " + (ws.path() / "huge.py").string(),
                                                   "file is larger than 33554432 bytes"}));
  }
  EXPECT_EQ(index.file_count(), 4u);
}

TEST(IndexSymbolIndex, DeletedFilesKeepTheirEntryUntilTheNextFullPass) {
  TempDir ws;
  ws.write("Cargo.toml", "[package]\n");
  ws.write("a.rs", "fn a() {}\n");
  ws.write("b.rs", "fn b() {}\n");
  SymbolIndex index = build_symbol_index(ws.path());
  EXPECT_EQ(index.languages().name(), "rust");
  stdfs::remove(ws.path() / "b.rs");
  // This text is only handed over and never written, so a.rs on disk still declares a.
  index.reindex_file(ws.path() / "a.rs", "fn a2() {}\n");
  EXPECT_EQ(keys(index), (std::vector<std::string>{"a.rs", "b.rs"}));
  // The full pass rebuilds from disk: b.rs disappears, and a2 gives way to the a that the file
  // really holds.
  index.index_workspace_symbols();
  EXPECT_EQ(keys(index), std::vector<std::string>{"a.rs"});
  EXPECT_EQ(found(index.lookup_exact("a")), std::vector<std::string>{"a.rs:1 a"});
}

TEST(IndexSourceFile, RelativeToRootComparesComponents) {
  struct Case {
    std::string path;
    std::string root;
    std::string want;
  };
  // "/wsx" shares a string prefix with "/ws" but not a component, so it counts as outside. The
  // root itself gives an empty path. Dots and doubled slashes are dropped, but ".." is kept as it
  // stands, so "/ws/../x.rs" gives "../x.rs".
  const std::vector<Case> cases = {
      {"/ws/src/lib.rs", "/ws", "src/lib.rs"},
      {"/ws/src/lib.rs", "/ws/", "src/lib.rs"},
      {"/ws//src/./lib.rs", "/ws", "src/lib.rs"},
      {"/wsx/lib.rs", "/ws", "/wsx/lib.rs"},
      {"/other/lib.rs", "/ws", "/other/lib.rs"},
      {"src//lib.rs", "/ws", "src/lib.rs"},
      {"/ws", "/ws", ""},
      {"/ws/../x.rs", "/ws", "../x.rs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.path + " under " + c.root);
    EXPECT_EQ(relative_to_root(c.path, c.root).string(), c.want);
  }
}

}  // namespace
}  // namespace vireton::repo
