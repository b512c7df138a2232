#include "vireton/tools/vurori/baseline_view.h"

#include <unistd.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/hash.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::fake_tier;
using testing::FakeLanguage;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::TempDir;

OriginalFile was(std::string_view text) {
  return OriginalFile{.existed = true, .sha256 = sha256_hex(text), .text = std::string(text)};
}
const OriginalFile kNoFile{.existed = false, .sha256 = {}, .text = {}};

// A stand-in checker: a diagnostic for each top-level Python file holding
// "bad", reached through the absolute path that `where` names and naming
// the folder it ran in; it writes through the links it finds and counts
// its runs in `runs`.
std::string write_checker(const TempDir& bin, const stdfs::path& runs) {
  return write_script(bin, "check",
                      "echo run >> '" + runs.string() +
                          "'\nhere=$(pwd -P)\nroot=$(cat where)\nstatus=0\n"
                          "for f in \"$root\"/*.py; do\n  [ -e \"$f\" ] || continue\n"
                          "  name=${f##*/}\n"
                          "  while IFS= read -r line || [ -n \"$line\" ]; do\n"
                          "    case \"$line\" in *bad*) echo \"$name:1:1: bad in $here/$name\"; "
                          "status=1;; esac\n  done < \"$f\"\ndone\n"
                          "for link in into out; do [ -L \"$link\" ] && echo seen >> \"$link\"; "
                          "done\necho seen >> a.py\nexit $status\n")
      .string();
}

// A context whose temporary folder is `tmp`, with `more` variables.
Vurori context_in(const TempDir& ws, const TempDir& tmp,
                  std::map<std::string, std::string> more = {}) {
  Vurori v = vurori_for(ws.path(), /*census_enabled=*/true);
  more["TMPDIR"] = tmp.path().string();
  v.env = [more](std::string_view name) -> std::optional<std::string> {
    const auto found = more.find(std::string(name));
    if (found == more.end()) return std::nullopt;
    return found->second;
  };
  return v;
}

bool left_behind(const TempDir& tmp) {
  for (const auto& entry : stdfs::directory_iterator(tmp.path())) {
    if (entry.path().filename().string().starts_with("vireton-baseline-")) return true;
  }
  return false;
}

// The baseline is taken again where the workspace's own path, and every
// path naming it, shows the workspace as it is with the mission's changes
// undone; what the verifiers write there never reaches it.
TEST(TakeBaselineAgain, TakesItWhereTheWorkspaceShowsAsItWasBeforeTheMission) {
  TempDir ws;
  ws.write("where", stdfs::canonical(ws.path()).string());
  ws.write("a.py", "fixed = True\n");                  // the mission's change of "bad"
  ws.write("made.py", "bad = True\n");                 // a file the mission made
  ws.write("other.py", "bad = 'old'\n");               // landed outside the mission
  ws.write("test_a.py", "def test_a():\n    pass\n");  // the mission dropped test_b
  // The mission removed tests/test_gone.py, and with it its folder.
  TempDir elsewhere;
  elsewhere.write("note.txt", "");
  stdfs::create_symlink(ws.path() / "other.py", ws.path() / "into");
  stdfs::create_symlink(elsewhere.path() / "note.txt", ws.path() / "out");
  TempDir tmp;
  TempDir bin;
  const FakeLanguage lang({fake_tier(1, "check", write_checker(bin, elsewhere.path() / "runs"))},
                          {"py"});
  Vurori v = context_in(ws, tmp);
  v.baseline = BaselineStatus::to_take_again(
      {{"a.py", was("bad = 'before'\n")},
       {"made.py", kNoFile},
       {"test_a.py", was("def test_a():\n    pass\n\ndef test_b():\n    pass\n")},
       {"tests/test_gone.py", was("def test_c():\n    pass\n")}});
  const OriginalFiles originals = v.baseline.originals();

  take_baseline_again(v, lang);

  ASSERT_EQ(v.baseline.stand(), BaselineStatus::Stand::taken);
  const TakenBaseline& taken = *v.baseline.taken();
  EXPECT_EQ(taken.baseline.tier_endings,
            (std::map<std::uint8_t, TierEnding>{{1, {RunEnd::exited, 1, ""}}}));
  EXPECT_EQ(taken.baseline.tier_diagnostics,
            (std::map<std::uint8_t, DiagnosticCounts>{
                {1,
                 {{{"a.py", "bad in <workspace>/a.py"}, 1},
                  {{"other.py", "bad in <workspace>/other.py"}, 1}}}}));
  EXPECT_EQ(taken.census, (TestCensus{{"test_a.py", 2}, {"tests/test_gone.py", 1}}));
  EXPECT_EQ(v.baseline.originals(), originals);
  EXPECT_EQ(v.baseline.why_not_compared(), std::nullopt);

  EXPECT_EQ(ws.read("a.py"), "fixed = True\n");
  EXPECT_EQ(ws.read("made.py"), "bad = True\n");
  EXPECT_EQ(ws.read("other.py"), "bad = 'old'\n");
  EXPECT_EQ(ws.read("test_a.py"), "def test_a():\n    pass\n");
  EXPECT_FALSE(stdfs::exists(ws.path() / "tests"));
  // What lies outside the workspace is as it is outside the view.
  EXPECT_EQ(elsewhere.read("note.txt"), "seen\n");
  // The probe and the checker.
  EXPECT_EQ(elsewhere.read("runs"), "run\n");
  EXPECT_FALSE(left_behind(tmp));
}

// A go package whose tests crashed before the mission: the tests it
// declared are those of its files as they were then, never a test the
// mission added, and the tests it dropped are still there.
TEST(TakeBaselineAgain, ACrashedRunDeclaresTheTestsItHadBeforeTheMission) {
  TempDir ws;
  ws.write("go.mod", "module example.com/geo\n");
  ws.write("boom_test.go", "package geo\n\nfunc TestBoom(t *testing.T) {}\n");
  ws.write("new_test.go", "package geo\n\nfunc TestNew(t *testing.T) {}\n");
  TempDir tmp;
  TempDir bin;
  // go test -json's records of a package whose binary died in TestBoom.
  repo::LadderTier go_test =
      fake_tier(1, "go test",
                write_script(bin, "go-test",
                             "echo '{\"Action\":\"run\",\"Package\":\"example.com/geo\",\"Test\":"
                             "\"TestBoom\"}'\necho '{\"Action\":\"fail\",\"Package\":\"example.com/"
                             "geo\"}'\nexit 1\n")
                    .string());
  go_test.test_output = repo::TestOutput::go;
  const FakeLanguage lang({go_test}, {"go"});
  Vurori v = context_in(ws, tmp);
  v.baseline = BaselineStatus::to_take_again(
      {{"new_test.go", kNoFile},
       {"boom_test.go", was("package geo\n\nfunc TestBoom(t *testing.T) {}\n\n"
                            "func TestLater(t *testing.T) {}\n")}});

  take_baseline_again(v, lang);

  ASSERT_EQ(v.baseline.stand(), BaselineStatus::Stand::taken);
  const auto& tests = v.baseline.taken()->baseline.tier_tests;
  ASSERT_TRUE(tests.contains(1));
  EXPECT_EQ(tests.at(1).crashed, std::set<std::string>{"example.com/geo"});
  EXPECT_EQ(tests.at(1).declared, (std::map<std::string, std::set<std::string>>{
                                      {"example.com/geo", {"TestBoom", "TestLater"}}}));
}

// Where the workspace cannot be shown as it was, no baseline is taken and
// no verifier runs: it is lost with why, the originals kept for a later
// checkpoint. A cancel leaves it to take again.
TEST(TakeBaselineAgain, IsLostWithWhyWhereTheWorkspaceCannotBeShownAsItWas) {
  struct Case {
    std::string what;
    OriginalFiles originals;
    std::map<std::string, std::string> env;
    std::string why;
  };
  const std::string not_shown =
      "the workspace could not be shown as it was before the mission's changes: ";
  const std::vector<Case> cases = {
      {"an original whose text was not kept",
       {{"a.py", OriginalFile{.existed = true, .sha256 = "ab", .text = {}}}},
       {},
       not_shown + "the text of a.py before the mission was not kept"},
      {"a kernel that refuses the view",
       {{"a.py", was("x = 0\n")}},
       {{"VIRETON_TEST_REFUSE_NAMESPACES", "1"}},
       not_shown + "VIRETON_TEST_REFUSE_NAMESPACES is set"},
      {"a path out of the workspace",
       {{"../a.py", was("x = 0\n")}},
       {},
       not_shown + "../a.py is no path in the workspace"},
      {"a path beyond a link",
       {{"in/a.py", was("x = 0\n")}},
       {},
       not_shown + "in/a.py lies beyond a link or a file of the workspace"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir ws;
    ws.write("where", stdfs::canonical(ws.path()).string());
    ws.write("a.py", "x = 1\n");
    TempDir elsewhere;
    stdfs::create_directory_symlink(elsewhere.path(), ws.path() / "in");
    TempDir tmp;
    TempDir bin;
    const FakeLanguage lang({fake_tier(1, "check", write_checker(bin, elsewhere.path() / "runs"))},
                            {"py"});
    Vurori v = context_in(ws, tmp, c.env);
    v.baseline = BaselineStatus::to_take_again(c.originals);

    take_baseline_again(v, lang);

    EXPECT_EQ(v.baseline.stand(), BaselineStatus::Stand::lost);
    EXPECT_EQ(v.baseline.why_not_compared(), c.why);
    EXPECT_EQ(v.baseline.originals(), c.originals);
    EXPECT_FALSE(stdfs::exists(elsewhere.path() / "runs"));
    EXPECT_FALSE(stdfs::exists(elsewhere.path() / "a.py"));
    EXPECT_EQ(ws.read("a.py"), "x = 1\n");
    EXPECT_FALSE(left_behind(tmp));
  }

  TempDir ws;
  TempDir tmp;
  TempDir bin;
  const FakeLanguage lang({fake_tier(1, "check", write_checker(bin, tmp.path() / "runs"))}, {"py"});
  Vurori v = context_in(ws, tmp);
  v.baseline = BaselineStatus::to_take_again({{"a.py", kNoFile}});
  const BaselineStatus before = v.baseline;
  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_THROW(take_baseline_again(v, lang, &cancelled), Error);
  EXPECT_EQ(v.baseline, before);
  EXPECT_FALSE(left_behind(tmp));

  // Taken or lost, it is not taken again.
  v.baseline = BaselineStatus::lost("why");
  take_baseline_again(v, lang);
  EXPECT_EQ(v.baseline, BaselineStatus::lost("why"));
}

}  // namespace
}  // namespace vireton::tools
