#include "vireton/acp/command.h"
#include "vireton/app/entry.h"
#include "vireton/base/memory.h"
#include "vireton/base/output.h"
#include "vireton/eval/driver.h"
#include "vireton/providers/presets.h"
#include "vireton/serve/serve_command.h"
#include "vireton/serve/field.h"
#include "vireton/serve/repl.h"
#include "vireton/rpc/mcp_config.h"

// The rooms above start-up, handed to it here: one line each; and what the
// index builds do with the memory they free, adopted first, as it sets the
// allocator up for the whole process. Before even that, the standard
// streams the program was started without are taken, so that nothing it
// opens can take their place.
int main(int argc, char** argv) {
  vireton::hold_closed_standard_streams();
  vireton::app::ProgramRooms rooms;
  rooms.memory = vireton::adopt_index_memory_policy();
  rooms.providers = vireton::providers::provider_entry_points;
  rooms.acp = vireton::acp::run_acp_command;
  rooms.serve = vireton::serve::run_serve_command;
  rooms.repl = vireton::serve::run_repl_command;
  rooms.field = vireton::serve::run_field_command;
  rooms.eval = vireton::eval::run_eval_command;
  rooms.mcp = vireton::rpc::mcp_attach_for;
  return vireton::app::program_main(argc, argv, rooms);
}
