#include "vireton/app/entry.h"
#include "vireton/providers/presets.h"

int main(int argc, char** argv) {
  return vireton::app::program_main(argc, argv, vireton::providers::provider_entry_points);
}
