#include "vireton/base/process_bound.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <charconv>
#include <mutex>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/fs.h"
#include "vireton/base/lines.h"
#include "vireton/base/process_tree.h"

namespace vireton::process {
namespace {

constexpr std::string_view kPrefix = "vireton-";

std::vector<std::string_view> split(std::string_view text, char separator) {
  std::vector<std::string_view> parts;
  for (;;) {
    const std::size_t at = text.find(separator);
    parts.push_back(text.substr(0, at));
    if (at == std::string_view::npos) return parts;
    text.remove_prefix(at + 1);
  }
}

// A path of /proc/self/mountinfo, whose blanks and backslashes are written
// as octal escapes.
std::string unescape(std::string_view field) {
  auto octal = [](char c) { return c >= '0' && c <= '7'; };
  std::string out;
  for (std::size_t i = 0; i < field.size(); ++i) {
    if (field[i] == '\\' && i + 3 < field.size() && octal(field[i + 1]) &&
        octal(field[i + 2]) && octal(field[i + 3])) {
      out.push_back(static_cast<char>((field[i + 1] - '0') * 64 + (field[i + 2] - '0') * 8 +
                                      (field[i + 3] - '0')));
      i += 3;
    } else {
      out.push_back(field[i]);
    }
  }
  return out;
}

std::string read_proc(const char* path) {
  try {
    return fs::read_whole_file(path, std::size_t{4} << 20);
  } catch (const Error&) {
    return {};
  }
}

// This process's own cgroup in each hierarchy that can bound its tasks:
// the pids controller's own hierarchy first, then the unified one (where
// the controller may be enabled for the cgroups beneath).
std::vector<std::string> own_cgroups() {
  std::string v1_path;
  std::string v2_path;
  bool v1 = false;
  bool v2 = false;
  const std::string cgroups = read_proc("/proc/self/cgroup");
  for (const std::string_view line : split_lines_dropping_ends(cgroups)) {
    // "id:controllers:path"
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) {
      v2 = true;
      v2_path = path;
    }
    for (const std::string_view controller : split(fields[1], ',')) {
      if (controller == "pids") {
        v1 = true;
        v1_path = path;
      }
    }
  }
  std::string v1_folder;
  std::string v2_folder;
  const std::string mounts = read_proc("/proc/self/mountinfo");
  for (const std::string_view line : split_lines_dropping_ends(mounts)) {
    // "id parent device root mountpoint options [tags] - type source super"
    const std::size_t dash = line.find(" - ");
    if (dash == std::string_view::npos) continue;
    const std::vector<std::string_view> mount = split(line.substr(0, dash), ' ');
    const std::vector<std::string_view> tail = split(line.substr(dash + 3), ' ');
    if (mount.size() < 5 || tail.size() < 3) continue;
    const std::string root = unescape(mount[3]);
    const std::string point = unescape(mount[4]);
    auto folder_of = [&](const std::string& path) -> std::string {
      // The cgroup must lie beneath what is mounted.
      if (root == "/") return point + (path == "/" ? "" : path);
      if (path == root) return point;
      if (path.starts_with(root + "/")) return point + path.substr(root.size());
      return {};
    };
    if (tail[0] == "cgroup" && v1 && v1_folder.empty()) {
      for (const std::string_view option : split(tail[2], ',')) {
        if (option == "pids") v1_folder = folder_of(v1_path);
      }
    } else if (tail[0] == "cgroup2" && v2 && v2_folder.empty()) {
      v2_folder = folder_of(v2_path);
    }
  }
  std::vector<std::string> folders;
  for (std::string* folder : {&v1_folder, &v2_folder}) {
    if (!folder->empty()) folders.push_back(std::move(*folder));
  }
  return folders;
}

// "vireton-{pid}-{start}-{n}": the process that made it, when it started
// (a pid alone may have gone to another since) and which of its jobs.
std::string cgroup_name(unsigned long long n) {
  static const pid_t self = ::getpid();
  static const long long started = start_time(self);
  return fmt::format("{}{}-{}-{}", kPrefix, self, started, n);
}

// Removes what processes killed before their jobs ended left beneath
// `parent`: the cgroups of processes that are gone, once empty.
void sweep(const std::string& parent) {
  DIR* dir = ::opendir(parent.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> gone;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (!name.starts_with(kPrefix)) continue;
    const std::vector<std::string_view> parts = split(name.substr(kPrefix.size()), '-');
    pid_t pid = 0;
    long long started = 0;
    auto number = [](std::string_view text, auto& into) {
      return std::from_chars(text.data(), text.data() + text.size(), into).ec == std::errc();
    };
    if (parts.size() != 3 || !number(parts[0], pid) || !number(parts[1], started)) continue;
    if (start_time(pid) != started) gone.emplace_back(name);
  }
  ::closedir(dir);
  // A cgroup that still holds a process is not removed.
  for (const std::string& name : gone) ::rmdir((parent + "/" + name).c_str());
}

bool write_text(const std::string& path, std::string_view text) {
  const UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CLOEXEC));
  return fd && ::write(fd.get(), text.data(), text.size()) == static_cast<ssize_t>(text.size());
}

}  // namespace

JobCgroup::JobCgroup(std::string folder, UniqueFd procs)
    : folder_(std::move(folder)), procs_(std::move(procs)) {}

JobCgroup::~JobCgroup() {
  procs_.reset();
  ::rmdir(folder_.c_str());
}

std::shared_ptr<const JobCgroup> JobCgroup::make(unsigned max_tasks) {
  static const std::vector<std::string> parents = own_cgroups();
  static std::once_flag swept;
  std::call_once(swept, [] {
    for (const std::string& parent : parents) sweep(parent);
  });
  // Hierarchies found unable to hold a job (not this process's to write,
  // or without the controller here) are not tried again.
  static std::mutex lock;
  static std::vector<std::string> unable;
  static std::atomic<unsigned long long> made{0};
  auto give_up = [](const std::string& parent) {
    const std::lock_guard held(lock);
    unable.push_back(parent);
  };
  for (const std::string& parent : parents) {
    {
      const std::lock_guard held(lock);
      if (std::find(unable.begin(), unable.end(), parent) != unable.end()) continue;
    }
    std::string folder = parent + "/" + cgroup_name(++made);
    if (::mkdir(folder.c_str(), 0755) != 0) {
      if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT) give_up(parent);
      continue;
    }
    // Removed again unless it can hold the job.
    auto cgroup = std::make_shared<JobCgroup>(folder, UniqueFd());
    // Without the controller enabled here there is no pids.max.
    if (!write_text(folder + "/pids.max", std::to_string(max_tasks))) {
      if (errno == ENOENT) give_up(parent);
      continue;
    }
    UniqueFd procs(::open((folder + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs) continue;
    cgroup->procs_ = std::move(procs);
    return cgroup;
  }
  return nullptr;
}

bool user_namespaces_count_apart() {
  // The kernel does not change while this process runs.
  static const bool apart = [] {
    utsname name{};
    if (::uname(&name) != 0) return false;
    int major = 0;
    int minor = 0;
    const std::string_view release = name.release;
    const char* end = release.data() + release.size();
    const auto [after_major, major_error] = std::from_chars(release.data(), end, major);
    if (major_error != std::errc() || after_major == end || *after_major != '.') return false;
    if (std::from_chars(after_major + 1, end, minor).ec != std::errc()) return false;
    return major > 5 || (major == 5 && minor >= 14);
  }();
  return apart;
}

rlim_t user_tasks() {
  const uid_t self = ::getuid();
  rlim_t tasks = 0;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return 0;
  while (const dirent* entry = ::readdir(proc)) {
    const std::string_view name = entry->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string status = read_proc(fmt::format("/proc/{}/status", name).c_str());
    // "Uid:\t{real}\t{effective}...", "Threads:\t{n}"
    const std::size_t uid_at = status.find("\nUid:\t");
    const std::size_t threads_at = status.find("\nThreads:\t");
    if (uid_at == std::string::npos || threads_at == std::string::npos) continue;
    const char* end = status.data() + status.size();
    uid_t uid = 0;
    rlim_t threads = 0;
    if (std::from_chars(status.data() + uid_at + 6, end, uid).ec != std::errc() ||
        std::from_chars(status.data() + threads_at + 10, end, threads).ec != std::errc()) {
      continue;
    }
    if (uid == self) tasks += threads;
  }
  ::closedir(proc);
  return tasks;
}

}  // namespace vireton::process
