/*
 * Builds fixed sample records for the record tests and loads the stored golden files. Small
 * helpers make plan nodes, contracts and hashes; these feed a densely filled state, a freshly
 * started state and an event list whose first entry embeds the fresh state. No clock or random
 * source is involved, so repeated calls give equal values. Many entries are deliberately out of
 * order, empty, repeated or full of special characters, so tidying them would change what the
 * tests exercise.
 */
#include "fixtures.h"

#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/build_paths.h"
#include "vireton/base/hash.h"

namespace vireton::records::testing {

namespace {

// The largest unsigned 64-bit value, 2^64 - 1. It fits neither a signed 64-bit integer nor a
// double exactly, so a number path through either would alter it.
constexpr std::uint64_t kU64Max = 18446744073709551615ULL;

std::string sha(std::string_view text) { return hash_text(text); }

// Every node shares the "pending" status and the same verification text; callers vary the rest.
// Passing nullopt for owner or rollback yields a node without that value.
PlanNode plan_node(std::string id, TextList deps, std::optional<std::string> owner,
                   std::string text, std::optional<std::string> rollback) {
  // Values are matched by position, and several neighbours are text, so swapping two of them could
  // still compile.
  return PlanNode{
      std::move(id),      std::move(deps),
      "pending",          std::move(owner),
      std::move(text),    "vurori verification bound to the resulting workspace revision",
      std::move(rollback)};
}

// The sparse contract: four of its six values are empty lists.
MissionContract contract_v1() {
  return MissionContract{"Fix the parser", {}, {}, {}, "workspace_mutation", {}};
}

// The dense contract: its first text mixes quotes, a tab, a backslash and non-ASCII letters, which
// exercises escaping as well as plain UTF-8 output.
MissionContract contract_v2() {
  return MissionContract{"Fix the \"parser\"\tin src/lib.rs \\ caf\u00e9 \u2014 na\u00efve",
                         {"src/", "tests/"},
                         {"vendor/"},
                         {"keep the public API"},
                         "workspace_mutation",
                         {"cargo test passes", "no new warnings"}};
}

}  // namespace

// Sets each member explicitly, including those that have defaults, so this record does not depend
// on the initial values.
EnvironmentRecord golden_environment() {
  EnvironmentRecord r;
  r.adapter = "host";
  r.isolation = "none";
  r.os = "linux";
  r.architecture = "x86_64";
  r.runtime_versions = {{"host_runtime_probe", "not run during untrusted workspace discovery"}};
  // Inserted out of order: the map writes them byte-ordered.
  r.source_hashes = {
      {"go.sum", sha("go sum")}, {"Cargo.lock", sha("cargo lock")}, {"AGENTS.md", sha("agents")}};
  r.instruction_files = {"AGENTS.md"};
  r.lockfiles = {"Cargo.lock", "go.sum"};
  // Byte order would put .git first, so this order shows whether the list is kept as given.
  r.workspace_markers = {"Cargo.toml", "go.mod", ".git"};
  r.setup_recipe = {"cargo fetch --locked (network; writes Cargo cache)",
                    "go mod download (network; writes Go module cache)"};
  r.verification_recipe = {"cargo test --locked", "go test ./..."};
  r.setup_status = "not_run_requires_explicit_capability";
  r.verification_status = "passed";
  r.verification_evidence_hash = sha("environment evidence");
  r.discovery_notes = {
      "adapter=host: commands run directly on the current machine",
      "isolation=none: discovery does not claim a container, VM, or sandbox",
      "recipes are descriptive and require a separate approved execution capability"};
  return r;
}

// A broad sample for serialization, not a plausible mission: it favours extreme and contrasting
// values over consistency between members.
MissionState golden_state() {
  MissionState s;
  s.schema_version = 2;
  s.identity = {"4242-1709283907250000000-1", "parent_mission-0", 31,
                "2024-03-01T09:05:07.250+00:00", "conv-2"};
  s.contract = contract_v2();
  s.contract_revision = 2;
  // The last history entry repeats the current contract and its number equals contract_revision;
  // change the three together.
  s.contract_history = {{1, contract_v1(), "initial contract"},
                        {2, contract_v2(), "scope widened"}};
  s.decisions = {{OutcomeDecision::revise, "needs tests", 1, 3, std::nullopt},
                 {OutcomeDecision::reverted, "broke the build", 2, 5, "conv-1"}};
  s.policy = {"ask",
              {"run", "read_file", "edit_file"},
              false,
              true,
              {{"lease-1", "network"}, {"lease-0", "write"}}};
  s.budget.token_limit = 200000;
  s.budget.time_limit_ms = 600000;
  s.budget.tool_limit = 50;
  // Zero is a set value here, distinct from a limit that was never assigned. The usage count below
  // is 1, so these figures do not describe a budget that was respected.
  s.budget.child_limit = 0;
  s.budget.retry_limit = kU64Max;
  s.budget.tokens_used = 12345;
  s.budget.requests_used = 17;
  s.budget.time_used_ms = 0;
  s.budget.dollar_micros_used = 42;
  s.budget.tools_used = 5;
  s.budget.children_used = 1;
  s.budget.retries_used = kU64Max;
  // Byte order of these ids is B, step-1, step-10, step-2, which differs from both the insertion
  // order and the numeric order.
  for (PlanNode n :
       {plan_node("step-2", {"step-1"}, "zorid", "fix the escape", "rewind the step checkpoint"),
        plan_node("step-10", {"step-2"}, "zorid", "tidy up", "rewind the step checkpoint"),
        plan_node("step-1", {}, "zorid", "read the lexer", "rewind the step checkpoint"),
        plan_node("B", {}, std::nullopt, "capital first", std::nullopt)}) {
    // The key is taken from the node's own id. Both arguments are copied, so reading n.id beside n
    // is sound, and emplace would ignore a second node with the same id.
    s.plan.emplace(n.id, n);
  }
  s.focus = {MissionPhase::execute, "step-2", "the lexer drops \\ escapes", "run cargo test",
             std::nullopt};
  // Covers control characters with and without short JSON escapes, plus DEL and an accented
  // letter. The spaces matter: a C++ hex escape swallows every hex digit after it, so a digit or a
  // letter from a to f placed directly behind one would change the character.
  s.knowledge["k-b"] = {"k-b", KnowledgeKind::accepted_project_memory,
                        "ctl \x01 \x1b \x1f \b \f \n \r / \x7f \u00e9", "observed", 0};
  s.knowledge["k-a"] = {"k-a", KnowledgeKind::observed, "uses edition 2021", "Cargo.toml", 3};
  s.evidence["e1"] = {"e1", "cargo test", sha("3 passed"), 4, "3 passed"};
  // Byte order would put src/B.rs before src/a.rs, and conv-1 occurs twice, so sorting or removing
  // repeats becomes visible.
  s.workspace = {"/work/space",
                 "abc123",
                 5,
                 {"src/a.rs", "src/B.rs"},
                 {{"index", "held"}},
                 {"conv-1", "conv-2", "conv-1"}};
  s.environment = golden_environment();
  s.pending_actions["call-7"] = {"call-7", "edit_file", sha(R"({"path":"src/lib.rs"})"), 5};
  s.failures = {{"compile", "attempt-1", true, "retry\r\nlater"},
                {"test", "2", false, std::nullopt}};
  s.children["child-1"] = {"child-1", "write the docs", {"docs/"}, "", {}};
  s.verification.baseline = {"cargo check"};
  s.verification.required_checks["vurori"] = {
      "vurori", CheckStatus::passed, 5, sha("passed 3 tier(s): syntax, cargo check, cargo test")};
  // An invalidated check with neither a revision nor a hash, in contrast to the passed one above
  // that has both.
  s.verification.required_checks["lint"] = {"lint", CheckStatus::invalidated, std::nullopt,
                                            std::nullopt};
  s.verification.final_verdict = VerificationVerdict::partially_verified;
  s.conversation = {"cursor-9", 4, 12, 1};
  return s;
}

// Members not assigned here, such as the budget, plan and schema version, keep the initial values
// of MissionState.
MissionState new_mission_state() {
  MissionState s;
  s.identity = {"4242-1709283907000000000-1", std::nullopt, 0, "2024-03-01T09:05:07+00:00",
                std::nullopt};
  s.contract = {"Fix the parser",
                {"workspace"},
                {},
                {"stay inside the workspace"},
                "workspace_mutation",
                {"vurori verification passes"}};
  s.contract_revision = 1;
  // Copies s.contract, so it has to come after the contract is filled in; earlier, the history
  // would hold an empty one.
  s.contract_history = {{1, s.contract, "initial contract"}};
  s.policy = {"unattended", {"read_file", "edit_file"}, false, true, {}};
  s.workspace.root_identity = "/work/space";
  return s;
}

// Pairs each event with its timestamp, in ascending time order and with one entry per event type
// used. The first few timestamps step through fractions of zero, three, six and nine digits, with
// trailing zeros kept as in .250125300.
std::vector<std::pair<std::string, MissionEvent>> golden_events() {
  std::vector<std::pair<std::string, MissionEvent>> out;
  out.emplace_back("2024-03-01T09:05:07+00:00", CreatedEvent{new_mission_state()});
  out.emplace_back(
      "2024-03-01T09:05:07.250+00:00",
      TransitionEvent{MissionPhase::intake, MissionPhase::recon, "workspace reconnaissance began"});
  out.emplace_back(
      "2024-03-01T09:05:07.250125+00:00",
      PlanRevisedEvent{
          {plan_node("step-1", {}, "zorid", "read the lexer", "rewind the step checkpoint"),
           plan_node("step-2", {"step-1"}, std::nullopt, "fix \"it\"", std::nullopt)},
          std::nullopt,
          "operator revision"});
  out.emplace_back("2024-03-01T09:05:07.250125300+00:00",
                   ContractAmendedEvent{1, contract_v2(), "scope widened"});
  out.emplace_back("2024-03-01T09:05:08.000000100+00:00",
                   OutcomeDecidedEvent{OutcomeDecision::reverted, "broke the build", "conv-1"});
  // Shares its call id and tool name with the result event that follows, so the two form a pair.
  out.emplace_back(
      "2024-03-01T09:05:09+00:00",
      ConsequentialIntentEvent{{"call-7", "edit_file", sha(R"({"path":"src/lib.rs"})"), 0}});
  out.emplace_back("2024-03-01T09:05:10+00:00",
                   ConsequentialResultEvent{
                       "call-7", "edit_file", true, sha("edited"), {"src/b.rs", "src/a.rs"}});
  out.emplace_back("2024-03-01T09:05:11+00:00", ApprovalDecisionEvent{"lease-1", "network", false});
  out.emplace_back("2024-03-01T09:05:12+00:00",
                   KnowledgeRecordedEvent{{"k-c", KnowledgeKind::user_supplied,
                                           "tests live in tests/", "operator", 1}});
  out.emplace_back("2024-03-01T09:05:13+00:00", CompactedEvent{1, 0, 11, sha("manifest")});
  out.emplace_back(
      "2024-03-01T09:05:14+00:00",
      ChildHandoffEvent{
          {"child-1", "write the docs", {"docs/", "README.md"}, "done", {"docs built"}}});
  out.emplace_back("2024-03-01T09:05:15+00:00",
                   VerifierVerdictEvent{{"vurori", CheckStatus::passed, 1,
                                         sha("passed 2 tier(s): syntax, cargo test")},
                                        VerificationVerdict::verified});
  out.emplace_back("2024-03-01T09:05:16+00:00",
                   EnvironmentVerificationEvent{"partial", sha("environment evidence")});
  out.emplace_back("2024-03-01T09:05:17+00:00", CheckpointEvent{"conv-3", true});
  return out;
}

// Paths start at the source directory, not the working directory. Binary mode prevents newline
// translation, so the text can be compared byte for byte.
std::string read_golden(std::string_view name) {
  const std::string path =
      std::string(::vireton::testing::source_dir()) + "/tests/records/golden/" + std::string(name);
  std::ifstream in(path, std::ios::binary);
  // Throwing with the path makes a missing file fail loudly instead of passing for an empty golden
  // text.
  if (!in) throw std::runtime_error("cannot open golden file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

}  // namespace vireton::records::testing
