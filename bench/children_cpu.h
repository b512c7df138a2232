#pragma once
// The user and system time of this process's children that have ended and
// been waited for, for benchmarks whose work is done by the programs they
// start.

#include <sys/resource.h>
#include <sys/time.h>

namespace vireton::bench {

inline double children_cpu_seconds() {
  struct rusage usage {};
  ::getrusage(RUSAGE_CHILDREN, &usage);
  const auto seconds = [](const struct timeval& t) {
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6;
  };
  return seconds(usage.ru_utime) + seconds(usage.ru_stime);
}

}  // namespace vireton::bench
