// Beginning a mission: what its journal holds, what the executor keeps
// between missions, the execution lock, and what each failure leaves.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "support/failure.h"
#include "support/fake_clock.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/mission/begin.h"
#include "vireton/mission/environment.h"
#include "vireton/mission/storage.h"
#include "vireton/records/journal.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using records::MissionPhase;
using vireton::testing::failure;
using vireton::testing::FakeClock;
using vireton::testing::TempDir;

// A mission's id is the run id, a dash and the number of the beginning, so the first one here is
// 4242-1704067200000000000-1.
const std::string kRun = "4242-1704067200000000000";
// Only the start of the message; the path of the lock file follows it, so tests compare with
// starts_with.
const std::string kHeld = "mission already has an active executor";

// The executor's slots, as the agent keeps them.
struct Executor {
  // Empty until the first beginning has probed the workspace, then reused by later missions.
  std::optional<records::EnvironmentRecord> environment;
  // Counts attempts that got past the probe, not missions that succeeded, so a failed beginning
  // still uses up its number.
  std::uint64_t missions_begun = 0;
  std::optional<Mission> mission;
  // Filled only when the attached mission was begun with checkpoints.
  std::optional<ExecutionLock> lock;
  // The slots refer to this object's fields: begin_mission changes them through the temporary
  // returned here, and the tests then read the fields. The executor must outlive any use of its
  // slots.
  MissionSlots slots() { return {environment, missions_begun, mission, lock}; }
};

// The tool names are unsorted and hold read_file twice on purpose, since the recorded policy must
// list each once and in order. The token and step numbers come back as the budget's token_limit
// and tool_limit.
MissionStart start_in(const fsys::path& root) {
  MissionStart s;
  s.workspace_root = root;
  s.run_id = kRun;
  s.tool_names = {"run", "read_file", "edit_file", "read_file"};
  s.max_output_tokens = 4096;
  s.step_ceiling = 40;
  return s;
}

// Having a checkpoint policy is what makes begin_mission take the execution lock, so tests about
// locks wrap their start in this.
MissionStart with_checkpoints(MissionStart s) {
  s.checkpoint_policy_identity = "policy-1";
  return s;
}

// Nodes as the planner's steps become them: each depends on the one before.
std::vector<records::PlanNode> chain(std::vector<std::string> steps) {
  std::vector<records::PlanNode> nodes;
  for (std::size_t i = 0; i < steps.size(); ++i) {
    records::PlanNode n;
    n.id = "step-" + std::to_string(i + 1);
    // The new node is not in the list yet, so the last entry is the step before it: for three
    // steps, step-2 depends on step-1 and step-3 on step-2, while step-1 depends on nothing.
    if (i > 0) n.dependencies = {nodes.back().id};
    n.status = "pending";
    n.owner = "zorid";
    n.expected_output = steps[i];
    n.proof = "vurori verification bound to the resulting workspace revision";
    n.rollback = "rewind the step checkpoint";
    nodes.push_back(std::move(n));
  }
  return nodes;
}

// Reads the file and not the mission in memory, so that a test sees what was really written.
std::vector<records::Envelope> journal_of(const Mission& m) {
  std::vector<records::Envelope> lines;
  const std::string bytes = fs::read_whole_file(m.journal_path, kJournalLimit);
  std::size_t pos = 0;
  while (pos < bytes.size()) {
    const std::size_t nl = bytes.find('\n', pos);
    lines.push_back(records::parse_journal_envelope(bytes.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  return lines;
}

// Uses lstat, which does not follow links, so a symlink counts as an entry even when its target is
// gone.
bool entry_exists(const fsys::path& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0;
}

// Whether someone else could take the mission's lock right now.
bool lock_free(const Mission& m) { return failure([&] { acquire_execution_lock(m); }).empty(); }

// Builds by hand the state that the creation line must hold, checks each journal line against it,
// then checks the state in memory after the same events and the state replayed from disk.
TEST(BeginMission, JournalsCreationPhaseMovesAndPlan) {
  TempDir ws;
  ws.write("Cargo.toml", "[package]\n");
  // The temporary folder may itself be reached through a symlink, and the records hold the
  // resolved path. The mission's folder, checked below, is instead built on the root as it was
  // given.
  const std::string root = fsys::canonical(ws.path()).string();
  FakeClock clock;
  Executor ex;
  const auto nodes = chain({"read the parser", "accept tabs", "run the tests"});
  begin_mission(start_in(ws.path()), ex.slots(), "make the parser accept tabs", nodes, clock);

  ASSERT_TRUE(ex.mission);
  const Mission& m = *ex.mission;
  EXPECT_EQ(m.dir, ws.path() / ".vireton" / "missions" / (kRun + "-1"));

  // This is the state at creation, before any phase move or plan: revision 0 and no nodes. It must
  // not be compared with the mission's present state, which has moved on.
  records::MissionState want;
  want.identity = {kRun + "-1", std::nullopt, 0, "2024-01-01T00:00:00+00:00", std::nullopt};
  want.contract = {"make the parser accept tabs",
                   {root},
                   {"paths outside the workspace"},
                   {"consequential actions obey the active approval policy",
                    "tool output is retained by hash, not copied into MissionState"},
                   "workspace_mutation",
                   {"the requested outcome is implemented",
                    "Vurori verification is current for the final workspace revision",
                    "the operator receives an evidence-backed handoff"}};
  want.contract_revision = 1;
  want.contract_history = {{1, want.contract, "initial contract"}};
  // The four tool names passed in become three here, sorted and without the second read_file.
  want.policy = {"unattended", {"edit_file", "read_file", "run"}, false, true, {}};
  want.budget.token_limit = 4096;
  want.budget.tool_limit = 40;
  want.budget.retry_limit = 1;
  want.workspace.root_identity = root;
  // Probed after the mission began, so the equality also demands that the new .vireton folder does
  // not alter what the probe finds.
  want.environment = probe_environment(ws.path());

  const std::vector<records::Envelope> lines = journal_of(m);
  // One creation, three phase moves and one plan. It is an ASSERT since the lines are indexed
  // below.
  ASSERT_EQ(lines.size(), 5u);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    // Sequences start at 1. Each line carries the hash of the line before it and the first carries
    // an empty one, so a line dropped or reordered breaks the chain.
    EXPECT_EQ(lines[i].sequence, i + 1);
    EXPECT_EQ(lines[i].previous_hash, i == 0 ? "" : lines[i - 1].hash);
  }
  EXPECT_EQ(lines[0].event, records::MissionEvent(records::CreatedEvent{want}));
  EXPECT_EQ(lines[1].event, records::MissionEvent(records::TransitionEvent{
                                MissionPhase::intake, MissionPhase::recon,
                                "workspace reconnaissance began"}));
  EXPECT_EQ(lines[2].event, records::MissionEvent(records::TransitionEvent{
                                MissionPhase::recon, MissionPhase::contract,
                                "task contract captured"}));
  EXPECT_EQ(lines[3].event, records::MissionEvent(records::TransitionEvent{
                                MissionPhase::contract, MissionPhase::baseline,
                                "pre-change baseline required"}));
  // The first node of the plan becomes the active one.
  EXPECT_EQ(lines[4].event, records::MissionEvent(records::PlanRevisedEvent{
                                nodes, "step-1", "Vazir produced the initial plan"}));

  EXPECT_EQ(m.sequence, 5u);
  // The revision was 0 in the creation line and now matches the sequence after five events.
  EXPECT_EQ(m.state.identity.revision, 5u);
  EXPECT_EQ(m.state.focus.phase, MissionPhase::baseline);
  EXPECT_EQ(m.state.focus.active_node, "step-1");
  EXPECT_EQ(m.state.plan.size(), 3u);
  EXPECT_EQ(ex.environment, want.environment);
  EXPECT_EQ(ex.missions_begun, 1u);
  // What a later run replays is what this one holds.
  EXPECT_EQ(open_mission(ws.path(), m.state.identity.mission_id).state, m.state);
}

// An empty plan is still journaled, so the line count stays at five and only the active node is
// absent.
TEST(BeginMission, EmptyPlanHasNoNodesAndNoActiveNode) {
  TempDir ws;
  Executor ex;
  begin_mission(start_in(ws.path()), ex.slots(), "tidy up", {});
  const auto lines = journal_of(*ex.mission);
  ASSERT_EQ(lines.size(), 5u);
  EXPECT_EQ(lines[4].event, records::MissionEvent(records::PlanRevisedEvent{
                                {}, std::nullopt, "Vazir produced the initial plan"}));
  EXPECT_FALSE(ex.mission->state.focus.active_node);
}

TEST(BeginMission, PreviewAndPermissionAskerChooseRiskAndMode) {
  struct Case {
    bool preview, asker;
    const char* risk;
    const char* mode;
  };
  // The second row is the one that decides precedence: with both flags set, preview wins and
  // nobody is asked.
  const Case cases[] = {
      {true, false, "preview_only", "preview"},
      {true, true, "preview_only", "preview"},
      {false, true, "workspace_mutation", "ask"},
      {false, false, "workspace_mutation", "unattended"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "preview " << c.preview << ", asker " << c.asker);
    TempDir ws;
    MissionStart start = start_in(ws.path());
    start.preview = c.preview;
    start.asks_permission = c.asker;
    Executor ex;
    begin_mission(start, ex.slots(), "task", {});
    EXPECT_EQ(ex.mission->state.contract.risk, c.risk);
    // The history holds its own copy of the contract, which must carry the same risk as the
    // current one.
    EXPECT_EQ(ex.mission->state.contract_history.at(0).contract.risk, c.risk);
    EXPECT_EQ(ex.mission->state.policy.execution_mode, c.mode);
  }
}

TEST(BeginMission, SecondMissionKeepsTheFirstEnvironmentAndLeavesItsFilesAlone) {
  TempDir ws;
  Executor ex;
  const MissionStart start = start_in(ws.path());
  begin_mission(start, ex.slots(), "first task", chain({"a"}));
  // A copy, because the next beginning replaces the mission in the slot.
  const Mission first = *ex.mission;
  const std::string first_journal = fs::read_whole_file(first.journal_path, kJournalLimit);

  // Probed again, the workspace would now look different.
  ws.write("AGENTS.md", "be brief\n");
  begin_mission(start, ex.slots(), "second task", chain({"b", "c"}));

  EXPECT_EQ(ex.mission->state.identity.mission_id, kRun + "-2");
  EXPECT_EQ(ex.missions_begun, 2u);
  EXPECT_EQ(ex.mission->state.environment, first.state.environment);
  // Shows that the added file does change a fresh probe; without this, the equality above would
  // hold even if the workspace were probed again.
  EXPECT_NE(ex.mission->state.environment, probe_environment(ws.path()));
  EXPECT_EQ(fs::read_whole_file(first.journal_path, kJournalLimit), first_journal);
}

TEST(BeginMission, RelativeRootIsRecordedCanonical) {
  TempDir ws;
  const fsys::path here = fsys::current_path();
  // The working directory belongs to the whole process, so it has to be put back before any
  // assertion can leave the test.
  fsys::current_path(ws.path().parent_path());
  Executor ex;
  // The failure is caught as text and not thrown through the test, so the line restoring the
  // directory runs in either case.
  const std::string error = failure(
      [&] { begin_mission(start_in(ws.path().filename()), ex.slots(), "task", {}); });
  fsys::current_path(here);
  ASSERT_EQ(error, "");
  const std::string root = fsys::canonical(ws.path()).string();
  EXPECT_EQ(ex.mission->state.workspace.root_identity, root);
  // The contract's scope must name the resolved path too, or it would mean another folder once the
  // working directory changes.
  EXPECT_EQ(ex.mission->state.contract.scope, records::TextList{root});
}

TEST(BeginMission, FailuresBeforeTheJournalLeaveNothingAttached) {
  struct Case {
    const char* name;
    std::string run_id;
    std::string task;
    std::string failure;
    std::uint64_t missions_begun;  // afterwards
  };
  // The dash and number count towards the length: 95 characters and "-1" make 97, one too many,
  // while the 94 used after the loop make exactly 96.
  const Case cases[] = {
      {"blank task", kRun, " \t\n", "mission outcome cannot be empty", 1},
      {"run id with a dot", "42.7", "task", "mission id must be 1-96 safe ASCII characters", 1},
      {"id of 97 characters", std::string(95, 'r'), "task",
       "mission id must be 1-96 safe ASCII characters", 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    MissionStart start = start_in(ws.path());
    start.run_id = c.run_id;
    Executor ex;
    EXPECT_EQ(failure([&] { begin_mission(start, ex.slots(), c.task, {}); }), c.failure);
    // The number is taken before the task and id are checked, so a refused beginning still uses
    // it.
    EXPECT_EQ(ex.missions_begun, c.missions_begun);
    EXPECT_TRUE(ex.environment) << "the probed environment is kept";
    EXPECT_FALSE(ex.mission);
    EXPECT_FALSE(entry_exists(ws.path() / ".vireton")) << "nothing is written";
  }
  // 96 characters is still an id.
  TempDir ws;
  MissionStart start = start_in(ws.path());
  start.run_id = std::string(94, 'r');
  Executor ex;
  EXPECT_EQ(failure([&] { begin_mission(start, ex.slots(), "task", {}); }), "");
}

TEST(BeginMission, ProbeFailureChangesNothing) {
  TempDir ws;
  // A folder where the probe expects a regular file makes the probe itself fail, before anything
  // else happens.
  fsys::create_directory(ws.path() / "go.mod");
  Executor ex;
  EXPECT_EQ(failure([&] { begin_mission(start_in(ws.path()), ex.slots(), "task", {}); }),
            "fingerprint input is not a regular file: " +
                (fsys::canonical(ws.path()) / "go.mod").string());
  // Unlike the failures above, this one comes before the count is raised, so the next attempt
  // would still get number 1.
  EXPECT_EQ(ex.missions_begun, 0u);
  EXPECT_FALSE(ex.environment);
  EXPECT_FALSE(entry_exists(ws.path() / ".vireton"));
}

TEST(BeginMission, ExistingJournalEntryIsLeftAlone) {
  for (const bool as_folder : {false, true}) {
    SCOPED_TRACE(as_folder ? "a folder" : "a file");
    TempDir ws;
    // Makes the folder the first mission will get, so that the entry can be planted before it
    // begins.
    const fsys::path dir = ensure_mission_dir(ws.path(), kRun + "-1");
    if (as_folder) {
      fsys::create_directory(dir / "journal.jsonl");
    } else {
      ws.write(".vireton/missions/" + kRun + "-1/journal.jsonl", "not mine\n");
    }
    Executor ex;
    EXPECT_EQ(failure([&] {
                // Begun with checkpoints so that there is a lock to leave behind: the check below
                // then shows that none stays in the slot after the refusal.
                begin_mission(with_checkpoints(start_in(ws.path())), ex.slots(), "task", {});
              }),
              "mission `" + kRun + "-1` already exists");
    EXPECT_FALSE(ex.mission);
    EXPECT_FALSE(ex.lock);
    if (!as_folder) {
      EXPECT_EQ(ws.read(".vireton/missions/" + kRun + "-1/journal.jsonl"), "not mine\n");
    }
    // The entry must still be of the kind that was planted, neither removed nor replaced.
    EXPECT_TRUE(fsys::is_directory(dir / "journal.jsonl") == as_folder);
    // The next call takes the next id.
    begin_mission(start_in(ws.path()), ex.slots(), "task", {});
    // The refused attempt used up number 1, so the taken folder does not block the executor for
    // good.
    EXPECT_EQ(ex.mission->state.identity.mission_id, kRun + "-2");
  }
}

TEST(BeginMission, SymlinkOnTheMissionPathIsRefused) {
  TempDir ws, elsewhere;
  // The link leads to a real, writable folder, so following it would succeed and put the journal
  // outside the workspace.
  fsys::create_directory_symlink(elsewhere.path(), ws.path() / ".vireton");
  Executor ex;
  EXPECT_EQ(failure([&] { begin_mission(start_in(ws.path()), ex.slots(), "task", {}); }),
            "mission storage path contains a symlink: " + (ws.path() / ".vireton").string());
  // The refusal has to come before any folder is made through the link.
  EXPECT_TRUE(fsys::is_empty(elsewhere.path()));
  EXPECT_FALSE(ex.mission);
}

TEST(BeginMission, LockIsHeldOnlyWithCheckpoints) {
  TempDir ws;
  Executor ex;
  begin_mission(with_checkpoints(start_in(ws.path())), ex.slots(), "first", {});
  ASSERT_TRUE(ex.lock);
  // Kept so that the first mission's lock can still be tried after the slot holds another mission.
  const Mission first = *ex.mission;
  EXPECT_EQ(ex.lock->path(), first.dir / "execution.lock");
  // The second attempt comes from the same process and is refused all the same, so the lock also
  // guards against two executors within one process.
  EXPECT_TRUE(failure([&] { acquire_execution_lock(first); }).starts_with(kHeld));

  // A mission begun without checkpoints takes no lock and lets go of the
  // one held before.
  begin_mission(start_in(ws.path()), ex.slots(), "second", {});
  EXPECT_FALSE(ex.lock);
  EXPECT_FALSE(entry_exists(ex.mission->dir / "execution.lock"));
  EXPECT_TRUE(lock_free(first));

  // And one with checkpoints again holds its own.
  begin_mission(with_checkpoints(start_in(ws.path())), ex.slots(), "third", {});
  ASSERT_TRUE(ex.lock);
  EXPECT_FALSE(lock_free(*ex.mission));
}

TEST(BeginMission, LockHeldElsewhereLeavesNothingHalfAttached) {
  TempDir ws;
  Executor ex;
  const MissionStart start = with_checkpoints(start_in(ws.path()));
  begin_mission(start, ex.slots(), "first", {});
  const Mission first = *ex.mission;

  // Someone already holds the folder the next mission will get.
  const fsys::path next = ensure_mission_dir(ws.path(), kRun + "-2");
  // The lock needs only a mission that names the folder, so a bare one with an empty state will
  // do. The variable must live to the end of the test, as the lock is let go when it is destroyed.
  const ExecutionLock other = acquire_execution_lock(Mission::begin(next, {}));

  // The new lock is taken before the old mission and lock are given up. With the order reversed,
  // this failure would leave the executor with neither.
  const std::string error = failure([&] { begin_mission(start, ex.slots(), "second", {}); });
  EXPECT_TRUE(error.starts_with(kHeld + ": locking " + (next / "execution.lock").string()))
      << error;
  EXPECT_FALSE(entry_exists(next / "journal.jsonl")) << "no creation line without the lock";
  ASSERT_TRUE(ex.mission);
  EXPECT_EQ(ex.mission->state, first.state) << "the earlier mission stays attached";
  ASSERT_TRUE(ex.lock);
  EXPECT_EQ(ex.lock->path(), first.dir / "execution.lock");
  EXPECT_FALSE(lock_free(first)) << "the earlier lock is still held";
  // Number 2 is spent although its mission never began; the next attempt would be number 3.
  EXPECT_EQ(ex.missions_begun, 2u);
}

TEST(BeginMission, FailedCreationAppendReleasesTheNewLock) {
  TempDir ws;
  Executor ex;
  // Within the state's limit, beyond what one journal line may hold.
  const std::string task(kJournalLineLimit, 'x');
  // By this point the lock has been taken, so the failure has something to undo.
  EXPECT_EQ(failure([&] {
              begin_mission(with_checkpoints(start_in(ws.path())), ex.slots(), task, {});
            }),
            "mission event exceeds its 1048576 byte limit");
  EXPECT_FALSE(ex.mission);
  EXPECT_FALSE(ex.lock);
  const fsys::path dir = mission_dir(ws.path(), kRun + "-1");
  EXPECT_FALSE(entry_exists(dir / "journal.jsonl"));
  // Tries the lock on the folder itself, since no mission is attached to ask. It would fail if the
  // failed beginning still held the lock.
  EXPECT_TRUE(lock_free(Mission::begin(dir, {})));
}

TEST(RecordMissionEvent, WithoutAMissionWritesNothing) {
  TempDir ws;
  std::optional<Mission> none;
  // Both functions take the slot and not a mission, so callers need not check whether one is
  // attached.
  record_mission_event(none, records::TransitionEvent{MissionPhase::intake, MissionPhase::recon,
                                                      "because"});
  record_phase_transition(none, MissionPhase::recon, "because");
  EXPECT_TRUE(fsys::is_empty(ws.path()));

  Executor ex;
  // Leaves the mission in the baseline phase with five lines, which the steps below build on.
  begin_mission(start_in(ws.path()), ex.slots(), "task", {});
  // Already there: no line.
  record_phase_transition(ex.mission, MissionPhase::baseline, "again");
  EXPECT_EQ(ex.mission->sequence, 5u);
  // Only the target phase is named; the phase being left comes from the mission's state. The call
  // after it writes an event directly and has to name both.
  record_phase_transition(ex.mission, MissionPhase::plan, "plan the work");
  record_mission_event(ex.mission, records::TransitionEvent{MissionPhase::plan,
                                                            MissionPhase::execute, "go"});
  // Five lines from the beginning and two from the moves to plan and execute; the repeated move to
  // baseline added none.
  EXPECT_EQ(journal_of(*ex.mission).size(), 7u);
  EXPECT_EQ(ex.mission->state.focus.phase, MissionPhase::execute);
}

}  // namespace
}  // namespace vireton::mission
