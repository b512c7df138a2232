#include "vireton/app/entry.h"
#include "vireton/eval/driver.h"
#include "vireton/providers/presets.h"

// The rooms above start-up, handed to it here: one line each.
int main(int argc, char** argv) {
  vireton::app::ProgramRooms rooms;
  rooms.providers = vireton::providers::provider_entry_points;
  rooms.eval = vireton::eval::run_eval_command;
  return vireton::app::program_main(argc, argv, rooms);
}
