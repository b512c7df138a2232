// The full symbol pass parses files while the walk is still finding more:
// on a tree of many hand-overs, with files it must pass over among them,
// it must give exactly what the one-file-after-another pass gives, however
// the work was scheduled.

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

#include <fmt/core.h>

#include "support/temp_dir.h"
#include "vireton/repo/dededa/go.h"
#include "vireton/repo/dededa/source_file.h"
#include "vireton/repo/dededa/symbol_index.h"

namespace vireton::repo {
namespace {

using testing::TempDir;

void make_wide_tree(const TempDir& dir, std::uint32_t seed) {
  std::mt19937 rng(seed);
  const auto pick = [&](int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng); };
  dir.write("go.mod", "module wide\n");
  for (int folder = 0; folder < 12; ++folder) {
    const std::string base = fmt::format("p{}/{}", folder % 4, folder);
    for (int file = 0; file < 40; ++file) {
      std::string text = "package p\n";
      for (int d = pick(6); d > 0; --d) {
        text += pick(2) == 0 ? fmt::format("func F{}_{}() {{}}\n", file, d)
                             : fmt::format("\ttype T{} int\r\n", d);
      }
      const std::string rel = fmt::format("{}/f{}.{}", base, file, pick(8) == 0 ? "txt" : "go");
      switch (pick(25)) {
        case 0: dir.write(rel, "func Bad() {}\n\xff\n"); break;  // not UTF-8
        case 1: dir.write(rel, ""); break;
        default: dir.write(rel, text);
      }
    }
  }
  // Passed over without a read: too large by its size.
  dir.write("p0/huge.go", "func Huge() {}\n");
  std::filesystem::resize_file(dir.path() / "p0/huge.go", kMaxIndexedFileBytes + 1);
}

TEST(SymbolPass, ParsingDuringTheWalkGivesTheOneByOneIndex) {
  for (std::uint32_t seed = 1; seed <= 3; ++seed) {
    SCOPED_TRACE(seed);
    TempDir dir;
    make_wide_tree(dir, seed);
    const SymbolIndex plain = build_symbol_index_sequential(dir.path());
    ASSERT_GT(plain.file_count(), 300u);
    for (int round = 0; round < 5; ++round) {
      const SymbolIndex fast = build_symbol_index(dir.path());
      ASSERT_EQ(fast.files(), plain.files());
      ASSERT_EQ(render_symbol_index(fast, ~std::uint64_t{0}),
                render_symbol_index(plain, ~std::uint64_t{0}));
    }
  }
}

TEST(SymbolPass, ARootThatIsNoFolderGivesWhatTheOneByOnePassGives) {
  TempDir dir;
  for (const std::filesystem::path& root :
       {dir.path() / "missing", dir.path() / "file.go"}) {
    if (root.filename() == "file.go") dir.write("file.go", "func A() {}\n");
    SymbolIndex index(root, std::make_shared<GoLanguage>());
    SymbolIndex plain(root, std::make_shared<GoLanguage>());
    bool threw = false;
    bool plain_threw = false;
    try {
      index.index_workspace_symbols();
    } catch (const std::exception&) {
      threw = true;
    }
    try {
      plain.index_workspace_symbols_sequential();
    } catch (const std::exception&) {
      plain_threw = true;
    }
    EXPECT_EQ(threw, plain_threw) << root;
    EXPECT_EQ(index.files(), plain.files()) << root;
  }
}

}  // namespace
}  // namespace vireton::repo
