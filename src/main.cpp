#include "vireton/app/entry.h"
#include "vireton/providers/presets.h"
#include "vireton/rpc/mcp_config.h"

// The rooms above start-up, handed to it here: one line each.
int main(int argc, char** argv) {
  vireton::app::ProgramRooms rooms;
  rooms.providers = vireton::providers::provider_entry_points;
  rooms.mcp = vireton::rpc::mcp_attach_for;
  return vireton::app::program_main(argc, argv, rooms);
}
