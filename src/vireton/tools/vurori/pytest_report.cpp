/*
 * Turns what a pytest run left in its private folder into a PytestReport. PytestRunFolder first
 * rewrites the command line so that Python runs the start-up script with the folder's path, and
 * after the run read_report looks for the report and, when there is none, for the journal. Both
 * are JSON, read through the json_binding overloads into private records whose outcome names and
 * numbers are checked before they reach the public types. Text that does not parse comes back as
 * nothing, which read_report turns into a sentence in `missing`.
 */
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
#include "vireton/base/lines.h"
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
  // Outcomes are still names here; results_of turns them into TestOutcome and refuses the whole
  // report over one it does not know.
  std::map<std::string, std::string> tests;
  std::set<std::string> collection_errors;
  std::string stopped;
  // Wider than the 32 bits it ends up in, so that results_of can refuse a number out of range
  // instead of cutting it down.
  std::int64_t exit = 0;
};

struct StandInFile {
  // The object sits one level down, under the key "stand_in", and that key is how
  // parse_pytest_report tells this form from the results.
  PytestStandIn stand_in;
};

// One record of the journal, as the start-up code writes it: the tests
// collected (with what was deselected and did not collect), or a test's
// start, outcome or end.
struct JournalRecord {
  // Which fields are set tells the kind of record. parse_pytest_journal tries them in a fixed
  // order, `selected` first, so a record carrying several kinds counts as the first that matches.
  std::optional<std::vector<std::string>> selected;
  std::optional<std::uint64_t> deselected;
  std::optional<std::set<std::string>> collection_errors;
  std::optional<std::string> start;
  std::optional<std::string> test;
  std::optional<std::string> outcome;
  std::optional<std::string> finish;
};

// Found by argument-dependent lookup, so beside the records.
const auto& json_binding(std::type_identity<ResultsFile>) {
  // Static, so that the reference handed back outlives the call.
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

const auto& json_binding(std::type_identity<JournalRecord>) {
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct PytestJournalRecord", .array_form = false},
      vireton::json::member("selected", &JournalRecord::selected),
      vireton::json::member("deselected", &JournalRecord::deselected),
      vireton::json::member("collection_errors", &JournalRecord::collection_errors),
      vireton::json::member("start", &JournalRecord::start),
      vireton::json::member("test", &JournalRecord::test),
      vireton::json::member("outcome", &JournalRecord::outcome),
      vireton::json::member("finish", &JournalRecord::finish));
  return kBinding;
}

}  // namespace

// Outside the unnamed namespace because PytestStandIn is declared in vireton::tools:
// argument-dependent lookup searches that namespace and would not see an overload hidden in the
// unnamed one. Reading a StandInFile needs it for the inner object.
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

// The report and journal names must match what the start-up code writes in the folder; the cache
// name is free, as arguments() passes it to pytest.
constexpr const char* kCacheFolder = "cache";
constexpr const char* kReportFile = "report.json";
constexpr const char* kJournalFile = "journal.jsonl";
// Every test's id and outcome: far beyond the largest suites' reports.
constexpr std::size_t kMaxReportBytes = std::size_t{64} << 20;

std::string tests(std::uint64_t n) { return fmt::format("{} test{}", n, n == 1 ? "" : "s"); }

// Takes the counts as reported, without recounting them from the outcomes. One unknown outcome
// name or an exit status outside 32 bits makes the whole result nothing.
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
  // Checked before the cast below, which would otherwise turn 2147483648 into a negative status.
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

// Replays the records in order, then derives what the run never got to write. For the journal
// "selected a, b; start a; a passed; finish a; start b" it gives a as passed, b as both unfinished
// and crashed, 2 selected and 1 ran.
std::optional<PytestResults> parse_pytest_journal(std::string_view text, std::int32_t exit_status) {
  std::vector<std::string_view> lines = split_lines_dropping_ends(text);
  // The record it was writing when it died.
  if (!text.ends_with('\n') && !lines.empty()) lines.pop_back();
  PytestResults r;
  TestOutcomes& run = r.outcomes;
  std::optional<std::vector<std::string>> selected;
  std::set<std::string> started;
  std::string last_started;
  // True from the outset, so that a death between collection and the first start is laid on
  // "pytest" and not on an empty test name.
  bool last_finished = true;
  try {
    for (const std::string_view line : lines) {
      JournalRecord record = vireton::json::read<JournalRecord>(vireton::json::parse(line));
      if (record.selected) {
        selected = std::move(record.selected);
        r.tally.deselected = record.deselected.value_or(0);
        if (record.collection_errors) run.collection_errors = std::move(*record.collection_errors);
      } else if (!selected) {
        return std::nullopt;  // no test runs before its tests are collected
      } else if (record.start) {
        // Copied into the set before the next line moves the string away.
        started.insert(*record.start);
        last_started = std::move(*record.start);
        last_finished = false;
      } else if (record.test && record.outcome) {
        const std::optional<TestOutcome> outcome = test_outcome_named(*record.outcome);
        if (!outcome) return std::nullopt;
        // A later outcome for the same test replaces the earlier one: passed and then error leaves
        // error.
        run.tests.insert_or_assign(std::move(*record.test), *outcome);
      } else if (record.finish) {
        // Only the end of the test started last closes it; an end naming another test leaves it
        // open.
        last_finished = last_finished || *record.finish == last_started;
      } else {
        return std::nullopt;
      }
    }
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!selected) return std::nullopt;
  for (const std::string& id : started) {
    // A test that wrote its outcome but died before its end is not unfinished, though it is still
    // the crashed one below.
    if (!run.tests.contains(id)) run.unfinished.insert(id);
  }
  const std::string crashed = last_finished ? "pytest" : last_started;
  run.crashed.insert(crashed);
  r.tally.selected = selected->size();
  for (const auto& [id, outcome] : run.tests) {
    if (outcome == TestOutcome::skipped) ++r.tally.skipped;
    if (outcome == TestOutcome::xfailed) ++r.tally.xfailed;
    // An error is left out of `ran` as well, so selected can exceed ran, skipped and xfailed
    // together even before counting unfinished tests.
    if (outcome != TestOutcome::skipped && outcome != TestOutcome::xfailed &&
        outcome != TestOutcome::error) {
      ++r.tally.ran;
    }
  }
  // Keyed by the same name as `crashed`. Because this fills `declared`, capture_baseline keeps
  // these collected names and does not look for declared tests in the workspace files.
  run.declared[crashed] = std::set<std::string>(selected->begin(), selected->end());
  run.exit_status = exit_status;
  return r;
}

// With 3 selected, 1 deselected, 1 ran and 2 skipped this gives "4 tests defined, 1 ran: 1
// deselected, 2 skipped".
std::string describe_pytest_tally(const PytestTally& tally) {
  std::string text =
      fmt::format("{} defined, {} ran", tests(tally.selected + tally.deselected), tally.ran);
  std::vector<std::string> why;
  // Either mode explains on its own why tests did not run, so the counts are left out; collection
  // only wins when both are set.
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

std::optional<fs::ReadResult> PytestRunFolder::read_file_of_run(const char* name) const {
  const std::filesystem::path path = folder_.path() / name;
  // O_NOFOLLOW makes a symbolic link in the file's place fail to open, and O_NONBLOCK keeps a
  // named pipe there from blocking until someone writes to it.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    // Only a file that does not exist counts as not written; other failures throw, so that
    // read_report can tell "left no report" from "cannot be read".
    if (errno == ENOENT) return std::nullopt;
    throw os_error(errno, fmt::format("reading {}", path.string()));
  }
  return fs::read_descriptor(fd.get(), kMaxReportBytes, fmt::format("reading {}", path.string()));
}

std::vector<std::string> PytestRunFolder::arguments() const {
  return {"-o", fmt::format("cache_dir={}", (folder_.path() / kCacheFolder).string()),
          "--continue-on-collection-errors"};
}

// {"python", "-m", "pytest", "-q"} becomes {"python", "-c", script, folder, "-q"}: Python hands
// what follows the script to it as arguments, the folder first. Without such a pair the arguments
// come back unchanged.
std::vector<std::string> PytestRunFolder::command_line(std::vector<std::string> args) const {
  for (auto m = args.begin(); m != args.end() && std::next(m) != args.end(); ++m) {
    if (*m != "-m" || *std::next(m) != "pytest") continue;
    *m = "-c";
    *std::next(m) = std::string(pytest_report_script());
    // The insertion may invalidate `m` and the loop's end, so the loop must stop right after it.
    args.insert(std::next(m, 2), folder_.path().string());
    break;
  }
  return args;
}

PytestReport PytestRunFolder::read_report(std::int32_t exit_status) const {
  std::optional<fs::ReadResult> read;
  try {
    read = read_file_of_run(kReportFile);
    if (!read) {
      // It died before its report: what its journal kept of its tests.
      const std::optional<fs::ReadResult> journal = read_file_of_run(kJournalFile);
      std::optional<PytestResults> results;
      // A journal cut at the size bound would lack its latest records and blame the wrong test, so
      // it counts as none.
      if (journal && !journal->truncated) {
        results = parse_pytest_journal(journal->content, exit_status);
      }
      if (results) return {std::move(results), std::nullopt, {}};
      return {std::nullopt, std::nullopt,
              "pytest left no report of the tests it ran: it died before it had collected "
              "them, or its configuration ended the run before the tests did or kept the "
              "verifier's report plugin from loading"};
    }
  } catch (const Error& e) {
    return {std::nullopt, std::nullopt,
            fmt::format("pytest's report of the tests it ran cannot be read: {}", e.alternate())};
  }
  std::optional<PytestReport> report =
      read->truncated ? std::nullopt : parse_pytest_report(read->content);
  if (!report) {
    return {std::nullopt, std::nullopt, "pytest's report of the tests it ran cannot be read"};
  }
  return std::move(*report);
}

}  // namespace vireton::tools
