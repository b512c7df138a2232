#pragma once
// The system calls a program makes, recorded with strace, for tests of what
// reaches the disk in what order. Descriptors are shown with the path they
// name (strace -y), so "fsync(5</w/ws>)" says which folder was synced.
//
//   std::optional<SyscallTrace> t = run_traced(command, "mkdir,mkdirat,fsync");
//   if (!t) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
//   for (const Syscall& call : t->calls) ...

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/process.h"

namespace vireton::testing {

// One finished call, in the order the calls finished.
struct Syscall {
  int pid = 0;
  std::string name;    // "fsync"
  std::string args;    // what strace printed between the parentheses
  std::string result;  // what it printed after " = "

  bool succeeded() const { return !result.empty() && result[0] != '-' && result[0] != '?'; }
  // The path of the descriptor the first argument names ("" when strace
  // shows none): "/w/ws" for "5</w/ws>".
  std::string descriptor_path() const;
  // The first string argument, unescaped: the path of mkdir or open.
  std::string string_argument() const;
  // The folder a successful mkdir or mkdirat made, as an absolute path
  // when the call names one (a relative mkdir is taken as given); "" for
  // any other call.
  std::string made_folder() const;
};

struct SyscallTrace {
  process::Outcome outcome;  // of strace, which exits as the program does
  std::vector<Syscall> calls;
};

// Runs `command` under strace, following its threads and children and
// recording only `calls` (strace's "-e trace=" list), with at most
// `string_bytes` of each string argument shown (strace's own default is
// 32), and the sanitizers' options this test program has (with leak
// checks off). Nothing when strace is not installed. A strace that cannot
// trace fails the calling test.
std::optional<SyscallTrace> run_traced(process::Command command, std::string_view calls,
                                       std::size_t string_bytes = 32);

// Reads strace's own output (with -f, so each line starts with a pid):
// a call split by another thread's is joined at its "resumed" line, where
// it finished; signals and exits are passed over.
std::vector<Syscall> parse_strace(std::string_view text);

// The index of the first call from `from` on for which `match` holds, or
// calls.size().
template <class Match>
std::size_t first_call(const std::vector<Syscall>& calls, Match match, std::size_t from = 0) {
  for (std::size_t i = from; i < calls.size(); ++i) {
    if (match(calls[i])) return i;
  }
  return calls.size();
}

// Whether the folder `folder` (absolute) was made by a call before `before`
// and its parent folder synced after that call and before `before`. The
// text says what is missing ("" when nothing is).
std::string made_and_synced_before(const std::vector<Syscall>& calls, const std::string& folder,
                                   std::size_t before);

}  // namespace vireton::testing
