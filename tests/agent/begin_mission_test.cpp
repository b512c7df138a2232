/*
 * Checks how begin_mission fills an executor's mission from an outcome and a list of steps, and
 * when it takes the execution lock. The limits given to parts_for become the mission's budget, and
 * the run id with a running count becomes its id. check_restore_preconditions has to run before
 * begin_mission for the lock to be held.
 */
#include "vireton/agent/begin_mission.h"

#include <gtest/gtest.h>

#include "agent/executor_fixture.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/mission/store.h"

namespace vireton::agent {
namespace {

using vireton::testing::failure;
using vireton::testing::TempDir;
using testing::parts_for;

TEST(BeginMission, RecordsThePlanAndWhatTheExecutorIs) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path(), {40, 6, 2}, 4096));
  begin_mission(z, "add a flag", {"read the parser", "add the flag"});
  ASSERT_TRUE(z.mission);
  // This refers into the current mission, so it must not be used after another begin_mission
  // replaces that mission.
  const records::MissionState& s = z.mission->state;
  EXPECT_EQ(s.identity.mission_id, z.tracer.run_id + "-1");
  EXPECT_EQ(s.contract.outcome, "add a flag");
  EXPECT_EQ(s.focus.phase, records::MissionPhase::baseline);
  EXPECT_EQ(s.budget.token_limit, 4096U);
  EXPECT_EQ(s.budget.tool_limit, 40U);
  EXPECT_TRUE(s.policy.tool_grants.contains("write_file"));
  EXPECT_EQ(s.policy.execution_mode, "unattended");
  ASSERT_EQ(s.plan.size(), 2U);
  const records::PlanNode& second = s.plan.at("step-2");
  EXPECT_EQ(second.expected_output, "add the flag");
  // Steps form a chain in the order given: step-2 waits for step-1, which is therefore the active
  // node at the start.
  EXPECT_EQ(second.dependencies, std::vector<std::string>{"step-1"});
  EXPECT_EQ(s.focus.active_node, "step-1");
  EXPECT_EQ(z.missions_begun, 1U);
  EXPECT_TRUE(z.environment);
  // Without persistence nobody is kept out.
  EXPECT_FALSE(z.mission_lock);
  EXPECT_NO_THROW(mission::acquire_execution_lock(*z.mission));
}

TEST(BeginMission, HoldsTheLockOnlyWhilePersistenceIsOn) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  check_restore_preconditions(z, "identity");
  begin_mission(z, "add a flag", {"add the flag"});
  ASSERT_TRUE(z.mission_lock);
  // rfind with position 0 finds a match at the very start or not at all, so this is a prefix check
  // on the error text.
  EXPECT_EQ(failure([&] { mission::acquire_execution_lock(*z.mission); })
                .rfind("mission already has an active executor", 0),
            0U);

  // A second mission replaces the first, and its lock with it.
  const mission::Mission first = *z.mission;
  begin_mission(z, "and document it", {"write the docs"});
  EXPECT_EQ(z.mission->state.identity.mission_id, z.tracer.run_id + "-2");
  EXPECT_TRUE(z.mission_lock);
  EXPECT_NO_THROW(mission::acquire_execution_lock(first));
}

}  // namespace
}  // namespace vireton::agent
