#pragma once
// The cgroups a process made for its jobs, as the tests that check none
// outlives what it was for look for them.

#include <sys/types.h>

#include <string>
#include <vector>

namespace vireton::testing {

// The cgroups ("vireton-{pid}-...") that process `pid` made for its jobs
// and that are still there, in every cgroup hierarchy mounted.
std::vector<std::string> job_cgroups_of(pid_t pid);

}  // namespace vireton::testing
