#pragma once
// This process's memory as the kernel reports it.

#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>

namespace vireton::bench {

// A "kB" line of /proc/self/status ("VmRSS:", "VmHWM:"); 0 when missing.
// VmHWM, unlike getrusage's peak, is not raised by the image this process
// replaced at exec.
inline long status_kb(std::string_view field) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(field, 0) == 0) return std::atol(line.c_str() + field.size());
  }
  return 0;
}

}  // namespace vireton::bench
