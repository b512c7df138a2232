// The pytest tier's own report of what ran, driven by a stand-in pytest so
// that every judgement can be set up exactly.

#include <filesystem>
#include <map>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/pytest_report.h"
#include "vireton/tools/vurori/verifier.h"
#include "vurori_support.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using testing::FakeLanguage;
using testing::fake_tier;
using testing::labels;
using testing::vurori_for;
using testing::write_script;
using vireton::testing::TempDir;

std::string report_json(std::uint64_t selected, std::uint64_t deselected, std::uint64_t ran,
                        std::uint64_t skipped = 0, std::uint64_t xfailed = 0,
                        bool collect_only = false, bool setup_only = false) {
  return "{\"selected\": " + std::to_string(selected) + ", \"deselected\": " +
         std::to_string(deselected) + ", \"ran\": " + std::to_string(ran) + ", \"skipped\": " +
         std::to_string(skipped) + ", \"xfailed\": " + std::to_string(xfailed) +
         ", \"collect_only\": " + (collect_only ? "true" : "false") +
         ", \"setup_only\": " + (setup_only ? "true" : "false") + "}";
}

TEST(PytestReport, TalliesAreReadStrictlyAndDescribedByWhatKeptTestsFromRunning) {
  EXPECT_EQ(parse_pytest_report(report_json(3, 1, 2, 1, 0)),
            (PytestTally{.selected = 3, .deselected = 1, .ran = 2, .skipped = 1}));
  for (const char* bad : {"", "{}", "[]", "not json", R"({"selected": -1, "deselected": 0,
        "ran": 0, "skipped": 0, "xfailed": 0, "collect_only": false, "setup_only": false})",
                          R"({"selected": 1, "deselected": 0, "ran": 0, "skipped": 0,
        "xfailed": 0, "collect_only": "no", "setup_only": false})"}) {
    EXPECT_EQ(parse_pytest_report(bad), std::nullopt) << bad;
  }

  struct Case {
    PytestTally tally;
    std::optional<std::uint64_t> before;
    std::string text;
  };
  const std::vector<Case> cases = {
      {{.selected = 2, .collect_only = true},
       std::nullopt,
       "2 tests defined, 0 ran: collection only"},
      {{.selected = 1, .skipped = 1, .setup_only = true}, std::nullopt,
       "1 test defined, 0 ran: setup only"},
      {{.selected = 3, .ran = 1, .skipped = 1, .xfailed = 1}, std::nullopt,
       "3 tests defined, 1 ran: 1 skipped, 1 xfailed"},
      {{.selected = 1, .deselected = 1, .ran = 1}, 2,
       "2 tests defined, 1 ran, fewer than the 2 that ran before the change: 1 deselected"},
      {{.selected = 4, .ran = 0}, std::nullopt, "4 tests defined, 0 ran"},
      {{}, std::nullopt, "0 tests defined, 0 ran"},
  };
  for (const Case& c : cases) EXPECT_EQ(describe_pytest_tally(c.tally, c.before), c.text);
}

// A stand-in for `python -m pytest ARGS`: logs its arguments, where its
// plugin is found and whether its cache folder was there already; leaves
// something in that cache; writes the report ($4, unless empty) where the
// plugin would; prints a line and exits with $3.
constexpr std::string_view kStandIn = R"(log=$(dirname "$0")/runs.log
cache=
for a in "$@"; do case "$a" in cache_dir=*) cache=${a#cache_dir=} ;; esac; done
echo "args: $*" >> "$log"
echo "import: $PYTHONPATH" >> "$log"
[ -f "$PYTHONPATH/vireton_pytest_report.py" ] && echo "plugin there" >> "$log"
[ -e "$cache" ] && echo "cache there" >> "$log"
mkdir -p "$cache/v/cache" && echo '{"t::a": true}' > "$cache/v/cache/lastfailed"
[ -n "$4" ] && printf '%s' "$4" > "$PYTHONPATH/report.json"
echo "pytest says"
printf '%s' "$5" >&2
exit "$3"
)";

struct StandIn {
  TempDir bin;
  std::string program = write_script(bin, "python", kStandIn).string();

  repo::LadderTier tier(int code, const std::string& report, const std::string& err = "") const {
    repo::LadderTier t = fake_tier(3, "pytest", program, {"-m", "pytest", std::to_string(code),
                                                          report, err});
    t.python_isolated = false;
    t.required = true;
    return t;
  }
  std::string runs() const { return bin.read("runs.log"); }
};

TEST(PytestTier, EachRunGetsAFreshFolderOfItsOwnForItsPluginCacheAndReport) {
  TempDir ws;
  const StandIn py;
  const Vurori v = vurori_for(ws.path());
  const repo::LadderTier tier = py.tier(0, report_json(1, 0, 1));
  EXPECT_TRUE(judge_verifier_run(v, tier, {}).passed);
  EXPECT_TRUE(judge_verifier_run(v, tier, {}).passed);

  // Two runs: each loaded the plugin from its own folder and pointed the
  // cache there; neither found a cache, though each left one.
  std::vector<std::string> imports;
  std::istringstream log(py.runs());
  std::vector<std::string> lines;
  for (std::string line; std::getline(log, line);) lines.push_back(line);
  ASSERT_EQ(lines.size(), 6u) << py.runs();
  for (std::size_t run = 0; run < 2; ++run) {
    const std::string import = lines[run * 3 + 1].substr(std::string("import: ").size());
    const stdfs::path folder = stdfs::path(import).parent_path();
    EXPECT_EQ(lines[run * 3], "args: -m pytest 0 " + report_json(1, 0, 1) +
                                  "  -p vireton_pytest_report -o cache_dir=" +
                                  (folder / "cache").string());
    EXPECT_EQ(lines[run * 3 + 2], "plugin there");
    EXPECT_FALSE(stdfs::exists(folder)) << "left behind: " << folder;
    EXPECT_TRUE(stdfs::path(import).lexically_relative(ws.path()).string().starts_with(".."))
        << "not outside the workspace: " << import;
    imports.push_back(import);
  }
  EXPECT_NE(imports[0], imports[1]);
  EXPECT_TRUE(stdfs::is_empty(ws.path()));
}

// What the report says, against the exit status and the baseline.
TEST(PytestTier, PassesOnlyWhenTestsRanAndNoFewerThanBeforeTheChange) {
  TempDir ws;
  const StandIn py;
  const std::string said = "pytest says\n";
  const std::string usage = "ERROR: usage: x\n__main__.py: error: unrecognized arguments: --ff\n";
  struct Before {
    bool passed;
    std::optional<std::uint64_t> ran;
  };
  struct Case {
    int code;
    std::string report;
    std::optional<Before> before;
    bool passed;
    bool preexisting;
    std::string detail;
  };
  const std::vector<Case> cases = {
      {0, report_json(2, 0, 2), std::nullopt, true, false, said},
      {0, report_json(2, 0, 3), Before{true, 2}, true, false, said},
      // The project's own selection, in place before the change.
      {0, report_json(1, 1, 1), Before{false, 1}, true, false, said},
      {0, report_json(2, 0, 0, 0, 0, true), std::nullopt, false, false,
       "UNVERIFIABLE: 2 tests defined, 0 ran: collection only\n\n" + said},
      {0, report_json(1, 0, 0, 1), Before{true, 1}, false, false,
       "UNVERIFIABLE: 1 test defined, 0 ran: 1 skipped\n\n" + said},
      {0, "", std::nullopt, false, false,
       "UNVERIFIABLE: pytest left no report of the tests it ran: its configuration ended the run "
       "before the tests did, or kept the verifier's report plugin from loading\n\n" + said},
      {0, "{\"ran\": 2", std::nullopt, false, false,
       "UNVERIFIABLE: pytest's report of the tests it ran cannot be read\n\n" + said},
      {0, report_json(1, 1, 1), Before{true, 2}, false, false,
       "2 tests defined, 1 ran, fewer than the 2 that ran before the change: 1 deselected\n\n" +
           said},
      // Failing as before, but on fewer tests: not the same failure.
      {1, report_json(1, 1, 1), Before{false, 2}, false, false,
       "2 tests defined, 1 ran, fewer than the 2 that ran before the change: 1 deselected\n\n" +
           said},
      {1, report_json(2, 0, 2), Before{false, 2}, false, true,
       "already failing before this change; not attributed to the agent\n\n" + said},
      {1, "", Before{false, 2}, false, true,
       "already failing before this change; not attributed to the agent\n\n" + said},
      {1, report_json(2, 0, 2), std::nullopt, false, false, said},
      // Could not run at all: never failing from before.
      {4, "", Before{false, std::nullopt}, false, false,
       "UNVERIFIABLE: `pytest` could not run its checks (exit 4): __main__.py: error: "
       "unrecognized arguments: --ff\n\n" + said + "\n" + usage},
      {4, "", Before{false, 2}, false, false,
       "UNVERIFIABLE: `pytest` could not run its checks (exit 4): __main__.py: error: "
       "unrecognized arguments: --ff\n\n" + said + "\n" + usage},
  };
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    Vurori v = vurori_for(ws.path());
    if (c.before) {
      v.baseline.emplace();
      v.baseline->tier_passed[3] = c.before->passed;
      if (c.before->ran) v.baseline->tests_ran[3] = *c.before->ran;
      v.baseline->tests_ran[2] = 100;  // another tier's count plays no part
    }
    const VerdictTier got =
        judge_verifier_run(v, py.tier(c.code, c.report, c.code == 4 ? usage : ""), {});
    EXPECT_EQ(got.passed, c.passed) << "case " << i;
    EXPECT_EQ(got.preexisting, c.preexisting) << "case " << i;
    EXPECT_FALSE(got.skipped) << "case " << i;
    EXPECT_EQ(got.detail, c.detail) << "case " << i;
  }
}

// The baseline counts what ran, and keeps no record of a run that could
// not check anything: the same usage error later is unverifiable, never a
// failure from before.
TEST(PytestTier, TheBaselineCountsWhatRanAndRecordsNoRunThatCouldNotCheck) {
  TempDir ws;
  const StandIn py;
  repo::LadderTier counted = py.tier(0, report_json(3, 1, 3));
  counted.tier = 1;
  counted.label = "counted";
  repo::LadderTier broken = py.tier(4, "", "__main__.py: error: unrecognized arguments: --x\n");
  broken.tier = 2;
  broken.label = "broken";
  const FakeLanguage lang({counted, broken}, {"py"});
  Vurori v = vurori_for(ws.path());
  capture_baseline(v, lang);
  ASSERT_TRUE(v.baseline.has_value());
  EXPECT_EQ(v.baseline->tier_passed, (std::map<std::uint8_t, bool>{{1, true}}));
  EXPECT_EQ(v.baseline->tests_ran, (std::map<std::uint8_t, std::uint64_t>{{1, 3}}));

  const VerificationReport r = run_verification_ladder(v, lang, {});
  ASSERT_EQ(labels(r), (std::vector<std::string>{"syntax", "counted", "broken"}));
  EXPECT_FALSE(r.passed);
  EXPECT_FALSE(r.tiers[2].preexisting);
  EXPECT_TRUE(r.tiers[2].detail.starts_with(
      "UNVERIFIABLE: `broken` could not run its checks (exit 4): __main__.py: error: "
      "unrecognized arguments: --x\n\n"))
      << r.tiers[2].detail;
}

}  // namespace
}  // namespace vireton::tools
