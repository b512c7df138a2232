// Started by the base tests under strace:
//
//   folders_driver <path>
//
// makes <path> and its missing ancestors the way record writers do, then
// prints "made" (a write the tests find in the recorded calls).

#include <cstdio>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: folders_driver <path>\n");
    return 2;
  }
  try {
    vireton::fs::create_private_directories(argv[1]);
  } catch (const vireton::Error& e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
  std::fputs("made\n", stdout);
  return 0;
}
