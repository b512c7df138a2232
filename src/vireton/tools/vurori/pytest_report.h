#pragma once
// What a verifier's pytest run ran, as a plugin of the verifier's own
// reports it: pytest's exit status alone says nothing about that, since a
// configuration can have it exit with 0 having run no test at all (--co) or
// only some (--deselect, -m).
//
// Each run gets a fresh folder of its own, outside the workspace, holding
// the plugin, its report and pytest's cache: the options of pytest's cache
// plugin (--lf, --ff, --nf, --sw) then mean what they mean on a fresh
// clone, nothing an earlier run cached is read back, and nothing is left in
// the workspace.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/tools/sandbox/python_caches.h"

namespace vireton::tools {

// The name the plugin is loaded by ("-p").
inline constexpr std::string_view kPytestReportPlugin = "vireton_pytest_report";

// The tests of one run, as the plugin counted them.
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

// What a run's report says, or why there is none to go by.
struct PytestReport {
  std::optional<PytestTally> tally;
  std::string missing;  // set when there is no tally

  bool operator==(const PytestReport&) const = default;
};

// The plugin's report text; nothing when it is not one.
std::optional<PytestTally> parse_pytest_report(std::string_view text);

// "{n} test(s) defined, {m} ran", with ", fewer than the {} that ran before
// the change" when `before` is given, and then what kept the others from
// running (": collection only", ": 1 deselected, 2 skipped").
std::string describe_pytest_tally(const PytestTally& tally,
                                  std::optional<std::uint64_t> before = std::nullopt);

// The private folder of one pytest run: made, with the plugin written in
// it, in this program's temporary folder (as `env` gives it), and removed
// with everything in it when destroyed.
class PytestRunFolder {
 public:
  // Throws when the folder or the plugin cannot be made.
  explicit PytestRunFolder(const EnvLookup& env);

  // The whole folder, which the run must be able to write to.
  const std::filesystem::path& path() const { return folder_.path(); }
  // The folder to put on PYTHONPATH, holding the plugin alone.
  std::filesystem::path import_folder() const;
  // pytest's arguments that load the plugin and point the cache here.
  std::vector<std::string> arguments() const;
  // After the run: what the report says, or why there is none.
  PytestReport read_report() const;

 private:
  PythonCacheFolder folder_;
};

}  // namespace vireton::tools
