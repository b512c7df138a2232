// A stand-in for the program started as `helper & exec program`: it starts
// with children of its own, the shell's. DIR/inherited names one that
// sleeps; another, once DIR/go exists, starts a process that sleeps, names
// it in DIR/orphan and ends, so that the sleeper comes to this program as
// an orphan. The program keeps a job going (so that it takes orphans in),
// writes DIR/go, waits until the orphan is its child, then runs PROBE as a
// job whose program starts a daemon and kills its keeper, and prints
// whether each of the three is still there.
//
//   inherited_driver PROBE DIR

#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace {

// The state letter and the parent and start time fields of /proc/PID/stat;
// a state of 0 when it is gone.
struct Stat {
  char state = 0;
  pid_t parent = -1;
  long long start = -1;
};

Stat stat_of(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string text;
  if (!std::getline(in, text)) return {};
  std::istringstream fields(text.substr(text.rfind(')') + 2));
  Stat stat;
  std::string skip;
  fields >> stat.state >> stat.parent;
  for (int field = 5; field < 22; ++field) fields >> skip;
  fields >> stat.start;
  return stat;
}

// Now in the clock ticks of /proc's start times.
long long ticks_now() {
  timespec now{};
  ::clock_gettime(CLOCK_BOOTTIME, &now);
  const long per_second = ::sysconf(_SC_CLK_TCK);
  return static_cast<long long>(now.tv_sec) * per_second +
         static_cast<long long>(now.tv_nsec) / (1'000'000'000L / per_second);
}

template <typename F>
bool until(F&& done) {
  const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= limit) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

pid_t pid_in(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = -1;
  in >> pid;
  return pid;
}

const char* there(pid_t pid) {
  const char state = stat_of(pid).state;
  if (state == 0) return ::kill(pid, 0) != 0 && errno == ESRCH ? "reaped" : "unknown";
  return state == 'Z' ? "ended" : "running";
}

}  // namespace

int main(int argc, char** argv) {
  using namespace vireton;
  if (argc != 3) return 2;
  const std::filesystem::path dir = argv[2];
  process::Command probe;
  probe.program = argv[1];
  try {
    probe.args = {"sleep", "30000"};
    process::Child kept = process::Child::spawn(probe);

    std::ofstream(dir / "go").close();
    pid_t orphan = -1;
    if (!until([&] {
          orphan = pid_in(dir / "orphan");
          return orphan > 0 && stat_of(orphan).parent == ::getpid();
        })) {
      return 3;
    }
    // The keeper killed below starts at least a clock tick after the orphan.
    const long long orphan_start = stat_of(orphan).start;
    if (!until([&] { return ticks_now() > orphan_start; })) return 4;

    probe.args = {"grandchild", "setsid,detach", "30000", "kill-parent", "sleep", "30000"};
    probe.timeout = std::chrono::seconds(60);
    const process::Outcome outcome = process::run(probe);
    const std::string out = outcome.out;
    const pid_t daemon = static_cast<pid_t>(std::stol(out.substr(out.find("grandchild ") + 11)));

    const std::string report = std::string("inherited ") + there(pid_in(dir / "inherited")) +
                               "\norphan " + there(orphan) + "\ndaemon " + there(daemon) + "\n";
    write_all(1, report);
    kept.kill_group();
    kept.wait();
  } catch (const Error& e) {
    std::fprintf(stderr, "%s\n", e.alternate().c_str());
    return 5;
  }
  return 0;
}
