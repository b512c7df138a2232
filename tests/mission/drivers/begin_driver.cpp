// Started by the mission tests as a real process:
//
//   begin_driver <root> <run id>
//
// begins a mission in <root> the way a run does, prints "begun <mission
// id>" and exits.

#include <cstdio>
#include <optional>
#include <string>

#include "vireton/base/error.h"
#include "vireton/mission/begin.h"

int main(int argc, char** argv) {
  using namespace vireton;
  if (argc != 3) {
    std::fprintf(stderr, "usage: begin_driver <root> <run id>\n");
    return 2;
  }
  try {
    mission::MissionStart start;
    start.workspace_root = argv[1];
    start.run_id = argv[2];
    start.tool_names = {"read_file"};
    start.max_output_tokens = 1024;
    start.step_ceiling = 10;

    std::optional<records::EnvironmentRecord> environment;
    std::uint64_t missions_begun = 0;
    std::optional<mission::Mission> mission;
    std::optional<mission::ExecutionLock> lock;
    mission::begin_mission(start, {environment, missions_begun, mission, lock}, "look around", {});
    std::printf("begun %s\n", mission->state.identity.mission_id.c_str());
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.alternate().c_str());
    return 1;
  }
  return 0;
}
