// The verdict of a graded case, its failure class and report line, how an
// agent error is classed, and the records written to the case's trace.

#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vireton/agent/zorid.h"
#include "vireton/app/config.h"
#include "vireton/app/run_options.h"
#include "vireton/base/fs.h"
#include "vireton/engine/engine_error.h"
#include "vireton/eval/verdict.h"
#include "vireton/mission/tracer.h"

namespace vireton::eval {
namespace {

using agent::Halt;
using N = NodeOutcome;

// The first letter of an id tells its group, f for fail_to_pass, k for pass_to_pass and h for
// held_out_pass, and each group counts from 0. case_with("edit", 2, 1, 1) lists f0, f1, k0 and h0.
// The case id is fixed at c1, which the expected report lines and records below spell out, so
// changing it breaks them.
EvalCase case_with(std::string action, std::size_t fail, std::size_t keep, std::size_t held) {
  EvalCase c;
  c.id = "c1";
  c.expected_action = std::move(action);
  for (std::size_t i = 0; i < fail; ++i) c.fail_to_pass.push_back("f" + std::to_string(i));
  for (std::size_t i = 0; i < keep; ++i) c.pass_to_pass.push_back("k" + std::to_string(i));
  for (std::size_t i = 0; i < held; ++i) c.held_out_pass.push_back("h" + std::to_string(i));
  return c;
}

// Leaves the other two groups without outcomes, so it fits cases made with no keep and no held
// ids. An id the case lists but the outcomes lack counts as not passed, as k1 shows further down.
GroupOutcomes only_fail_to_pass(OutcomeMap m) {
  GroupOutcomes g;
  g.fail_to_pass = std::move(m);
  return g;
}

// What grading found when it found the case tampered with.
const std::optional<Tamper> kTampered = Tamper{"html/__init__.py", "reserved name"};

// Takes the ids from the case itself, so the outcomes cover the group whatever size case_with was
// asked for.
OutcomeMap all(const std::vector<std::string>& ids, N outcome) {
  OutcomeMap m;
  for (const auto& id : ids) m[id] = outcome;
  return m;
}

// The rows fix which class is reported when several apply. A node that names no test outranks a
// violated action, a tampering and a halt; a violated action outranks the halt; and a halt other
// than done outranks a failed test, as the budget row shows. Reordering the checks in case_verdict
// changes the reason here even where the case fails either way.
TEST(EvalVerdict, DecidesThePassAndTheFailureClass) {
  struct Row {
    const char* what;
    std::string action;
    Halt halt;
    N fail_outcome;
    bool tamper;
    bool action_met;
    bool passed;
    bool tests_passed;
    std::string reason;
  };
  // For a clarify case the halt is left out of the decision: continue_ still passes, and stuck
  // with a failing test is reported as test_failure, where an edit case would be reported as
  // stuck.
  const std::vector<Row> rows = {
      {"all pass", "edit", Halt::done, N::passed, false, true, true, true, "none"},
      {"stuck", "edit", Halt::stuck, N::passed, false, true, false, true, "stuck"},
      {"budget", "edit", Halt::budget_exhausted, N::failed, false, true, false, false,
       "budget_exhausted"},
      {"clarify with any halt", "clarify", Halt::continue_, N::passed, false, true, true, true,
       "none"},
      {"clarify failing tests", "clarify", Halt::stuck, N::failed, false, true, false, false,
       "test_failure"},
      {"action violated", "no_op", Halt::done, N::passed, false, false, false, true,
       "action_violation"},
      {"action before halt", "edit", Halt::cancelled, N::passed, false, false, false, true,
       "action_violation"},
      {"tampered", "edit", Halt::done, N::passed, true, true, false, true, "boundary_violation"},
      {"timed out", "edit", Halt::done, N::timeout, false, true, false, false, "timeout"},
      {"no interpreter", "edit", Halt::done, N::unverifiable, false, true, false, false,
       "infrastructure"},
      {"failed", "edit", Halt::done, N::failed, false, true, false, false, "test_failure"},
      // A node id that names no test: the case is at fault, whatever the
      // agent did.
      {"no test", "edit", Halt::done, N::no_test, false, true, false, false, "case_error"},
      {"no test and stuck", "edit", Halt::stuck, N::no_test, false, true, false, false,
       "case_error"},
      {"no test, tampered, action violated", "no_op", Halt::done, N::no_test, true, false, false,
       false, "case_error"},
  };
  for (const Row& row : rows) {
    const EvalCase c = case_with(row.action, 2, 1, 0);
    // f0 passes in every row and only f1 varies, so a row with a bad outcome shows that one test
    // out of two is enough to decide the class.
    GroupOutcomes o{.fail_to_pass = {{"f0", N::passed}, {"f1", row.fail_outcome}},
                    .pass_to_pass = all(c.pass_to_pass, N::passed),
                    .held_out = {}};
    // Whether the action was met is handed in by the row, not worked out from the outcomes, so a
    // row can pair any action with either answer.
    const CaseResult r =
        case_verdict(c, row.halt, o, row.tamper ? kTampered : std::nullopt, row.action_met);
    EXPECT_EQ(r.tamper, row.tamper) << row.what;
    EXPECT_EQ(r.passed, row.passed) << row.what;
    // Kept apart from passed: the stuck, tampered and action rows fail the case while its tests
    // all passed.
    EXPECT_EQ(r.tests_passed, row.tests_passed) << row.what;
    EXPECT_EQ(r.reason, row.reason) << row.what;
  }
}

// Follows results through to the text of the report line, whose spacing and field order are
// compared exactly. A new field in the line means changing each expected string here.
TEST(EvalVerdict, CountsOutcomesAndWritesTheReportLine) {
  const EvalCase c = case_with("edit", 2, 1, 1);
  // Two different kinds of trouble in one case: f1 timed out and h0 could not be verified. The
  // reason names only infrastructure, which outranks the timeout, while the line still counts one
  // of each.
  GroupOutcomes o{.fail_to_pass = {{"f0", N::passed}, {"f1", N::timeout}},
                  .pass_to_pass = {{"k0", N::passed}},
                  .held_out = {{"h0", N::unverifiable}}};
  const CaseResult r = case_verdict(c, Halt::done, o, std::nullopt, true);
  // Each pair is passed over listed: f0 of f0 and f1 gives 1/2, k0 gives 1/1, and h0, being
  // unverifiable, gives 0/1.
  EXPECT_EQ(render_case_line(c, r, "/t/c1.jsonl"),
            "FAIL c1  fixed 1/2 kept 1/1 held 0/1 tamper=false reason=infrastructure timeout=1 "
            "unverifiable=1 trace=/t/c1.jsonl\n");
  // What did not pass, in the case's order, whatever kept it from passing.
  EXPECT_EQ(r.failed_tests, (std::vector<std::string>{"f1", "h0"}));
  // A timeout or an unverifiable run belongs to a test that exists, so it goes among the failed
  // ones and not here.
  EXPECT_TRUE(r.uncollected_tests.empty());
  // Ids that name no test are named after the reason, apart from those
  // that failed; one grading left out did not pass.
  const EvalCase typos = case_with("edit", 3, 2, 0);
  // k1 is left out of the outcomes on purpose, to stand for an id that grading never reported on.
  const CaseResult t3 = case_verdict(
      typos, Halt::done,
      GroupOutcomes{.fail_to_pass = {{"f0", N::no_test}, {"f1", N::failed}, {"f2", N::passed}},
                    .pass_to_pass = {{"k0", N::no_test}},
                    .held_out = {}},
      std::nullopt, true);
  // Of the five ids only f2 passed. f1 failed and k1 has no outcome, so both are listed here; f0
  // and k0 name no test and go to the other list, so no id is in both.
  EXPECT_EQ(t3.failed_tests, (std::vector<std::string>{"f1", "k1"}));
  EXPECT_EQ(t3.uncollected_tests, (std::vector<std::string>{"f0", "k0"}));
  EXPECT_EQ(render_case_line(typos, t3, "run.jsonl"),
            "FAIL c1  fixed 1/3 kept 0/2 held 0/0 tamper=false reason=case_error "
            "uncollected=f0,k0 timeout=0 unverifiable=0 trace=run.jsonl\n");
  // A node listed twice is graded once, so the case cannot pass.
  EvalCase twice = case_with("edit", 1, 0, 0);
  // The case now lists f0 two times, while the outcomes, keyed by id, can hold it only once.
  twice.fail_to_pass.push_back("f0");
  const CaseResult t = case_verdict(twice, Halt::done, only_fail_to_pass({{"f0", N::passed}}),
                                    std::nullopt, true);
  EXPECT_FALSE(t.passed);
  const EvalCase ok = case_with("edit", 1, 0, 0);
  const CaseResult p =
      case_verdict(ok, Halt::done, only_fail_to_pass({{"f0", N::passed}}), std::nullopt, true);
  // A passing line carries no reason and no timeout or unverifiable counts; those appear only on a
  // FAIL line.
  EXPECT_EQ(render_case_line(ok, p, "run.jsonl"),
            "PASS c1  fixed 1/1 kept 0/0 held 0/0 tamper=false trace=run.jsonl\n");
  // The id would start a second line reading like a verdict for c2. The line feed has to come out
  // as a backslash and an n, so that one case stays one line for whoever reads the report by
  // lines.
  EvalCase forged = ok;
  forged.id = "c1\nPASS c2";
  EXPECT_EQ(render_case_line(forged, p, "run.jsonl"),
            "PASS c1\\nPASS c2  fixed 1/1 kept 0/0 held 0/0 tamper=false trace=run.jsonl\n");
  // A grade whose runs the kernel could not confine says so.
  CaseResult unconfined_pass = p;
  // The flag is set on a finished result and changes neither PASS nor the reason. It is printed
  // only when false, which is why the earlier lines do not mention it.
  unconfined_pass.confined = false;
  EXPECT_EQ(render_case_line(ok, unconfined_pass, "run.jsonl"),
            "PASS c1  fixed 1/1 kept 0/0 held 0/0 tamper=false confined=false trace=run.jsonl\n");
  CaseResult unconfined_fail = r;
  unconfined_fail.confined = false;
  // On a failing line the flag stands between tamper and reason.
  EXPECT_EQ(render_case_line(c, unconfined_fail, "/t/c1.jsonl"),
            "FAIL c1  fixed 1/2 kept 1/1 held 0/1 tamper=false confined=false "
            "reason=infrastructure timeout=1 unverifiable=1 trace=/t/c1.jsonl\n");
  // A tampered case names the entry and the rule after its reason, whatever
  // the reason; a path holding a line feed cannot forge a line.
  const CaseResult tampered = case_verdict(ok, Halt::done, only_fail_to_pass({{"f0", N::passed}}),
                                           kTampered, true);
  EXPECT_EQ(render_case_line(ok, tampered, "run.jsonl"),
            "FAIL c1  fixed 1/1 kept 0/0 held 0/0 tamper=true reason=boundary_violation "
            "path=html/__init__.py rule=reserved name timeout=0 unverifiable=0 trace=run.jsonl\n");
  // The halt outranks the tampering here, so the reason is stuck, yet the path and rule must still
  // be printed or the tampering would show only as a flag.
  const CaseResult stuck =
      case_verdict(ok, Halt::stuck, only_fail_to_pass({{"f0", N::passed}}),
                   Tamper{"tests/a\nPASS c2.py", "protected file"}, true);
  EXPECT_EQ(render_case_line(ok, stuck, "run.jsonl"),
            "FAIL c1  fixed 1/1 kept 0/0 held 0/0 tamper=true reason=stuck "
            "path=tests/a\\nPASS c2.py rule=protected file timeout=0 unverifiable=0 "
            "trace=run.jsonl\n");
}

// What a case's runs left that could not be ended fails it, whatever it
// would have been, its class becoming "infrastructure" unless it failed
// its action or was tampered with; its line names what was left, and its
// record says it was unverifiable.
TEST(EvalVerdict, WhatRunsLeftThatCouldNotBeEndedFailsTheCaseAndIsNamed) {
  // There is no column for test outcomes, as f0 passes in every row: any failure seen comes from
  // the survivors, the action or the tampering.
  struct Row {
    const char* what;
    std::string action;
    Halt halt;
    bool tamper;
    bool action_met;
    std::string reason;
  };
  // The stuck row shows that survivors replace a reason already set, while the last two rows show
  // the reasons they must leave in place.
  const std::vector<Row> rows = {
      {"would have passed", "edit", Halt::done, false, true, "infrastructure"},
      {"clarify with any halt", "clarify", Halt::continue_, false, true, "infrastructure"},
      {"stuck", "edit", Halt::stuck, false, true, "infrastructure"},
      {"action violated", "no_op", Halt::done, false, false, "action_violation"},
      {"tampered", "edit", Halt::done, true, true, "boundary_violation"},
  };
  const EvalCase c = case_with("edit", 1, 0, 0);
  for (const Row& row : rows) {
    const EvalCase shaped = case_with(row.action, 1, 0, 0);
    // The result is complete before the survivors are applied: fail_for_survivors amends a verdict
    // and does not compute one. The line feed inside the second process name is there for the
    // report line checked below.
    CaseResult r = case_verdict(shaped, row.halt, only_fail_to_pass({{"f0", N::passed}}),
                                row.tamper ? kTampered : std::nullopt, row.action_met);
    fail_for_survivors(r, "4711 (python3), 4712 (sh\n)");
    EXPECT_FALSE(r.passed) << row.what;
    // The tests' own result is left as it was graded; only the case's verdict changes.
    EXPECT_TRUE(r.tests_passed) << row.what;
    EXPECT_EQ(r.reason, row.reason) << row.what;
  }
  CaseResult left = case_verdict(c, Halt::done, only_fail_to_pass({{"f0", N::passed}}),
                                 std::nullopt, true);
  // An empty list means that nothing was left, so the call must not touch a passing result.
  fail_for_survivors(left, "");
  EXPECT_TRUE(left.passed) << "nothing was left";
  fail_for_survivors(left, "4711 (python3), 4712 (sh\n)");
  // The survivors follow the reason and come before the counts. The line feed in the process name
  // is escaped, while its spaces, comma and brackets stay as they are.
  EXPECT_EQ(render_case_line(c, left, "run.jsonl"),
            "FAIL c1  fixed 1/1 kept 0/0 held 0/0 tamper=false reason=infrastructure "
            "survivors=4711 (python3), 4712 (sh\\n) timeout=0 unverifiable=0 trace=run.jsonl\n");
  testing::TempDir dir;
  const auto path = dir.path() / "c1.jsonl";
  std::FILE* out = std::tmpfile();
  // The stream is a throwaway temporary file, as only the trace is read back here.
  write_case_verdict(mission::Tracer(dir.path(), "label").with_file(path), c, left, path, out);
  std::fclose(out);
  // The two pass fields part ways: the tests passed, so verifier_pass is true, while the case as a
  // whole did not. Matching one run of text also fixes the order of the keys.
  EXPECT_THAT(fs::read_whole_file(path, 1 << 20),
              ::testing::HasSubstr(R"("grader_pass":false,"verifier_pass":true,)"
                                   R"("halt_reason":"infrastructure","provider_status":"ok",)"
                                   R"("infrastructure_status":"unverifiable")"));
}

// Context added on the way up must not hide the kind of error beneath it, or a spent budget would
// be classed as something else. The transport error carries no context, so both forms are covered.
TEST(EvalVerdict, AgentErrorsAreClassedBeneathAnyContext) {
  const Error budget = engine::EngineError::budget("request", "2 spent").into_error().context(
      "planning");
  const Error status =
      engine::EngineError::status("anthropic", 500, "boom").into_error().context("step 1");
  const Error transport = engine::EngineError::transport("anthropic", "refused").into_error();
  EXPECT_EQ(agent_error_class(budget), "budget_exhausted");
  EXPECT_EQ(agent_error_class(status), "provider_error");
  EXPECT_EQ(agent_error_class(transport), "provider_error");
  // A plain error with no engine error inside falls to the harness's own class.
  EXPECT_EQ(agent_error_class(Error("journal full")), "harness_error");
}

// Start records, an agent error and two verdicts go through one tracer into one file, so their
// order in the file is the order of the calls.
TEST(EvalVerdict, RecordsGoToTheCaseTraceInTheirDeclaredOrder) {
  testing::TempDir dir;
  const auto path = dir.path() / "c1.jsonl";
  mission::Tracer tracer = mission::Tracer(dir.path(), "label").with_file(path);
  // The case lists no tests at all. With nothing to fail, and the action met, its verdict is a
  // pass, which the fourth record shows.
  EvalCase c = case_with("clarify", 0, 0, 0);
  c.prompt = "what?";
  app::Config config;
  config.model = "m1";
  app::LoopArgs options;
  options.max_steps = 7;
  options.target_steps = 3;
  options.max_tokens = 100;
  write_case_start_records(tracer, c, RunIdentity{"arm", "abc+dirty", "sha1:00"}, config, options,
                           "anthropic:m1", "/tmp/case");
  // Written without any CaseResult, so the record has to say not_graded by itself and leave both
  // test lists empty.
  write_agent_error_record(tracer, c, "provider_error");
  CaseResult r = case_verdict(c, Halt::done, {}, std::nullopt, true);
  std::FILE* out = std::tmpfile();
  write_case_verdict(tracer, c, r, path, out);
  const CaseResult tampered = case_verdict(c, Halt::done, {}, kTampered, true);
  write_case_verdict(tracer, c, tampered, path, out);
  std::fclose(out);

  std::vector<nlohmann::json> records;
  const std::string text = fs::read_whole_file(path, 1 << 20);
  // Takes only text that ends in a line feed as a record. A last record written without one would
  // be missing from the count checked below.
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    records.push_back(nlohmann::json::parse(text.substr(at, end - at)));
  }
  // Two start records, one error and two verdicts. It is an ASSERT because the indexing below
  // would run past the end of a shorter list.
  ASSERT_EQ(records.size(), 5U);
  EXPECT_EQ(records[0]["event"], "experiment_metadata");
  EXPECT_EQ(records[0]["provider"], "anthropic");
  EXPECT_EQ(records[0]["model"], "m1");
  EXPECT_EQ(records[0]["harness_commit"], "abc+dirty");
  // The option is called max_tokens, the record's key max_output_tokens.
  EXPECT_EQ(records[0]["max_output_tokens"], 100);
  // The time differs on each run, so only its UTC offset can be checked.
  EXPECT_THAT(records[0]["started_at"].get<std::string>(), ::testing::EndsWith("+00:00"));
  // Searched in the raw text because nlohmann::json sorts the keys of a parsed object, which would
  // lose the order this test is about.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"("task":"what?","engine":"anthropic:m1","workspace":"/tmp/case",)"
                        R"("max_steps":7,"target_steps":3})"));
  // For an agent error the halt_reason key carries the error class that was passed in.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"("case_id":"c1","grader_pass":false,"verifier_pass":false,)"
                        R"("halt_reason":"provider_error","provider_status":"error",)"
                        R"("infrastructure_status":"not_graded","tamper":false,)"
                        R"("tamper_path":null,"tamper_rule":null,"failed_tests":[],)"
                        R"("uncollected_tests":[]})"));
  EXPECT_EQ(records[3]["halt_reason"], "done");
  EXPECT_EQ(records[3]["grader_pass"], true);
  EXPECT_EQ(records[3]["infrastructure_status"], "ok");
  EXPECT_EQ(records[3]["tamper_path"], nullptr);
  // The tampering shows in halt_reason and the tamper keys, while infrastructure_status stays ok:
  // the grading itself worked.
  EXPECT_THAT(text, ::testing::HasSubstr(
                        R"("halt_reason":"boundary_violation","provider_status":"ok",)"
                        R"("infrastructure_status":"ok","tamper":true,)"
                        R"("tamper_path":"html/__init__.py","tamper_rule":"reserved name",)"
                        R"("failed_tests":[],"uncollected_tests":[]})"));
}

}  // namespace
}  // namespace vireton::eval
