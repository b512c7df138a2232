// How a foreground run takes SIGINT, SIGTERM and SIGHUP, seen from a small
// program that raises them on itself in a given order: each raise has
// been handled when it returns, so every order is exact. Closing a
// terminal sends the hangup twice (the shell's, then the kernel's): a
// repeated hangup, or one while a stop is under way, is the same request
// and must not cut the run's ending short, while a distinct request (Ctrl-C,
// SIGTERM) after the first still quits at once.

#include <signal.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/sanitizer_options.h"
#include "vireton/base/process.h"

namespace vireton::interrupt {
namespace {

struct Case {
  const char* name;
  std::vector<std::string> steps;
  std::string out;
  // The signal that ends the driver.
  int signal;
};

TEST(ForegroundRuns, TakesEachSignalAsTheRequestItIs) {
  const Case cases[] = {
      {"a repeated hangup is one request",
       {"arm", "HUP", "taken", "HUP", "ending", "end"},
       "alive after HUP\ninterrupt taken\nalive after HUP\nending HUP\n",
       SIGHUP},
      {"a hangup once the run is disarmed, while the program ends",
       {"arm", "HUP", "taken", "disarm", "HUP", "end"},
       "alive after HUP\ninterrupt taken\nalive after HUP\n",
       SIGHUP},
      {"a hangup after SIGTERM is absorbed, and SIGTERM still ends it",
       {"arm", "TERM", "taken", "HUP", "disarm", "HUP", "ending", "end"},
       "alive after TERM\ninterrupt taken\nalive after HUP\nalive after HUP\nending TERM\n",
       SIGTERM},
      {"a hangup after Ctrl-C ends the program once the run has",
       {"arm", "INT", "taken", "HUP", "ending", "end"},
       "alive after INT\ninterrupt taken\nalive after HUP\nending HUP\n",
       SIGHUP},
      {"Ctrl-C after a hangup quits at once",
       {"arm", "HUP", "taken", "INT"},
       "alive after HUP\ninterrupt taken\n",
       SIGINT},
      {"SIGTERM after a hangup quits at once",
       {"arm", "HUP", "taken", "TERM"},
       "alive after HUP\ninterrupt taken\n",
       SIGTERM},
      {"a second Ctrl-C quits at once", {"arm", "INT", "taken", "INT"},
       "alive after INT\ninterrupt taken\n", SIGINT},
      {"a second SIGTERM quits at once", {"arm", "TERM", "taken", "TERM"},
       "alive after TERM\ninterrupt taken\n", SIGTERM},
      {"a hangup with no run armed", {"HUP"}, "", SIGHUP},
      {"a hangup after a run ended undisturbed", {"arm", "disarm", "HUP"}, "", SIGHUP},
      {"a run armed after a Ctrl-C'd one takes its own first signal",
       {"arm", "INT", "taken", "disarm", "arm", "HUP", "taken", "ending", "end"},
       "alive after INT\ninterrupt taken\nalive after HUP\ninterrupt taken\nending HUP\n",
       SIGHUP},
      {"a hangup between runs reaches the next run as it is armed",
       {"arm", "INT", "taken", "disarm", "HUP", "arm", "taken", "end"},
       "alive after INT\ninterrupt taken\nalive after HUP\ninterrupt taken\n",
       SIGHUP},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    process::Command command;
    command.program = vireton::testing::driver_path("base", "interrupt_driver");
    command.args = c.steps;
    command.env = vireton::testing::with_sanitizer_options({});
    command.timeout = std::chrono::seconds(120);
    const process::Outcome outcome = process::run(command);
    ASSERT_FALSE(outcome.timed_out);
    EXPECT_EQ(outcome.out, c.out) << outcome.err;
    EXPECT_EQ(outcome.signal, std::optional<int>(c.signal))
        << "exit code " << outcome.exit_code.value_or(-1) << "\n" << outcome.err;
  }
}

}  // namespace
}  // namespace vireton::interrupt
