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
#include <optional>
#include <set>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/fs.h"
#include "vireton/base/lines.h"
#include "vireton/base/process.h"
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

constexpr std::string_view kPids = "pids";
constexpr std::string_view kMemory = "memory";
constexpr std::string_view kCpu = "cpu";

// The share of a job's memory bound that its TCP buffers get where they
// are bounded apart (the memory controller's own hierarchy): an eighth,
// far more than a test and its own servers keep queued between them, the
// rest for everything else.
constexpr std::uint64_t kTcpShare = 8;

// The scheduler's period over which a job's CPU bound holds, the kernel's
// default: short enough that a bounded job's work flows on evenly.
constexpr std::uint64_t kCpuPeriodUs = 100'000;

// A cgroup hierarchy this process is in, where a job may be bounded.
struct Hierarchy {
  // This process's own cgroup in it.
  std::string folder;
  bool unified = false;
  // The controllers a job may need that a hierarchy of their own holds;
  // the unified one's are found by trying.
  std::vector<std::string_view> controllers;

  bool offers(std::string_view controller) const {
    return unified ||
           std::find(controllers.begin(), controllers.end(), controller) != controllers.end();
  }
};

// This process's own cgroup in each hierarchy that can bound its jobs:
// those of the pids, memory and cpu controllers' own first, then the unified
// one (where the controllers may be enabled for the cgroups beneath).
std::vector<Hierarchy> own_hierarchies() {
  struct Line {
    std::string path;
    std::vector<std::string_view> controllers;
  };
  std::vector<Line> own;
  std::optional<std::string> unified_path;
  const std::string cgroups = read_proc("/proc/self/cgroup");
  for (const std::string_view line : split_lines_dropping_ends(cgroups)) {
    // "id:controllers:path"
    const std::vector<std::string_view> fields = split(line, ':');
    if (fields.size() < 3) continue;
    const std::string_view path = line.substr(fields[0].size() + fields[1].size() + 2);
    if (fields[0] == "0" && fields[1].empty()) {
      unified_path = path;
      continue;
    }
    Line held{.path = std::string(path), .controllers = {}};
    for (const std::string_view controller : split(fields[1], ',')) {
      for (const std::string_view wanted : {kPids, kMemory, kCpu}) {
        if (controller == wanted) held.controllers.push_back(wanted);
      }
    }
    if (!held.controllers.empty()) own.push_back(std::move(held));
  }
  std::vector<Hierarchy> found(own.size());
  std::optional<Hierarchy> unified;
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
    if (tail[0] == "cgroup") {
      const std::vector<std::string_view> options = split(tail[2], ',');
      for (std::size_t i = 0; i < own.size(); ++i) {
        if (!found[i].folder.empty() || std::find(options.begin(), options.end(),
                                                  own[i].controllers.front()) == options.end()) {
          continue;
        }
        found[i] = Hierarchy{.folder = folder_of(own[i].path),
                             .unified = false,
                             .controllers = own[i].controllers};
      }
    } else if (tail[0] == "cgroup2" && unified_path && !unified) {
      unified = Hierarchy{.folder = folder_of(*unified_path), .unified = true, .controllers = {}};
    }
  }
  if (unified) found.push_back(std::move(*unified));
  std::erase_if(found, [](const Hierarchy& h) { return h.folder.empty(); });
  return found;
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

// Bounds the memory of what joins `folder`, swap included (what swap took
// beyond the bound would be the machine's), and its sockets' buffers;
// false (errno set) when the controller has no bound there. The unified
// hierarchy charges those buffers to the memory they bound; the memory
// controller's own keeps TCP's apart, charging them only once they have a
// bound of their own, so it gets a share of the bound and the rest the
// other memory.
bool bound_memory(const std::string& folder, bool unified, std::uint64_t bytes) {
  if (unified) {
    if (!write_text(folder + "/memory.max", std::to_string(bytes))) return false;
    // Absent without swap accounting, where swap is not the job's anyway.
    write_text(folder + "/memory.swap.max", "0");
    return true;
  }
  const std::uint64_t tcp = bytes / kTcpShare;
  // A kernel without it charges TCP's buffers to nothing: the whole bound
  // is then the other memory's.
  const std::uint64_t rest =
      write_text(folder + "/memory.kmem.tcp.limit_in_bytes", std::to_string(tcp)) ? bytes - tcp
                                                                                  : bytes;
  const std::string size = std::to_string(rest);
  if (!write_text(folder + "/memory.limit_in_bytes", size)) return false;
  write_text(folder + "/memory.memsw.limit_in_bytes", size);
  return true;
}

// Bounds the CPU time of what joins `folder` to `cpus` cores' worth in
// every period of the scheduler's; false (errno set) when the controller
// has no bound there.
bool bound_cpu(const std::string& folder, bool unified, unsigned cpus) {
  const std::uint64_t quota = std::uint64_t{cpus} * kCpuPeriodUs;
  if (unified) return write_text(folder + "/cpu.max", fmt::format("{} {}", quota, kCpuPeriodUs));
  return write_text(folder + "/cpu.cfs_period_us", std::to_string(kCpuPeriodUs)) &&
         write_text(folder + "/cpu.cfs_quota_us", std::to_string(quota));
}

// The cgroups this process made for jobs and has not removed, each with
// the one it was made beneath: those whose JobCgroup is gone (lingering)
// were still held by something of the job when it went.
struct Made {
  struct Entry {
    std::string path;
    std::string parent;
    bool lingering = false;
  };
  std::mutex lock;
  std::vector<Entry> entries;
};

// Never destroyed: jobs reaped on detached threads may end after exit.
Made& made() {
  static auto* all = new Made;
  return *all;
}

// Removes the cgroup `path`, when empty; true once it is gone.
bool remove_cgroup(const std::string& path) {
  return ::rmdir(path.c_str()) == 0 || errno == ENOENT;
}

// Removes the lingering cgroups that have emptied since.
void remove_lingering() {
  Made& all = made();
  const std::lock_guard held(all.lock);
  std::erase_if(all.entries,
                [](const Made::Entry& e) { return e.lingering && remove_cgroup(e.path); });
}

// Moves every process in the cgroup `path` to `parent`.
void move_out(const std::string& path, const std::string& parent) {
  const std::string procs = read_proc((path + "/cgroup.procs").c_str());
  for (const std::string_view pid : split_lines_dropping_ends(procs)) {
    write_text(parent + "/cgroup.procs", pid);
  }
}

}  // namespace

JobCgroup::~JobCgroup() {
  for (Folder& folder : folders_) folder.procs.reset();
  Made& all = made();
  {
    const std::lock_guard held(all.lock);
    for (const Folder& folder : folders_) {
      const auto entry = std::find_if(all.entries.begin(), all.entries.end(),
                                      [&](const Made::Entry& e) { return e.path == folder.path; });
      if (entry == all.entries.end()) continue;
      if (remove_cgroup(folder.path)) {
        all.entries.erase(entry);
      } else {
        entry->lingering = true;
      }
    }
  }
  remove_lingering();
}

std::shared_ptr<const JobCgroup> JobCgroup::make(const JobLimits& limits) {
  static const std::vector<Hierarchy> hierarchies = own_hierarchies();
  static std::once_flag swept;
  std::call_once(swept, [] {
    for (const Hierarchy& hierarchy : hierarchies) sweep(hierarchy.folder);
  });
  remove_lingering();
  // Hierarchies found unable to hold a job (not this process's to write),
  // or a controller (not enabled here), are not tried again.
  static std::mutex lock;
  static std::set<std::pair<std::size_t, std::string_view>> unable;
  static std::atomic<unsigned long long> count{0};
  auto able = [](std::size_t hierarchy, std::string_view controller) {
    const std::lock_guard held(lock);
    return !unable.contains({hierarchy, ""}) && !unable.contains({hierarchy, controller});
  };
  auto give_up = [](std::size_t hierarchy, std::string_view controller) {
    const std::lock_guard held(lock);
    unable.emplace(hierarchy, controller);
  };
  const std::string name = cgroup_name(++count);
  auto cgroup = std::make_shared<JobCgroup>();
  // Which of the cgroup's folders is in each hierarchy, and what it bounds.
  std::vector<std::optional<std::size_t>> folder_in(hierarchies.size());
  std::vector<bool> bounds(hierarchies.size(), false);
  // The job's folder in the hierarchy, made when first needed; nothing
  // (errno set) when it cannot be.
  auto folder = [&](std::size_t h) -> const Folder* {
    if (folder_in[h]) return &cgroup->folders_[*folder_in[h]];
    const std::string& parent = hierarchies[h].folder;
    std::string path = parent + "/" + name;
    if (::mkdir(path.c_str(), 0755) != 0) return nullptr;
    UniqueFd procs(::open((path + "/cgroup.procs").c_str(), O_WRONLY | O_CLOEXEC));
    if (!procs) {
      const int why = errno;
      ::rmdir(path.c_str());
      errno = why;
      return nullptr;
    }
    {
      Made& all = made();
      const std::lock_guard held(all.lock);
      all.entries.push_back(Made::Entry{.path = path, .parent = parent, .lingering = false});
    }
    folder_in[h] = cgroup->folders_.size();
    cgroup->folders_.push_back(Folder{std::move(path), parent, std::move(procs)});
    return &cgroup->folders_.back();
  };
  for (const std::string_view controller : {kPids, kMemory, kCpu}) {
    const bool wanted = controller == kPids     ? limits.tasks.has_value()
                        : controller == kMemory ? limits.memory_bytes.has_value()
                                                : limits.cpus.has_value();
    if (!wanted) continue;
    for (std::size_t h = 0; h < hierarchies.size(); ++h) {
      const Hierarchy& hierarchy = hierarchies[h];
      if (!hierarchy.offers(controller) || !able(h, controller)) continue;
      const Folder* made_here = folder(h);
      if (made_here == nullptr) {
        if (errno == EACCES || errno == EPERM || errno == EROFS || errno == ENOENT) give_up(h, "");
        continue;
      }
      const bool bounded =
          controller == kPids
              ? write_text(made_here->path + "/pids.max", std::to_string(*limits.tasks))
          : controller == kMemory
              ? bound_memory(made_here->path, hierarchy.unified, *limits.memory_bytes)
              : bound_cpu(made_here->path, hierarchy.unified, *limits.cpus);
      // Without the controller enabled here there is no file to write.
      if (!bounded) {
        if (errno == ENOENT) give_up(h, controller);
        continue;
      }
      bounds[h] = true;
      if (controller == kPids) {
        cgroup->tasks_ = true;
      } else if (controller == kCpu) {
        cgroup->cpu_ = true;
      } else {
        cgroup->memory_events_ =
            made_here->path + (hierarchy.unified ? "/memory.events" : "/memory.oom_control");
      }
      break;
    }
  }
  // What bounds nothing goes again.
  std::vector<Folder> kept;
  for (std::size_t h = 0; h < hierarchies.size(); ++h) {
    if (!folder_in[h]) continue;
    Folder& one = cgroup->folders_[*folder_in[h]];
    if (bounds[h]) {
      kept.push_back(std::move(one));
      continue;
    }
    one.procs.reset();
    Made& all = made();
    const std::lock_guard held(all.lock);
    const bool removed = remove_cgroup(one.path);
    std::erase_if(all.entries, [&](Made::Entry& e) {
      if (e.path != one.path) return false;
      e.lingering = true;
      return removed;
    });
  }
  cgroup->folders_ = std::move(kept);
  if (cgroup->folders_.empty()) return nullptr;
  for (const Folder& one : cgroup->folders_) cgroup->procs_.push_back(one.procs.get());
  return cgroup;
}

bool JobCgroup::memory_exhausted() const {
  if (memory_events_.empty()) return false;
  // "oom_kill {n}" among its lines, in either version's file.
  const std::string events = read_proc(memory_events_.c_str());
  for (const std::string_view line : split_lines_dropping_ends(events)) {
    constexpr std::string_view kKills = "oom_kill ";
    unsigned long long kills = 0;
    if (line.starts_with(kKills) &&
        std::from_chars(line.data() + kKills.size(), line.data() + line.size(), kills).ec ==
            std::errc()) {
      return kills > 0;
    }
  }
  return false;
}

void release_job_cgroups() {
  Made& all = made();
  const std::lock_guard held(all.lock);
  std::erase_if(all.entries, [](const Made::Entry& e) {
    // A process that is exiting cannot be moved: it is given a moment.
    for (int attempt = 0; attempt < 3; ++attempt) {
      if (remove_cgroup(e.path)) return true;
      move_out(e.path, e.parent);
      if (remove_cgroup(e.path)) return true;
      ::usleep(10'000);
    }
    return false;
  });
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
