// Started by the base tests to see how a foreground run takes signals:
//
//   interrupt_driver STEP...
//
// with the handler installed, carries out each step in turn and reports on
// standard output, so that a test sees how far it got before a signal
// ended it:
//   arm      arms a run
//   disarm   ends the armed run
//   HUP, INT, TERM
//            raises that signal on this thread (its handler has run when
//            the raise returns), then prints "alive after HUP" (or INT, TERM)
//   taken    waits for the owner's callback of an interrupted run, then
//            prints "interrupt taken"
//   ending   prints "ending " and the ending signal's name, or "none"
//   end      ends the process as an interrupted front end does

#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/interrupt.h"

namespace {

std::mutex g_mu;
std::condition_variable g_changed;
int g_taken = 0;  // guarded by g_mu

void say(const std::string& line) {
  std::fputs((line + "\n").c_str(), stdout);
  std::fflush(stdout);
}

const char* name_of(int signal) {
  switch (signal) {
    case SIGHUP:
      return "HUP";
    case SIGINT:
      return "INT";
    case SIGTERM:
      return "TERM";
    default:
      return "none";
  }
}

int signal_of(std::string_view step) {
  if (step == "HUP") return SIGHUP;
  if (step == "INT") return SIGINT;
  if (step == "TERM") return SIGTERM;
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  namespace interrupt = vireton::interrupt;
  interrupt::ForegroundRuns runs([] {
    std::lock_guard lock(g_mu);
    ++g_taken;
    g_changed.notify_all();
  });
  std::optional<interrupt::ForegroundRuns::Armed> armed;
  int seen = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string_view step = argv[i];
    if (step == "arm") {
      armed.emplace(runs);
    } else if (step == "disarm") {
      armed.reset();
    } else if (const int signal = signal_of(step)) {
      ::raise(signal);
      say(std::string("alive after ") + name_of(signal));
    } else if (step == "taken") {
      std::unique_lock lock(g_mu);
      // Far longer than any test waits for the end.
      if (!g_changed.wait_for(lock, std::chrono::minutes(5), [&] { return g_taken > seen; })) {
        say("no interrupt");
        return 3;
      }
      seen = g_taken;
      lock.unlock();
      say("interrupt taken");
    } else if (step == "ending") {
      say(std::string("ending ") + name_of(interrupt::ending_signal()));
    } else if (step == "end") {
      interrupt::end_as_interrupted();
    } else {
      std::fprintf(stderr, "unknown step: %s\n", argv[i]);
      return 2;
    }
  }
  say("done");
  return 0;
}
