/*
 * Answers questions about processes by probing with signal 0 and reading /proc. The scans by
 * folder list the numbered entries, resolve each working-folder link and compare it with the
 * folder by path components. Processes may vanish during a scan: an entry that can no longer be
 * opened or read is skipped.
 */
#include "support/child_probe.h"

#include <dirent.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>

namespace vireton::testing {

std::vector<pid_t> grandchild_pids(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream words(out);
  std::string word;
  while (words >> word) {
    long pid = 0;
    // A number is read only after the word: "grandchild 42 ok grandchild 43" gives 42 and 43.
    if (word == "grandchild" && words >> pid) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

// Signal 0 delivers nothing and only checks the pid; a zombie still has one, so ESRCH means it was
// reaped.
bool reaped(pid_t pid) { return ::kill(pid, 0) != 0 && errno == ESRCH; }

bool running(pid_t pid) {
  const std::string tasks_path = "/proc/" + std::to_string(pid) + "/task";
  DIR* tasks = ::opendir(tasks_path.c_str());
  if (tasks == nullptr) return false;
  bool live = false;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream stat(tasks_path + "/" + entry->d_name + "/stat");
    std::string line;
    if (!std::getline(stat, line)) continue;
    // The name in parentheses may itself hold spaces or ')', so the last ')' is sought: in "42 (a
    // b) S 1" it is at 7 and the state at 9.
    const auto close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z' &&
        line[close + 2] != 'X') {
      live = true;
      break;
    }
  }
  ::closedir(tasks);
  return live;
}

std::set<pid_t> own_children() {
  std::set<pid_t> pids;
  DIR* tasks = ::opendir("/proc/self/task");
  if (tasks == nullptr) return pids;
  while (dirent* entry = ::readdir(tasks)) {
    if (entry->d_name[0] == '.') continue;
    // The kernel lists children under the thread that created them, so one thread's file isn't
    // enough.
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    long pid = 0;
    while (in >> pid) pids.insert(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return pids;
}

namespace {

// The folder a /proc link names, without the mark of a removed one.
std::optional<std::filesystem::path> link_target(const std::string& link) {
  char text[4096];
  const ssize_t got = ::readlink(link.c_str(), text, sizeof text);
  if (got <= 0) return std::nullopt;
  std::string path(text, static_cast<std::size_t>(got));
  constexpr std::string_view kDeleted = " (deleted)";
  if (path.ends_with(kDeleted)) path.resize(path.size() - kDeleted.size());
  return std::filesystem::path(path);
}

bool lies_in(const std::filesystem::path& path, const std::filesystem::path& folder) {
  // Comparing components rather than text keeps /tmp/ab out of /tmp/a, while /tmp/a itself and
  // /tmp/a/b lie in it.
  const auto [end, at] = std::mismatch(folder.begin(), folder.end(), path.begin(), path.end());
  return end == folder.end();
}

// Each numbered entry of the folder, as a pid.
std::vector<pid_t> numbered(const std::string& folder) {
  std::vector<pid_t> pids;
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return pids;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // The whole name must be a number, which leaves out entries such as "self".
    if (end != entry->d_name && *end == '\0') pids.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return pids;
}

}  // namespace

std::set<pid_t> processes_in(const std::filesystem::path& folder) {
  std::set<pid_t> found;
  for (const pid_t pid : numbered("/proc")) {
    // A process whose main thread has ended shows its working folder only
    // through its live threads.
    const std::string tasks = "/proc/" + std::to_string(pid) + "/task";
    for (const pid_t tid : numbered(tasks)) {
      const auto cwd = link_target(tasks + "/" + std::to_string(tid) + "/cwd");
      // The set keeps a pid once, however many of its threads match.
      if (cwd && lies_in(*cwd, folder)) found.insert(pid);
    }
  }
  return found;
}

pid_t outer_pid(pid_t inner, const std::filesystem::path& folder) {
  for (const pid_t pid : numbered("/proc")) {
    const auto cwd = link_target("/proc/" + std::to_string(pid) + "/cwd");
    if (!cwd || !lies_in(*cwd, folder)) continue;
    // "NSpid:\t<here>\t...\t<in its own namespace>"
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(status, line);) {
      if (!line.starts_with("NSpid:")) continue;
      // The innermost pid comes last: a line with 4242 and then 7 matches an inner of 7, and the
      // pid seen from here is returned.
      const std::size_t last = line.find_last_of(" \t");
      if (std::atol(line.c_str() + last + 1) == inner) return pid;
    }
  }
  return -1;
}

}  // namespace vireton::testing
