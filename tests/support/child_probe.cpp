#include "support/child_probe.h"

#include <dirent.h>
#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>

namespace vireton::testing {

std::vector<pid_t> grandchild_pids(const std::string& out) {
  std::vector<pid_t> pids;
  std::istringstream words(out);
  std::string word;
  while (words >> word) {
    long pid = 0;
    if (word == "grandchild" && words >> pid) pids.push_back(static_cast<pid_t>(pid));
  }
  return pids;
}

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
    std::ifstream in(std::string("/proc/self/task/") + entry->d_name + "/children");
    long pid = 0;
    while (in >> pid) pids.insert(static_cast<pid_t>(pid));
  }
  ::closedir(tasks);
  return pids;
}

}  // namespace vireton::testing
