#include "vireton/app/entry.h"

#include <cstdio>
#include <string_view>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::app {

namespace {

// Until the full command line lands: version and a short usage.
int run(int argc, char** argv) {
  if (argc == 2 && (std::string_view(argv[1]) == "--version" ||
                    std::string_view(argv[1]) == "-V")) {
    fmt::print("vireton 0.1.0\n");
    return 0;
  }
  if (argc == 2 && (std::string_view(argv[1]) == "--help" ||
                    std::string_view(argv[1]) == "-h")) {
    fmt::print("The Vireton agentic coding harness\n\nUsage: vireton <COMMAND>\n");
    return 0;
  }
  fmt::print(stderr, "error: a subcommand is required\n\nUsage: vireton <COMMAND>\n\n"
                     "For more information, try '--help'.\n");
  return 2;
}

}  // namespace

int program_main(int argc, char** argv) {
  try {
    // Before anything starts a child or reads a key.
    tools::protect_process_secrets();
    return run(argc, argv);
  } catch (...) {
    Error e = current_error();
    fmt::print(stderr, "Error: {}\n", e.report());
    return 1;
  }
}

}  // namespace vireton::app
