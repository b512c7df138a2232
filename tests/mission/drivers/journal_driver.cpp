// Started by the mission tests as a real process:
//
//   journal_driver append <root> <id>   prints "appending" once the mission
//                                       is open, then appends events until
//                                       killed
//   journal_driver lock <root> <id>     takes the execution lock, starts a
//                                       child (sleep), prints "locked <pid>"
//                                       and waits to be killed

#include <spawn.h>
#include <unistd.h>

#include <cstdio>
#include <random>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/store.h"

extern char** environ;

namespace {

using namespace vireton;

// Stays well inside the journal's limit over every round a test runs.
constexpr std::uint64_t kStopAt = 32u << 20;

int append(const std::string& root, const std::string& id) {
  mission::Mission m = mission::replay_mission(root, id);
  std::mt19937 rng(static_cast<unsigned>(::getpid()));
  std::printf("appending\n");
  std::fflush(stdout);
  for (std::uint64_t i = 0; m.journal_end < kStopAt; ++i) {
    // Several-byte characters, so that kills land inside them too.
    std::string content;
    const std::size_t pieces = rng() % 200;
    for (std::size_t p = 0; p < pieces; ++p) content += (rng() % 2) ? "\u00e9\u2211" : "ab";
    if (i % 7 == 3) {
      mission::append_journal_event(m, records::CheckpointEvent{fmt::format("cp-{}", i), true});
    } else {
      mission::append_journal_event(
          m, records::KnowledgeRecordedEvent{{fmt::format("k{}", rng() % 40),
                                              records::KnowledgeKind::observed, content,
                                              "driver", i}});
    }
  }
  return 0;
}

int lock(const std::string& root, const std::string& id) {
  mission::Mission m = mission::replay_mission(root, id);
  mission::ExecutionLock held = mission::acquire_execution_lock(m);
  pid_t child = 0;
  char arg0[] = "sleep";
  char arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  if (::posix_spawn(&child, "/bin/sleep", nullptr, nullptr, argv, environ) != 0) return 3;
  std::printf("locked %d\n", static_cast<int>(child));
  std::fflush(stdout);
  for (;;) ::pause();
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: journal_driver append|lock <root> <id>\n");
    return 2;
  }
  const std::string_view mode = argv[1];
  try {
    if (mode == "append") return append(argv[2], argv[3]);
    if (mode == "lock") return lock(argv[2], argv[3]);
  } catch (const vireton::Error& e) {
    std::fprintf(stderr, "%s\n", e.alternate().c_str());
    return 1;
  }
  return 2;
}
