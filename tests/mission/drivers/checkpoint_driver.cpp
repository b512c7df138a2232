// Started by the mission tests as a real process:
//
//   checkpoint_driver <root> <run id> <payload JSON>
//
// begins a mission with conversation checkpoints on (so it holds the
// execution lock), writes one checkpoint of the payload, prints
// "checkpointed <mission id>" and waits to be killed.

#include <unistd.h>

#include <cstdio>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/mission/begin.h"
#include "vireton/mission/checkpoint.h"

int main(int argc, char** argv) {
  using namespace vireton;
  if (argc != 4) {
    std::fprintf(stderr, "usage: checkpoint_driver <root> <run id> <payload JSON>\n");
    return 2;
  }
  try {
    mission::MissionStart start;
    start.workspace_root = argv[1];
    start.run_id = argv[2];
    start.tool_names = {"read_file", "edit_file"};
    start.max_output_tokens = 1024;
    start.step_ceiling = 10;
    start.checkpoint_policy_identity = "driver-policy";

    std::optional<records::EnvironmentRecord> environment;
    std::uint64_t missions_begun = 0;
    std::optional<mission::Mission> mission;
    std::optional<mission::ExecutionLock> lock;
    records::PlanNode node;
    node.id = "step-1";
    node.status = "pending";
    node.expected_output = "accept tabs";
    node.proof = "verification";
    mission::begin_mission(start, {environment, missions_begun, mission, lock},
                           "make the parser accept tabs", {node});
    mission::write_conversation_checkpoint(*mission, nlohmann::json::parse(argv[3]));
    std::printf("checkpointed %s\n", mission->state.identity.mission_id.c_str());
    std::fflush(stdout);
    for (;;) ::pause();  // still holding the lock
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.alternate().c_str());
    return 1;
  }
}
