#pragma once
// What the process tests ask about the children they started with the probe
// program (whose path is probe_path(), support/build_paths.h).

#include <sys/types.h>

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace vireton::testing {

// Every pid the probe printed for its "grandchild" actions, in order.
std::vector<pid_t> grandchild_pids(const std::string& out);

// Killed and reaped: not even a zombie is left.
bool reaped(pid_t pid);

// Neither gone nor a zombie waiting for whoever adopted it: some thread of
// it still runs, whatever the state of its main thread, which may have
// ended before the others.
bool running(pid_t pid);

// Every process whose parent is this one (zombies included), from all
// threads' child lists.
std::set<pid_t> own_children();

// Every live process on the machine with a thread working in `folder`
// (removed since, or not; a process whose main thread has ended
// included): what a run there left behind, in whatever PID namespace.
// Only processes this one may look into are seen.
std::set<pid_t> processes_in(const std::filesystem::path& folder);

// The pid, as this process sees it, of the process that its own PID
// namespace knows as `inner` and that works in `folder`; -1 when none
// does. A process in this process's namespace is its own inner pid.
pid_t outer_pid(pid_t inner, const std::filesystem::path& folder);

}  // namespace vireton::testing
