#pragma once
// What a verifier's pytest run did, test by test, as its own start-up code
// (pytest_report.py) reports it: pytest's exit status says nothing about
// that, since a configuration can have it exit with 0 having run no test at
// all (--co) or only some (--deselect, -m), or with failing tests (a hook
// that sets the exit status).
//
// The run is `python -m pytest` in the workspace, except that pytest and
// pluggy are imported before the workspace is on the path, so that no file
// there can stand in for them, and the report plugin is handed to pytest as
// a module object rather than imported by name.
//
// Each run gets a fresh folder of its own, outside the workspace, holding
// its report and pytest's cache: the options of pytest's cache plugin
// (--lf, --ff, --nf, --sw) then mean what they mean on a fresh clone,
// nothing an earlier run cached is read back, and nothing is left in the
// workspace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/fs.h"
#include "vireton/tools/sandbox/python_caches.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {

// The tests of one run, counted.
struct PytestTally {
  std::uint64_t selected = 0;    // collected and not deselected
  std::uint64_t deselected = 0;  // by -m, -k, --deselect and the like
  // Tests whose own code ran and passed or failed; skipped and xfailed ones
  // verified nothing.
  std::uint64_t ran = 0;
  std::uint64_t skipped = 0;
  std::uint64_t xfailed = 0;
  bool collect_only = false;  // --co
  bool setup_only = false;    // --setup-only, --setup-plan

  bool operator==(const PytestTally&) const = default;
};

// What one run reported: its counts and each test's outcome.
struct PytestResults {
  PytestTally tally;
  TestOutcomes outcomes;

  bool operator==(const PytestResults&) const = default;
};

// A workspace file that `python -m pytest` would have imported in place of
// one of pytest's modules, pluggy or the report plugin.
struct PytestStandIn {
  std::string file;    // relative to the workspace root
  std::string module;  // what it would have been imported as

  bool operator==(const PytestStandIn&) const = default;
};

// What a run's report says: its results, or the stand-in that kept it from
// running; with neither, why there is nothing to go by.
struct PytestReport {
  std::optional<PytestResults> results;
  std::optional<PytestStandIn> stand_in;
  std::string missing;

  bool operator==(const PytestReport&) const = default;
};

// The report file's text; nothing when it is not one.
std::optional<PytestReport> parse_pytest_report(std::string_view text);

// What a run that died before its report (a crash, a kill) wrote of its
// tests as they ran, one record a line, a last line cut off in its
// writing passed over: the tests it collected, and each test's start,
// outcome and end. Its results: the tests that ended, the run crashed in
// the test it died in ("pytest" when it died in none), the tests started
// without an outcome unfinished, and those it collected declared by the
// crashed run, with `exit_status`. Nothing when it died before it had
// collected its tests, or the text is not such a journal.
std::optional<PytestResults> parse_pytest_journal(std::string_view text, std::int32_t exit_status);

// "{n} test(s) defined, {m} ran", then what kept the others from running
// (": collection only", ": 1 deselected, 2 skipped").
std::string describe_pytest_tally(const PytestTally& tally);

// The private folder of one pytest run: made in this program's temporary
// folder (as `env` gives it), and removed with everything in it when
// destroyed.
class PytestRunFolder {
 public:
  // Throws when the folder cannot be made.
  explicit PytestRunFolder(const EnvLookup& env);

  // The whole folder, which the run must be able to write to.
  const std::filesystem::path& path() const { return folder_.path(); }
  // pytest's own arguments for the run: its cache here, and collection
  // errors that leave the other files' tests running, so that each test is
  // judged on its own.
  std::vector<std::string> arguments() const;
  // The arguments of `python ... -m pytest ARGS` (the first "-m pytest"
  // pair) as those of the run through the start-up code.
  std::vector<std::string> command_line(std::vector<std::string> args) const;
  // After the run: what the report says, or, for a run that died before
  // it with `exit_status`, its journal; or why there is neither.
  PytestReport read_report(std::int32_t exit_status) const;

 private:
  // A file the run wrote in the folder, read within a report's bound;
  // nothing when it wrote none. Throws when it cannot be read.
  std::optional<fs::ReadResult> read_file_of_run(const char* name) const;

  PythonCacheFolder folder_;
};

}  // namespace vireton::tools
