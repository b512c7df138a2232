// Started by the base tests, as root or as another user:
//
//   view_driver <folder> <upper> <work> <program> [<arg>...]
//
// runs <program> in a view of <folder> with <upper> over it, from inside
// <folder>, and prints "exit N" after its output, or "refused: why" when it
// could not start.

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "vireton/base/error.h"
#include "vireton/base/isolation.h"
#include "vireton/base/process.h"

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: view_driver <folder> <upper> <work> <program> [<arg>...]\n");
    return 2;
  }
  vireton::process::Command command;
  command.program = argv[4];
  for (int i = 5; i < argc; ++i) command.args.emplace_back(argv[i]);
  command.cwd = argv[1];
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  command.view = std::make_shared<vireton::isolation::View>(
      vireton::isolation::View{.folder = argv[1], .upper = argv[2], .work = argv[3]});
  try {
    const vireton::process::Outcome out = vireton::process::run(command);
    std::fputs(out.out.c_str(), stdout);
    std::fputs(out.err.c_str(), stderr);
    std::printf("exit %d\n", out.exit_code.value_or(-1));
  } catch (const vireton::Error& e) {
    std::printf("refused: %s\n", e.alternate().c_str());
  }
  return 0;
}
