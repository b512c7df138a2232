#include "vireton/tools/vurori/pytest_report.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"

namespace vireton::tools {

// Found by argument-dependent lookup, so beside the record.
const auto& json_binding(std::type_identity<PytestTally>) {
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct PytestTally", .array_form = false},
      vireton::json::member("selected", &PytestTally::selected),
      vireton::json::member("deselected", &PytestTally::deselected),
      vireton::json::member("ran", &PytestTally::ran),
      vireton::json::member("skipped", &PytestTally::skipped),
      vireton::json::member("xfailed", &PytestTally::xfailed),
      vireton::json::member("collect_only", &PytestTally::collect_only),
      vireton::json::member("setup_only", &PytestTally::setup_only));
  return kBinding;
}

namespace {

constexpr const char* kImportFolder = "plugin";
constexpr const char* kCacheFolder = "cache";
constexpr const char* kReportFile = "report.json";
// Far beyond the few numbers the plugin writes.
constexpr std::size_t kMaxReportBytes = 4096;

// Counts what the session selected and what ran, and writes that beside
// itself when the session ends. A run that never gets there (a usage
// error, --version) or never loads it leaves no report, which proves
// nothing ran.
constexpr std::string_view kPlugin = R"(import json
import os

import pytest

_tally = {"selected": 0, "deselected": 0, "skipped": 0, "xfailed": 0}
_ran = set()


def pytest_deselected(items):
    _tally["deselected"] += len(items)


def pytest_collection_finish(session):
    _tally["selected"] = len(session.items)


def pytest_runtest_logreport(report):
    if report.when == "call" and report.outcome in ("passed", "failed"):
        _ran.add(report.nodeid)
    elif report.skipped and report.when in ("setup", "call"):
        _tally["xfailed" if hasattr(report, "wasxfail") else "skipped"] += 1


@pytest.hookimpl(tryfirst=True)
def pytest_sessionfinish(session):
    config = session.config
    if hasattr(config, "workerinput"):
        return  # an xdist worker: its controller reports for the run
    tally = dict(_tally, ran=len(_ran))
    tally["collect_only"] = bool(config.getoption("collectonly", False))
    tally["setup_only"] = bool(
        config.getoption("setuponly", False) or config.getoption("setupplan", False)
    )
    path = os.path.join(os.path.dirname(os.path.abspath(__file__)), "report.json")
    with open(path, "w", encoding="utf-8") as f:
        json.dump(tally, f)
)";

std::string tests(std::uint64_t n) { return fmt::format("{} test{}", n, n == 1 ? "" : "s"); }

}  // namespace

std::optional<PytestTally> parse_pytest_report(std::string_view text) {
  try {
    return vireton::json::read<PytestTally>(vireton::json::parse(text));
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string describe_pytest_tally(const PytestTally& tally, std::optional<std::uint64_t> before) {
  std::string text =
      fmt::format("{} defined, {} ran", tests(tally.selected + tally.deselected), tally.ran);
  if (before) text += fmt::format(", fewer than the {} that ran before the change", *before);
  std::vector<std::string> why;
  if (tally.collect_only) {
    why.emplace_back("collection only");
  } else if (tally.setup_only) {
    why.emplace_back("setup only");
  } else {
    if (tally.deselected > 0) why.push_back(fmt::format("{} deselected", tally.deselected));
    if (tally.skipped > 0) why.push_back(fmt::format("{} skipped", tally.skipped));
    if (tally.xfailed > 0) why.push_back(fmt::format("{} xfailed", tally.xfailed));
  }
  if (!why.empty()) text += fmt::format(": {}", fmt::join(why, ", "));
  return text;
}

PytestRunFolder::PytestRunFolder(const EnvLookup& env) : folder_(env) {
  const std::string shown = import_folder().string();
  if (::mkdirat(folder_.fd(), kImportFolder, 0700) != 0) {
    throw os_error(errno, fmt::format("creating {}", shown));
  }
  const UniqueFd dir(::openat(folder_.fd(), kImportFolder,
                              O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!dir) throw os_error(errno, fmt::format("opening {}", shown));
  const std::string file = fmt::format("{}.py", kPytestReportPlugin);
  const std::string what = fmt::format("writing {}/{}", shown, file);
  const UniqueFd fd(::openat(dir.get(), file.c_str(),
                             O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw os_error(errno, what);
  write_all(fd.get(), kPlugin, what);
}

std::filesystem::path PytestRunFolder::import_folder() const {
  return folder_.path() / kImportFolder;
}

std::vector<std::string> PytestRunFolder::arguments() const {
  return {"-p", std::string(kPytestReportPlugin), "-o",
          fmt::format("cache_dir={}", (folder_.path() / kCacheFolder).string())};
}

PytestReport PytestRunFolder::read_report() const {
  const std::filesystem::path path = import_folder() / kReportFile;
  fs::ReadResult read;
  try {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) {
        return {std::nullopt,
                "pytest left no report of the tests it ran: its configuration ended the run "
                "before the tests did, or kept the verifier's report plugin from loading"};
      }
      throw os_error(errno, fmt::format("reading {}", path.string()));
    }
    read = fs::read_descriptor(fd.get(), kMaxReportBytes, fmt::format("reading {}", path.string()));
  } catch (const Error& e) {
    return {std::nullopt, fmt::format("pytest's report of the tests it ran cannot be read: {}",
                                      e.alternate())};
  }
  std::optional<PytestTally> tally =
      read.truncated ? std::nullopt : parse_pytest_report(read.content);
  if (!tally) return {std::nullopt, "pytest's report of the tests it ran cannot be read"};
  return {std::move(tally), {}};
}

}  // namespace vireton::tools
