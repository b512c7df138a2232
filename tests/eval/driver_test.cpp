// The run driver's pieces: which cases run, their safe ids and trace
// paths, and the harness commit.

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/env.h"
#include "vireton/base/error.h"
#include "vireton/eval/driver.h"

namespace vireton::eval {
namespace {

std::vector<EvalCase> suite_of(const std::vector<std::string>& ids) {
  std::vector<EvalCase> out;
  for (const auto& id : ids) {
    EvalCase c;
    c.id = id;
    out.push_back(std::move(c));
  }
  return out;
}

std::vector<std::string> ids_of(const std::vector<EvalCase>& cases) {
  std::vector<std::string> out;
  for (const auto& c : cases) out.push_back(c.id);
  return out;
}

TEST(EvalDriver, SelectsCasesInSuiteOrderAndRefusesWhatItCannotRun) {
  struct Row {
    std::vector<std::string> suite;
    std::vector<std::string> asked;
    std::optional<std::uint64_t> limit;
    std::vector<std::string> runs;
    std::string error;
  };
  const std::vector<Row> rows = {
      {{"a", "b", "c"}, {}, std::nullopt, {"a", "b", "c"}, ""},
      {{"a", "b", "c"}, {"b", "a", "b"}, std::nullopt, {"a", "b"}, ""},
      {{"a", "b", "c"}, {"c", "a"}, 1, {"a"}, ""},
      {{"a", "b", "c"}, {}, 5, {"a", "b", "c"}, ""},
      {{"a", "b", "c"}, {}, 0, {}, "--limit must be positive"},
      {{"b", "a"}, {"b", "zz", "y", "zz"}, std::nullopt, {},
       "unknown eval case id(s): zz, y, zz; available: a, b"},
  };
  for (const Row& row : rows) {
    try {
      EXPECT_EQ(ids_of(select_cases(suite_of(row.suite), row.asked, row.limit)), row.runs);
      EXPECT_EQ(row.error, "");
    } catch (const Error& e) {
      EXPECT_EQ(e.alternate(), row.error);
    }
  }
}

TEST(EvalDriver, SafeIdsAreDistinctAndTracePathsFollowTheTraceOption) {
  EXPECT_EQ(safe_case_id("case 7/a"), "case_7_a");
  EXPECT_EQ(safe_case_id("m\xC3\xA9-x\xE2\x82\xAC"), "m_-x_");
  EXPECT_EQ(distinct_safe_ids(suite_of({"a b", "a_b", "a/b", "a_b-2x", "c"})),
            (std::vector<std::string>{"a_b", "a_b-2", "a_b-3", "a_b-2x", "c"}));

  const std::filesystem::path run = "/w/.vireton/eval/1-2";
  EXPECT_EQ(case_trace_path(std::nullopt, 2, run, "case_7_a"), run / "case_7_a.jsonl");
  EXPECT_EQ(case_trace_path("out/run.jsonl", 1, run, "case_7_a"), "out/run.jsonl");
  EXPECT_EQ(case_trace_path("out/run.jsonl", 2, run, "case_7_a"), "out/run-case_7_a.jsonl");
  EXPECT_EQ(case_trace_path("run.v2.jsonl", 2, run, "x"), "./run.v2-x.jsonl");
  EXPECT_EQ(case_trace_path("out/.trace", 2, run, "x"), "out/.trace-x.jsonl");
}

TEST(EvalDriver, TheHarnessCommitComesFromTheEnvironmentElseTheBuild) {
  using vireton::testing::env_of;
  EXPECT_EQ(harness_commit(env_of({{"VIRETON_HARNESS_COMMIT", "  abc  "}})), "  abc  ");
  EXPECT_EQ(harness_commit(env_of({{"VIRETON_HARNESS_COMMIT", " \t "}})), build_commit());
  EXPECT_EQ(harness_commit(env_of({{"VIRETON_HARNESS_COMMIT", "\xff"}})), build_commit());
  EXPECT_EQ(harness_commit(env_of({})), build_commit());
  EXPECT_FALSE(build_commit().empty());
}

}  // namespace
}  // namespace vireton::eval
