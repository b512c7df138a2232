/*
 * Finds the cgroup directories whose names carry a given process id, by walking each cgroup mount
 * listed in /proc/self/mountinfo.
 */
#include "support/job_cgroups.h"

#include <filesystem>
#include <system_error>

#include <fmt/core.h>

#include "vireton/base/fs.h"

namespace vireton::testing {

std::vector<std::string> job_cgroups_of(pid_t pid) {
  // The closing dash keeps process 12 from matching the directories of process 123.
  const std::string prefix = fmt::format("vireton-{}-", pid);
  std::vector<std::string> found;
  const std::string mounts = fs::read_whole_file("/proc/self/mountinfo", 1 << 20);
  for (std::size_t at = 0, end; (end = mounts.find('\n', at)) != std::string::npos; at = end + 1) {
    const std::string line = mounts.substr(at, end - at);
    // Matches both "cgroup" and "cgroup2" mounts.
    if (line.find(" - cgroup") == std::string::npos) continue;
    std::vector<std::string> fields;
    for (std::size_t from = 0, space; fields.size() < 5; from = space + 1) {
      space = line.find(' ', from);
      fields.push_back(line.substr(from, space - from));
    }
    std::error_code ec;
    // The fifth field is the mount point. Errors go to `ec`, so a directory that vanishes during
    // the walk does not throw.
    for (std::filesystem::recursive_directory_iterator it(fields[4], ec), done;
         !ec && it != done; it.increment(ec)) {
      if (it->is_directory(ec) && it->path().filename().string().starts_with(prefix)) {
        found.push_back(it->path().string());
      }
    }
  }
  return found;
}

}  // namespace vireton::testing
