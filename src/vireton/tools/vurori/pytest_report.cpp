#include "vireton/tools/vurori/pytest_report.h"

#include <errno.h>
#include <fcntl.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <set>
#include <type_traits>
#include <utility>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/tools/vurori/pytest_script.h"

namespace vireton::tools {
namespace {

// The report as the start-up code writes it.
struct ResultsFile {
  std::uint64_t selected = 0;
  std::uint64_t deselected = 0;
  std::uint64_t ran = 0;
  std::uint64_t skipped = 0;
  std::uint64_t xfailed = 0;
  bool collect_only = false;
  bool setup_only = false;
  std::map<std::string, std::string> tests;
  std::set<std::string> collection_errors;
  std::string stopped;
  std::int64_t exit = 0;
};

struct StandInFile {
  PytestStandIn stand_in;
};

// Found by argument-dependent lookup, so beside the records.
const auto& json_binding(std::type_identity<ResultsFile>) {
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct PytestResults", .array_form = false},
      vireton::json::member("selected", &ResultsFile::selected),
      vireton::json::member("deselected", &ResultsFile::deselected),
      vireton::json::member("ran", &ResultsFile::ran),
      vireton::json::member("skipped", &ResultsFile::skipped),
      vireton::json::member("xfailed", &ResultsFile::xfailed),
      vireton::json::member("collect_only", &ResultsFile::collect_only),
      vireton::json::member("setup_only", &ResultsFile::setup_only),
      vireton::json::member("tests", &ResultsFile::tests),
      vireton::json::member("collection_errors", &ResultsFile::collection_errors),
      vireton::json::member("stopped", &ResultsFile::stopped, vireton::json::Presence::defaulted),
      vireton::json::member("exit", &ResultsFile::exit));
  return kBinding;
}

}  // namespace

const auto& json_binding(std::type_identity<PytestStandIn>) {
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct PytestStandIn", .array_form = false},
      vireton::json::member("file", &PytestStandIn::file),
      vireton::json::member("module", &PytestStandIn::module));
  return kBinding;
}

namespace {

const auto& json_binding(std::type_identity<StandInFile>) {
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct PytestStandInReport",
                                .array_form = false},
      vireton::json::member("stand_in", &StandInFile::stand_in));
  return kBinding;
}

constexpr const char* kCacheFolder = "cache";
constexpr const char* kReportFile = "report.json";
// Every test's id and outcome: far beyond the largest suites' reports.
constexpr std::size_t kMaxReportBytes = std::size_t{64} << 20;

std::string tests(std::uint64_t n) { return fmt::format("{} test{}", n, n == 1 ? "" : "s"); }

std::optional<PytestResults> results_of(ResultsFile file) {
  PytestResults r;
  r.tally = PytestTally{.selected = file.selected,
                        .deselected = file.deselected,
                        .ran = file.ran,
                        .skipped = file.skipped,
                        .xfailed = file.xfailed,
                        .collect_only = file.collect_only,
                        .setup_only = file.setup_only};
  for (auto& [id, name] : file.tests) {
    const std::optional<TestOutcome> outcome = test_outcome_named(name);
    if (!outcome) return std::nullopt;
    r.outcomes.tests.emplace(id, *outcome);
  }
  if (file.exit < INT32_MIN || file.exit > INT32_MAX) return std::nullopt;
  r.outcomes.collection_errors = std::move(file.collection_errors);
  r.outcomes.stopped = std::move(file.stopped);
  r.outcomes.exit_status = static_cast<std::int32_t>(file.exit);
  return r;
}

}  // namespace

std::optional<PytestReport> parse_pytest_report(std::string_view text) {
  try {
    const vireton::json::Value value = vireton::json::parse(text);
    PytestReport report;
    if (value.find("stand_in") != nullptr) {
      report.stand_in = vireton::json::read<StandInFile>(value).stand_in;
      return report;
    }
    report.results = results_of(vireton::json::read<ResultsFile>(value));
    if (!report.results) return std::nullopt;
    return report;
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::string describe_pytest_tally(const PytestTally& tally) {
  std::string text =
      fmt::format("{} defined, {} ran", tests(tally.selected + tally.deselected), tally.ran);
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

PytestRunFolder::PytestRunFolder(const EnvLookup& env) : folder_(env) {}

std::vector<std::string> PytestRunFolder::arguments() const {
  return {"-o", fmt::format("cache_dir={}", (folder_.path() / kCacheFolder).string()),
          "--continue-on-collection-errors"};
}

std::vector<std::string> PytestRunFolder::command_line(std::vector<std::string> args) const {
  for (auto m = args.begin(); m != args.end() && std::next(m) != args.end(); ++m) {
    if (*m != "-m" || *std::next(m) != "pytest") continue;
    *m = "-c";
    *std::next(m) = std::string(pytest_report_script());
    args.insert(std::next(m, 2), folder_.path().string());
    break;
  }
  return args;
}

PytestReport PytestRunFolder::read_report() const {
  const std::filesystem::path path = folder_.path() / kReportFile;
  fs::ReadResult read;
  try {
    const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd) {
      if (errno == ENOENT) {
        return {std::nullopt, std::nullopt,
                "pytest left no report of the tests it ran: its configuration ended the run "
                "before the tests did, or kept the verifier's report plugin from loading"};
      }
      throw os_error(errno, fmt::format("reading {}", path.string()));
    }
    read = fs::read_descriptor(fd.get(), kMaxReportBytes, fmt::format("reading {}", path.string()));
  } catch (const Error& e) {
    return {std::nullopt, std::nullopt,
            fmt::format("pytest's report of the tests it ran cannot be read: {}", e.alternate())};
  }
  std::optional<PytestReport> report =
      read.truncated ? std::nullopt : parse_pytest_report(read.content);
  if (!report) {
    return {std::nullopt, std::nullopt, "pytest's report of the tests it ran cannot be read"};
  }
  return std::move(*report);
}

}  // namespace vireton::tools
