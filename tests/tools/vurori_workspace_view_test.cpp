#include "vireton/tools/vurori/workspace_view.h"

#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/base/cancel.h"
#include "vireton/base/hash.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::fake_tier;
using testing::FakeLanguage;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::failure;
using vireton::testing::TempDir;

constexpr std::string_view kCacheTag =
    "Signature: 8a477f597d28d172789f06886806bc55\n# a cache\n";

OriginalFile was(std::string_view text) {
  return OriginalFile{.existed = true, .sha256 = sha256_hex(text), .text = std::string(text)};
}
const OriginalFile kNoFile{.existed = false, .sha256 = {}, .text = {}};

// A workspace with a file of every kind the digest tells apart or passes
// over.
void write_workspace(const TempDir& ws) {
  ws.write("a.py", "x = 1\n");
  ws.write("sub/b.py", "y = 2\n");
  ws.write(".coveragerc", "[run]\n");
  ws.write(".ignore", "ignored.txt\n");
  ws.write("ignored.txt", "scratch\n");
  ws.write(".vireton/missions/m/journal.jsonl", "{}\n");
  ws.write(".git/HEAD", "ref: refs/heads/main\n");
  ws.write("cache/CACHEDIR.TAG", kCacheTag);
  ws.write("cache/entry", "1\n");
  stdfs::create_symlink("a.py", ws.path() / "link");
}

// Whether anything but what a mission undoes differs is told by content,
// with the workspace's ignore rules, hidden files counted and the state
// folder, version control and caches left out.
TEST(WorkspaceDigest, DiffersExactlyWhereTheFilesABaselineJudgesDiffer) {
  const struct {
    const char* what;
    std::function<void(const TempDir&)> change;
    OriginalFiles undone;
    bool same;
  } cases[] = {
      {"nothing", [](const TempDir&) {}, {}, true},
      {"a file", [](const TempDir& ws) { ws.write("a.py", "x = 2\n"); }, {}, false},
      {"a hidden file", [](const TempDir& ws) { ws.write(".coveragerc", "[report]\n"); }, {},
       false},
      {"a new file", [](const TempDir& ws) { ws.write("sub/c.py", ""); }, {}, false},
      {"a removed file", [](const TempDir& ws) { stdfs::remove(ws.path() / "sub/b.py"); }, {},
       false},
      {"a link's target",
       [](const TempDir& ws) {
         stdfs::remove(ws.path() / "link");
         stdfs::create_symlink("sub/b.py", ws.path() / "link");
       },
       {},
       false},
      {"an ignored file", [](const TempDir& ws) { ws.write("ignored.txt", "other\n"); }, {}, true},
      {"the state folder",
       [](const TempDir& ws) { ws.write(".vireton/missions/m/journal.jsonl", "{}\n{}\n"); },
       {},
       true},
      {"version control", [](const TempDir& ws) { ws.write(".git/HEAD", "abc\n"); }, {}, true},
      {"a hidden folder", [](const TempDir& ws) { ws.write(".venv/lib/site.py", ""); }, {}, true},
      {"a cache", [](const TempDir& ws) { ws.write("cache/entry", "2\n"); }, {}, true},
      {"a folder that only says it is a cache",
       [](const TempDir& ws) {
         ws.write("cache/CACHEDIR.TAG", "a cache\n");
         ws.write("cache/entry", "2\n");
       },
       {},
       false},
      {"the mission's own change", [](const TempDir& ws) { ws.write("a.py", "x = 2\n"); },
       {{"a.py", was("x = 1\n")}},
       true},
      {"a file the mission made", [](const TempDir& ws) { ws.write("made.py", "z = 3\n"); },
       {{"made.py", kNoFile}},
       true},
      {"a file the mission removed", [](const TempDir& ws) { stdfs::remove(ws.path() / "a.py"); },
       {{"a.py", was("x = 1\n")}},
       true},
      {"the mission's change beside another",
       [](const TempDir& ws) {
         ws.write("a.py", "x = 2\n");
         ws.write("sub/b.py", "y = 3\n");
       },
       {{"a.py", was("x = 1\n")}},
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir ws;
    write_workspace(ws);
    const std::optional<std::string> then = workspace_digest(ws.path(), no_env());
    ASSERT_TRUE(then);
    EXPECT_EQ(then->size(), 64U);
    c.change(ws);
    const std::optional<std::string> now = workspace_digest(ws.path(), no_env(), c.undone);
    EXPECT_EQ(now == then, c.same);
  }

  // A file the mission changed whose text before it nobody could read
  // leaves nothing to compare.
  TempDir ws;
  write_workspace(ws);
  EXPECT_EQ(workspace_digest(ws.path(), no_env(),
                             {{"a.py", OriginalFile{.existed = true, .sha256 = {}, .text = {}}}}),
            std::nullopt);
}

// A stand-in checker: a diagnostic for each top-level Python file holding
// "bad", naming the folder it ran in, and one for anything it sees that a
// copy should not hold; it writes through the links it finds.
std::string write_checker(const TempDir& bin) {
  return write_script(bin, "check",
                      "here=$(pwd -P)\nstatus=0\nfor f in *.py; do\n  [ -e \"$f\" ] || continue\n"
                      "  while IFS= read -r line || [ -n \"$line\" ]; do\n"
                      "    case \"$line\" in *bad*) echo \"$f:1:1: bad in $here/$f\"; status=1;; "
                      "esac\n  done < \"$f\"\ndone\n"
                      "for seen in .vireton cache; do\n"
                      "  [ -e \"$seen\" ] && { echo \"$seen:1:1: seen\"; status=1; }\ndone\n"
                      "for link in into out; do [ -L \"$link\" ] && echo seen >> \"$link\"; done\n"
                      "exit $status\n")
      .string();
}

// The baseline is taken again on a copy of the workspace as it is, with
// the mission's own changes put back as they were: the workspace is never
// touched, and what the copy's folder shows reads as the workspace's.
TEST(CaptureBaselineUndone, TakesTheBaselineOnACopyWithTheMissionsChangesUndone) {
  TempDir ws;
  ws.write("a.py", "fixed = True\n");       // the mission's change of "bad"
  ws.write("made.py", "bad = True\n");      // a file the mission made
  ws.write("other.py", "bad = 'old'\n");    // landed outside the mission
  ws.write("test_a.py", "def test_a():\n    pass\n");  // the mission dropped test_b
  ws.write(".vireton/x.py", "bad\n");
  ws.write("cache/CACHEDIR.TAG", kCacheTag);
  ws.write("cache/c.py", "bad\n");
  // Links that lead into the workspace by its absolute path, and out of it.
  TempDir elsewhere;
  elsewhere.write("note.txt", "");
  stdfs::create_symlink(ws.path() / "other.py", ws.path() / "into");
  stdfs::create_symlink(stdfs::relative(elsewhere.path() / "note.txt", ws.path()),
                        ws.path() / "out");
  TempDir scratch;
  TempDir bin;
  const FakeLanguage lang({fake_tier(1, "check", write_checker(bin))}, {"py"});
  Vurori v = vurori_for(ws.path(), /*census_enabled=*/true);
  const std::string tmp = scratch.path().string();
  v.env = [tmp](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return tmp;
    return std::nullopt;
  };
  v.baseline_lost = true;

  capture_baseline_undone(
      v, lang,
      {{"a.py", was("bad = 'before'\n")},
       {"made.py", kNoFile},
       {"test_a.py", was("def test_a():\n    pass\n\ndef test_b():\n    pass\n")}});

  ASSERT_TRUE(v.baseline);
  EXPECT_EQ(v.baseline->tier_endings,
            (std::map<std::uint8_t, TierEnding>{{1, {RunEnd::exited, 1, ""}}}));
  EXPECT_EQ(v.baseline->tier_diagnostics,
            (std::map<std::uint8_t, DiagnosticCounts>{
                {1, {{{"a.py", "bad in <workspace>/a.py"}, 1},
                     {{"other.py", "bad in <workspace>/other.py"}, 1}}}}));
  EXPECT_EQ(v.census, (TestCensus{{"test_a.py", 2}}));
  EXPECT_TRUE(v.baseline_taken);
  EXPECT_FALSE(v.baseline_lost);
  EXPECT_EQ(v.root, ws.path());

  EXPECT_EQ(ws.read("a.py"), "fixed = True\n");
  EXPECT_EQ(ws.read("made.py"), "bad = True\n");
  EXPECT_EQ(ws.read("test_a.py"), "def test_a():\n    pass\n");
  EXPECT_EQ(ws.read("other.py"), "bad = 'old'\n");
  EXPECT_EQ(elsewhere.read("note.txt"), "seen\n");
  // The copy is gone; the verifiers' caches stay with the context.
  for (const auto& entry : stdfs::directory_iterator(scratch.path())) {
    EXPECT_FALSE(entry.path().filename().string().starts_with("vireton-baseline-")) << entry.path();
  }
}

// Where the copy cannot be made as the workspace was, nothing is taken and
// the context is as it was.
TEST(CaptureBaselineUndone, SaysWhyItCannotAndChangesNothing) {
  TempDir ws;
  ws.write("a.py", "x = 1\n");
  TempDir bin;
  const FakeLanguage lang({fake_tier(1, "check", write_checker(bin))}, {"py"});
  const Vurori before = vurori_for(ws.path(), true);

  Vurori v = before;
  EXPECT_EQ(failure([&] {
              capture_baseline_undone(
                  v, lang, {{"a.py", OriginalFile{.existed = true, .sha256 = "ab", .text = {}}}});
            }),
            "the text of a.py before the mission was not kept");
  EXPECT_EQ(v.baseline, before.baseline);
  EXPECT_FALSE(v.baseline_taken);

  CancelToken cancelled;
  cancelled.cancel();
  EXPECT_EQ(failure([&] { capture_baseline_undone(v, lang, {}, &cancelled); }),
            "making a scratch copy of the workspace: the run was cancelled");
  EXPECT_FALSE(v.baseline);
  EXPECT_FALSE(v.baseline_taken);

  EXPECT_EQ(failure([&] { capture_baseline_undone(v, lang, {{"../a.py", kNoFile}}); }),
            "making a scratch copy of the workspace: ../a.py is no path in the workspace");
  EXPECT_FALSE(v.baseline);
}

}  // namespace
}  // namespace vireton::tools
