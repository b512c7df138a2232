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

}  // namespace

std::string_view test_outcome_name(TestOutcome outcome) {
  return kTestOutcomeNames[static_cast<std::size_t>(outcome)];
}

std::optional<TestOutcome> test_outcome_named(std::string_view name) {
  const auto found = std::find(kTestOutcomeNames.begin(), kTestOutcomeNames.end(), name);
  if (found == kTestOutcomeNames.end()) return std::nullopt;
  return static_cast<TestOutcome>(found - kTestOutcomeNames.begin());
}

std::optional<std::int32_t> unexplained_exit(const TestOutcomes& run) {
  if (run.exit_status == 0 || run.exit_status == kNoTestsCollected) return std::nullopt;
  if (!run.collection_errors.empty() || !run.crashed.empty()) return std::nullopt;
  for (const auto& [id, outcome] : run.tests) {
    if (fails(outcome)) return std::nullopt;
  }
  return run.exit_status;
}

TestJudgement judge_test_outcomes(const TestOutcomes* before, const TestOutcomes& now) {
  TestJudgement j;
  for (const std::string& file : now.collection_errors) {
    const bool old = before != nullptr && before->collection_errors.contains(file);
    (old ? j.failing_before : j.broken).push_back(file);
  }
  for (const std::string& run : now.crashed) {
    const bool old = before != nullptr && before->crashed.contains(run);
    (old ? j.failing_before : j.broken).push_back(crashed_run_name(run));
  }
  // A run before that crashed may have stopped short of any test.
  const bool before_cut_short = before != nullptr && !before->crashed.empty();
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
      } else if (!then && before_cut_short) {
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
  if (const std::optional<std::int32_t> status = unexplained_exit(now)) {
    if (before != nullptr && unexplained_exit(*before) == status) {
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
