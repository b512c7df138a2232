#include "vireton/tools/vurori/test_outcomes.h"

#include <algorithm>

#include <fmt/format.h>
#include <fmt/ranges.h>

namespace vireton::tools {
namespace {

bool passes(TestOutcome o) { return o == TestOutcome::passed || o == TestOutcome::xpassed; }
bool fails(TestOutcome o) { return o == TestOutcome::failed || o == TestOutcome::error; }

// The file part of a test id ("tests/t.py" of "tests/t.py::test_a[x]").
std::string_view file_of(std::string_view id) { return id.substr(0, id.find("::")); }

// The test's file is, or lies in, one that failed to collect.
bool in_uncollected(const std::set<std::string>& errors, std::string_view id) {
  const std::string_view file = file_of(id);
  return std::any_of(errors.begin(), errors.end(), [&](const std::string& e) {
    return file == e || (file.starts_with(e) && file.size() > e.size() && file[e.size()] == '/');
  });
}

// How a crashed run is named among the tests.
std::string crashed_run_name(std::string_view run) { return fmt::format("{} (crashed)", run); }

// Whether the crash of `run` may have kept the test from its end: pytest
// dies with its whole session; a cargo target or go package holds only
// its own tests.
bool crash_holds(TestRunner runner, std::string_view id, std::string_view run) {
  return runner == TestRunner::pytest || test_of_run(id, run);
}

// The name a test of the crashed run (crash_holds) is declared by in it
// (TestOutcomes::declared).
std::string_view declared_name(TestRunner runner, std::string_view id, std::string_view run) {
  if (runner != TestRunner::go && runner != TestRunner::cargo) return id;
  const std::string_view rest = id.substr(run.size());
  if (runner == TestRunner::go) return rest.substr(1, rest.find('/') - 1);
  return rest.substr(rest.rfind("::") + 2);
}

}  // namespace

std::string_view test_outcome_name(TestOutcome outcome) {
  return kTestOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<TestOutcome> test_outcome_named(std::string_view name) {
  const auto found = std::find(kTestOutcomeNames.begin(), kTestOutcomeNames.end(), name);
  if (found == kTestOutcomeNames.end()) return std::nullopt;
  return static_cast<TestOutcome>(found - kTestOutcomeNames.begin());
}

bool test_of_run(std::string_view id, std::string_view run) {
  if (!id.starts_with(run)) return false;
  const std::string_view rest = id.substr(run.size());
  if (rest.starts_with("::")) return true;
  // A go test's name holds no dot (its subtests' names may): a package
  // whose import path goes on with a dot is another package.
  if (!rest.starts_with('.')) return false;
  const std::string_view name = rest.substr(1, rest.find('/') - 1);
  return !name.empty() && name.find('.') == std::string_view::npos;
}

std::optional<std::int32_t> unexplained_exit(TestRunner runner, const TestOutcomes& run) {
  const std::int32_t status = run.exit_status;
  if (status == 0) return std::nullopt;
  const bool pytest = runner == TestRunner::pytest;
  if (pytest && status == kNoTestsCollected) return std::nullopt;
  // Nothing a test did explains a run cut short from outside.
  const bool never_explained =
      status < 0 || status > 128 || (pytest && status >= 2 && status <= 4);
  if (never_explained) return status;
  if (!run.collection_errors.empty() || !run.crashed.empty()) return std::nullopt;
  const std::int32_t tests_failed = runner == TestRunner::cargo ? 101 : 1;
  if (status == tests_failed &&
      std::any_of(run.tests.begin(), run.tests.end(),
                  [](const auto& entry) { return fails(entry.second); })) {
    return std::nullopt;
  }
  return status;
}

TestJudgement judge_test_outcomes(TestRunner runner, const TestOutcomes* before,
                                  const TestOutcomes& now) {
  TestJudgement j;
  for (const std::string& file : now.collection_errors) {
    const bool old = before != nullptr && before->collection_errors.contains(file);
    (old ? j.failing_before : j.broken).push_back(file);
  }
  for (const std::string& run : now.crashed) {
    const bool old = before != nullptr && before->crashed.contains(run);
    (old ? j.failing_before : j.broken).push_back(crashed_run_name(run));
  }
  // A run before that crashed may have stopped short of its own tests, and
  // of no other package's or target's, but only of those that were there:
  // it started them, or they were declared in it. Any other is one the
  // change added.
  const auto cut_short_before = [runner, before](const std::string& id) {
    if (before == nullptr) return false;
    return std::any_of(before->crashed.begin(), before->crashed.end(), [&](const std::string& run) {
      if (!crash_holds(runner, id, run)) return false;
      if (before->unfinished.contains(id)) return true;
      const auto declared = before->declared.find(run);
      return declared != before->declared.end() &&
             declared->second.contains(std::string(declared_name(runner, id, run)));
    });
  };
  for (const auto& [id, outcome] : now.tests) {
    if (passes(outcome)) continue;
    std::optional<TestOutcome> then;
    if (before != nullptr) {
      if (const auto found = before->tests.find(id); found != before->tests.end()) {
        then = found->second;
      }
    }
    if (fails(outcome)) {
      if (then && fails(*then)) {
        j.failing_before.push_back(id);
      } else if (!then && cut_short_before(id)) {
        j.not_reached_before.push_back(id);
      } else {
        // Without a run before, nothing can be told apart from the change.
        j.broken.push_back(id);
      }
    } else if (then && passes(*then)) {
      j.broken.push_back(id);  // newly skipped or expected to fail
    } else if (then && fails(*then)) {
      j.failing_before.push_back(id);  // kept from running is not fixed
    }
    // A skip or expected failure that is new, or was one before, fails
    // nothing.
  }
  if (before != nullptr) {
    for (const auto& [id, outcome] : before->tests) {
      if (!now.tests.contains(id) && !in_uncollected(now.collection_errors, id)) {
        j.not_run.push_back(id);
      }
    }
  }
  if (!now.stopped.empty()) {
    // A stop is the run's own doing, never its tests' outcome, and so is
    // the status it ends with.
    if (before != nullptr && !before->stopped.empty()) {
      j.stopped_as_before = now.stopped;
    } else {
      j.stopped = now.stopped;
    }
    return j;
  }
  if (const std::optional<std::int32_t> status = unexplained_exit(runner, now)) {
    // The run before ended the same way, even where its failing tests
    // explained that status then (a coverage threshold beside an old
    // failure).
    if (before != nullptr && before->exit_status == *status) {
      j.exit_as_before = true;
    } else {
      j.exit_broken = status;
    }
  }
  return j;
}

bool any_test_passed(const TestOutcomes& run) {
  return std::any_of(run.tests.begin(), run.tests.end(),
                     [](const auto& entry) { return passes(entry.second); });
}

std::string name_tests(std::span<const std::string> ids, std::size_t shown) {
  if (ids.size() <= shown) return fmt::format("{}", fmt::join(ids, ", "));
  return fmt::format("{} and {} more", fmt::join(ids.first(shown), ", "), ids.size() - shown);
}

}  // namespace vireton::tools
