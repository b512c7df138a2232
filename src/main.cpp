#include "vireton/acp/command.h"
#include "vireton/app/entry.h"
#include "vireton/providers/presets.h"
#include "vireton/serve/serve_command.h"

// The rooms above start-up, handed to it here: one line each.
int main(int argc, char** argv) {
  vireton::app::ProgramRooms rooms;
  rooms.providers = vireton::providers::provider_entry_points;
  rooms.acp = vireton::acp::run_acp_command;
  rooms.serve = vireton::serve::run_serve_command;
  return vireton::app::program_main(argc, argv, rooms);
}
