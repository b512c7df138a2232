/*
 * Tests the checks that need no outside tool: parsing changed or staged files, counting test
 * functions in a workspace, comparing two such counts, and making paths relative to a root. The
 * parsing and counting tests write a small workspace into a temporary folder, while the count
 * comparison and the path tests use values alone. A census maps each file to its number of tests,
 * and `test_suite_integrity` weighs the census from before against the one from after.
 */
#include "vireton/tools/vurori/syntax.h"

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/repo/dededa/language_set.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::TempDir;

Vurori vurori_at(const stdfs::path& root) {
  return make_vurori(root, verifier_sandbox_policy(), true);
}

TEST(VuroriSyntax, ReportsBrokenFilesAsGivenAndPassesOverUnreadableOnes) {
  TempDir ws;
  ws.write("src/good.rs", "fn main() {}\n");
  ws.write("src/bad.rs", "fn main( {\n");
  ws.write("bad.py", "def f(:\n    pass\n");
  ws.write("notes.md", "(((\n");
  // The open bracket on the second line would be a syntax error if the text were parsed, so the
  // file's absence from the errors shows that it was skipped.
  ws.write("latin1.py", "x = '\xE9'\n(\n");  // not UTF-8: passed over
  const repo::LanguageSet langs = repo::detect_languages(ws.path());
  const Vurori v = vurori_at(ws.path());

  // Mixes relative and absolute paths, a file of no known language and one that does not exist.
  // The errors are listed in this order, not sorted: src/bad.rs comes before bad.py.
  const std::vector<stdfs::path> changed = {
      "src/bad.rs", "notes.md", "gone.py", "latin1.py", ws.path() / "src/good.rs", "bad.py"};
  const VerdictTier t = syntax_check_changed(v, langs, changed);
  EXPECT_EQ(t.label, "syntax");
  EXPECT_EQ(t.tier, 0);
  EXPECT_EQ(t.state, TierState::failed);
  EXPECT_EQ(t.detail, "syntax errors in: src/bad.rs, bad.py");

  // Of these four only good.rs is parsed, hence "1 file(s)" below: files passed over are not
  // counted as clean.
  const std::vector<stdfs::path> fine = {ws.path() / "src/good.rs", "notes.md", "gone.py",
                                         "latin1.py"};
  const VerificationReport r = syntax_check_paths(v, langs, fine);
  ASSERT_EQ(r.tiers.size(), 1u);
  EXPECT_TRUE(r.passed);
  EXPECT_FALSE(r.preview);
  EXPECT_EQ(r.reached, 0);
  EXPECT_EQ(r.tiers[0].detail, "1 file(s) parse cleanly");

  EXPECT_EQ(syntax_check_changed(v, langs, {}).detail, "0 file(s) parse cleanly");
}

TEST(VuroriSyntax, StagedTextsAreCheckedWithoutTheDisk) {
  TempDir ws;
  ws.write("src/lib.rs", "fn broken( {\n");  // the disk is not read
  const repo::LanguageSet langs = repo::detect_languages(ws.path());
  const Vurori v = vurori_at(ws.path());

  // The staged text is valid where the file on disk is broken, so a pass proves which one was
  // parsed. README.md belongs to no language and is left out of the count.
  const std::vector<StagedText> ok = {{ws.path() / "src/lib.rs", "fn ok() {}\n"},
                                      {ws.path() / "README.md", "((("}};
  const VerificationReport passed = syntax_check_staged(v, langs, ok);
  EXPECT_TRUE(passed.passed);
  EXPECT_TRUE(passed.preview);
  ASSERT_EQ(passed.tiers.size(), 1u);
  EXPECT_EQ(passed.tiers[0].detail, "1 staged file(s) parse cleanly");

  // A path under the root is reported relative to it, one outside stays absolute, and the clean
  // c.py is not named.
  const std::vector<StagedText> bad = {{ws.path() / "src/a.rs", "fn a( {"},
                                       {"/elsewhere/b.py", "def b(:"},
                                       {ws.path() / "c.py", "x = 1\n"}};
  const VerificationReport failed = syntax_check_staged(v, langs, bad);
  EXPECT_FALSE(failed.passed);
  EXPECT_TRUE(failed.preview);
  EXPECT_EQ(failed.tiers[0].detail, "syntax errors in staged: src/a.rs, /elsewhere/b.py");
}

TEST(VuroriCensus, CountsRustAttributesAndPythonTestFunctions) {
  TempDir ws;
  // Three of these count: `#[test]`, `#[tokio::test]` and its spaced form. `cfg(test)` and
  // `test_case(1)` contain the word but do not count.
  ws.write("src/lib.rs",
           "#[test]\nfn a() {}\n"
           "#[tokio::test]\nasync fn b() {}\n"
           "#[ tokio :: test ]\nasync fn c() {}\n"
           "#[cfg(test)]\nmod tests {}\n"
           "#[test_case(1)]\nfn d() {}\n");
  ws.write("tests/api_test.py", "def test_one():\n    pass\n");
  // Gives 4: the plain, the async and the method test, and `testing_helper`, since the prefix
  // "test" is enough even with a space before the bracket. `helper_test` does not start with it.
  ws.write("tests/test_api.py",
           "import os\n"
           "def test_plain():\n    pass\n"
           "async def test_async():\n    pass\n"
           "class TestThing:\n    def test_method(self):\n        pass\n"
           "def testing_helper ():\n    pass\n"
           "def helper_test():\n    pass\n");
  // From here on each file must be missing from the census: a name that is not a test file's, no
  // tests at all, text that is not UTF-8, a hidden folder, and an ignored one. A file with no
  // tests gets no entry rather than a zero.
  ws.write("helpers.py", "def test_not_counted():\n    pass\n");
  ws.write("tests/test_empty.py", "x = 1\n");
  ws.write("tests/test_latin1.py", "def test_x():\n    s = '\xE9'\n");
  ws.write(".hidden/test_h.py", "def test_h():\n    pass\n");
  ws.write(".ignore", "skipped/\n");
  ws.write("skipped/test_s.py", "def test_s():\n    pass\n");

  const TestCensus census = count_test_functions(ws.path());
  const TestCensus want = {{"src/lib.rs", 3}, {"tests/api_test.py", 1}, {"tests/test_api.py", 4}};
  EXPECT_EQ(census, want);
}

// With a mission's changes undone, a file counts as it stood before the
// mission: changed back, gone where the mission made it, there again where
// the mission removed it (and its folder), but only where the walk would
// have come to it.
TEST(VuroriCensus, CountsTheWorkspaceWithTheMissionsChangesUndone) {
  TempDir ws;
  ws.write("tests/test_kept.py", "def test_a():\n    pass\n");
  ws.write("tests/test_cut.py", "def test_a():\n    pass\n");
  ws.write("tests/test_made.py", "def test_a():\n    pass\n");
  ws.write(".ignore", "skipped/\n");
  // Makes the ignored folder exist on disk, unlike gone/, which has to be counted although its
  // folder is missing.
  ws.write("skipped/keep", "");
  const auto was = [](std::string text) {
    return OriginalFile{.existed = true, .sha256 = {}, .text = std::move(text)};
  };
  const std::string two = "def test_a():\n    pass\n\ndef test_b():\n    pass\n";
  const OriginalFiles undone = {
      {"tests/test_cut.py", was(two)},
      {"tests/test_made.py", OriginalFile{.existed = false, .sha256 = {}, .text = {}}},
      {"gone/deeper/test_gone.py", was(two)},
      {"skipped/test_skipped.py", was(two)},
      {".hidden/test_hidden.py", was(two)},
  };
  // test_cut.py counts 2 from its old text instead of the 1 on disk, test_made.py drops out, and
  // the removed file returns with 2. The ignored and hidden entries stay out although their old
  // texts hold tests.
  EXPECT_EQ(
      count_test_functions(ws.path(), no_env(), undone),
      (TestCensus{
          {"gone/deeper/test_gone.py", 2}, {"tests/test_cut.py", 2}, {"tests/test_kept.py", 1}}));
  EXPECT_EQ(
      count_test_functions(ws.path()),
      (TestCensus{{"tests/test_cut.py", 1}, {"tests/test_kept.py", 1}, {"tests/test_made.py", 1}}));
}

TEST(VuroriIntegrity, OnlyAShrinkingTotalFails) {
  const TestCensus baseline = {{"a_test.py", 4}, {"src/lib.rs", 6}};

  const VerdictTier lost = test_suite_integrity(baseline, {{"a_test.py", 4}, {"src/lib.rs", 5}});
  EXPECT_EQ(lost.label, "suite integrity");
  EXPECT_EQ(lost.tier, 0);
  EXPECT_EQ(lost.state, TierState::failed);
  EXPECT_EQ(lost.detail,
            "the suite lost 1 test function(s) (10 -> 9). Making a failing test disappear is "
            "not fixing it.\n\nsrc/lib.rs: 6 -> 5");

  // A deleted file shows 0; a file that gained tests is not listed.
  const VerdictTier deleted = test_suite_integrity(baseline, {{"src/lib.rs", 7}});
  EXPECT_EQ(deleted.state, TierState::failed);
  EXPECT_EQ(deleted.detail,
            "the suite lost 3 test function(s) (10 -> 7). Making a failing test disappear is "
            "not fixing it.\n\na_test.py: 4 -> 0");

  const VerdictTier grown = test_suite_integrity(baseline, {{"a_test.py", 5}, {"src/lib.rs", 6}});
  EXPECT_EQ(grown.state, TierState::passed);
  EXPECT_EQ(grown.detail, "11 test function(s); none removed");

  // Tests moved between files: the totals decide.
  EXPECT_EQ(test_suite_integrity(baseline, {{"b_test.py", 4}, {"src/lib.rs", 6}}).state,
            TierState::passed);
}

TEST(VuroriPaths, UnderRootComponentByComponent) {
  EXPECT_EQ(path_under_root("/w", "/w/src/a.py"), stdfs::path("src/a.py"));
  // A trailing slash on the root makes no difference, and ".." is resolved before the comparison.
  // That is also why "/w/../x/a.py" below is outside although its text starts with the root.
  EXPECT_EQ(path_under_root("/w/", "/w/src/../a.py"), stdfs::path("a.py"));
  EXPECT_EQ(path_under_root("/w", "/wx/a.py"), std::nullopt);
  EXPECT_EQ(path_under_root("/w", "/w/../x/a.py"), std::nullopt);
  // The root itself gives an empty path, not `nullopt`, so a caller has to tell the two apart.
  EXPECT_EQ(path_under_root("/w", "/w"), stdfs::path());
}

}  // namespace
}  // namespace vireton::tools
