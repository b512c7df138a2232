#include "vireton/tools/sandbox/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cinttypes>
#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/isolation.h"
#include "vireton/base/temp_dir.h"

namespace vireton::tools {

namespace {

// The entries of the folder open as `fd` with their inode numbers, "." and
// ".." left out; nothing when it cannot be read.
std::optional<std::vector<std::pair<std::string, ino_t>>> entries_of(int fd) {
  const int copy = ::openat(fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (copy < 0) return std::nullopt;
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    ::close(copy);
    return std::nullopt;
  }
  std::vector<std::pair<std::string, ino_t>> entries;
  for (;;) {
    errno = 0;
    const dirent* d = ::readdir(dir);
    if (d == nullptr) break;
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, d->d_ino);
  }
  const bool failed = errno != 0;
  ::closedir(dir);
  if (failed) return std::nullopt;
  return entries;
}

bool before(const timespec& a, const timespec& b) {
  return a.tv_sec != b.tv_sec ? a.tv_sec < b.tv_sec : a.tv_nsec < b.tv_nsec;
}

// A file as the kernel knows it, whatever its names.
using FileId = std::pair<dev_t, ino_t>;

// Whether the entry `name` of the folder open as `fd` is this user's and
// was made at or after `since`.
bool made_since(int fd, const std::string& name, const timespec& since) {
  struct statx st {};
  if (::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW, STATX_UID | STATX_BTIME | STATX_CTIME, &st) !=
          0 ||
      (st.stx_mask & STATX_UID) == 0 || st.stx_uid != ::geteuid()) {
    return false;
  }
  const statx_timestamp& made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  return !before(timespec{.tv_sec = made.tv_sec, .tv_nsec = made.tv_nsec}, since);
}

// What processes hold (open, mapped, as their working or root folder):
// the entries of the folder named by the paths they hold, and the files of
// the folder's file system themselves, under whatever path they were
// reached (a hard link, another mount of the folder), or under none left:
// a named POSIX semaphore is mapped under the temporary name it was made
// with, which is gone once it is linked under its own.
struct Held {
  std::set<std::string> names;
  std::set<FileId> files;
};

// Notes the entry of the folder shown as `prefix` (its path and a slash)
// that `path` names or lies beneath, as the kernel shows paths in /proc.
void note_name(std::string_view path, std::string_view prefix, Held& held) {
  if (!path.starts_with(prefix)) return;
  path.remove_prefix(prefix.size());
  path = path.substr(0, path.find('/'));
  constexpr std::string_view kDeleted = " (deleted)";
  held.names.emplace(path);
  if (path.ends_with(kDeleted)) held.names.emplace(path.substr(0, path.size() - kDeleted.size()));
}

std::optional<std::string> link_text(const std::string& path) {
  char buffer[4096];
  const ssize_t got = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (got <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

// Notes what the link `link` of /proc leads to.
void note_link(const std::string& link, std::string_view prefix, dev_t device, Held& held) {
  if (const auto target = link_text(link)) note_name(*target, prefix, held);
  struct stat st {};
  if (::stat(link.c_str(), &st) == 0 && st.st_dev == device) {
    held.files.emplace(st.st_dev, st.st_ino);
  }
}

// Notes what a line of /proc/<pid>/maps maps: "address perms offset
// major:minor inode path".
void note_mapped(std::string_view line, std::string_view prefix, dev_t device, Held& held) {
  if (const std::size_t at = line.find(prefix); at != std::string_view::npos) {
    note_name(line.substr(at), prefix, held);
  }
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  if (std::sscanf(std::string(line).c_str(), "%*s %*s %*s %x:%x %llu", &major, &minor, &inode) ==
          3 &&
      makedev(major, minor) == device) {
    held.files.emplace(device, static_cast<ino_t>(inode));
  }
}

// Calls `each` with every name in the folder `path` made of digits only (a
// pid or a thread id in /proc).
template <typename F>
void for_each_numbered(const std::string& path, F&& each) {
  DIR* dir = ::opendir(path.c_str());
  if (dir == nullptr) return;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (!name.empty() && name.find_first_not_of("0123456789") == std::string_view::npos) {
      each(std::string(name));
    }
  }
  ::closedir(dir);
}

// Notes what the memory map `path` of /proc maps; false when it shows none
// (gone, not this user's to read, or a main thread's that has ended).
bool note_maps(const std::string& path, std::string_view prefix, dev_t device, Held& held) {
  std::string maps;
  try {
    maps = fs::read_whole_file(path, std::size_t{64} << 20);
  } catch (const Error&) {
    return false;
  }
  for (std::size_t at = 0; at < maps.size();) {
    const std::size_t end = std::min(maps.find('\n', at), maps.size());
    note_mapped(std::string_view(maps).substr(at, end - at), prefix, device, held);
    at = end + 1;
  }
  return !maps.empty();
}

// What the processes this one can see hold in the folder shown as
// `folder`, on the file system `device`. Every thread is looked at: one
// may have descriptors and a working folder of its own, and a process
// whose main thread has ended shows what it holds only through the others.
Held held_in(const std::string& folder, dev_t device) {
  Held held;
  const std::string prefix = folder + "/";
  for_each_numbered("/proc", [&](const std::string& pid) {
    const std::string tasks = "/proc/" + pid + "/task/";
    bool mapped = false;  // the threads share one memory
    for_each_numbered(tasks, [&](const std::string& tid) {
      const std::string task = tasks + tid;
      note_link(task + "/cwd", prefix, device, held);
      note_link(task + "/root", prefix, device, held);
      for_each_numbered(task + "/fd", [&](const std::string& fd) {
        note_link(task + "/fd/" + fd, prefix, device, held);
      });
      if (!mapped) mapped = note_maps(task + "/maps", prefix, device, held);
    });
  });
  return held;
}

// Whether the entry `name` of the folder open as `fd`, or anything beneath
// it, is one of `files`; a folder that cannot be looked through is taken
// to hold one. Links are not followed.
bool holds_any(int fd, const std::string& name, const std::set<FileId>& files) {
  struct stat st {};
  if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return errno != ENOENT;
  if (files.contains(FileId(st.st_dev, st.st_ino))) return true;
  if (!S_ISDIR(st.st_mode)) return false;
  const UniqueFd sub(
      ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!sub) return errno != ENOENT;
  const auto entries = entries_of(sub.get());
  if (!entries) return true;
  return std::any_of(entries->begin(), entries->end(),
                     [&](const auto& entry) { return holds_any(sub.get(), entry.first, files); });
}

// What the kernel charges to a memory bound for a file opened, mapped (a
// page) and closed, the file and the mapping together: 409 bytes on Linux
// 6.18, x86-64.
constexpr std::uint64_t kMappedFileCharge = 400;

// How deep the folders of the shared-memory folder are looked through: far
// deeper than what programs make there, which holds names, not trees.
constexpr int kSharedMemoryDepth = 16;

// The folder `name` of the folder open as `fd`, opened without following a
// link, when it is one on the file system `device`; else nothing.
UniqueFd sub_folder(int fd, const std::string& name, dev_t device) {
  UniqueFd sub(
      ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  struct stat st {};
  if (!sub || ::fstat(sub.get(), &st) != 0 || st.st_dev != device) return UniqueFd();
  return sub;
}

// Notes the files of every entry beneath the folder open as `fd` (on the
// file system `device`) in `files`.
void note_tree(int fd, dev_t device, int depth, std::set<ino_t>& files) {
  const auto entries = entries_of(fd);
  if (!entries) return;
  for (const auto& [name, file] : *entries) {
    files.insert(file);
    if (depth >= kSharedMemoryDepth) continue;
    if (const UniqueFd sub = sub_folder(fd, name, device)) {
      note_tree(sub.get(), device, depth + 1, files);
    }
  }
}

// An entry to remove: its name in the folder it lies in, open.
struct Leftover {
  std::shared_ptr<const UniqueFd> folder;
  std::string name;
  std::string shown;
};

// Adds to `left` the entries beneath the folder open as `fd` (shown as
// `shown`) whose files were not among `before`, made since `since`; and
// looks through the folders that were.
void find_leftovers(const std::shared_ptr<const UniqueFd>& fd, const std::string& shown,
                    dev_t device, int depth, const std::set<ino_t>& before, const timespec& since,
                    std::vector<Leftover>& left) {
  const auto entries = entries_of(fd->get());
  if (!entries) return;
  for (const auto& [name, file] : *entries) {
    if (!before.contains(file)) {
      if (made_since(fd->get(), name, since)) left.push_back(Leftover{fd, name, shown});
      continue;
    }
    if (depth >= kSharedMemoryDepth) continue;
    if (UniqueFd sub = sub_folder(fd->get(), name, device)) {
      find_leftovers(std::make_shared<const UniqueFd>(std::move(sub)), shown + "/" + name, device,
                     depth + 1, before, since, left);
    }
  }
}

}  // namespace

SharedMemoryLeftovers::SharedMemoryLeftovers(const std::filesystem::path& folder) {
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(folder, ec);
  if (ec) return;
  // The coarse clock is the one file times are taken from: an entry made
  // from now on is never dated before it.
  if (::clock_gettime(CLOCK_REALTIME_COARSE, &since_) != 0) return;
  UniqueFd fd(::open(real.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  struct stat st {};
  if (!fd || ::fstat(fd.get(), &st) != 0) return;
  if (!entries_of(fd.get())) return;
  note_tree(fd.get(), st.st_dev, 0, before_);
  shown_ = real.string();
  folder_ = std::move(fd);
}

SharedMemoryLeftovers::~SharedMemoryLeftovers() {
  if (!folder_) return;
  try {
    struct stat folder {};
    if (::fstat(folder_.get(), &folder) != 0) return;
    const auto top = std::make_shared<const UniqueFd>(
        ::openat(folder_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!*top) return;
    std::vector<Leftover> left;
    find_leftovers(top, shown_, folder.st_dev, 0, before_, since_, left);
    if (left.empty()) return;
    const Held held = held_in(shown_, folder.st_dev);
    for (const Leftover& entry : left) {
      if ((entry.folder == top && held.names.contains(entry.name)) ||
          holds_any(entry.folder->get(), entry.name, held.files)) {
        continue;
      }
      try {
        fs::remove_tree_at(entry.folder->get(), entry.name, entry.shown);
      } catch (const Error&) {
        // Taken meanwhile, or not ours to remove.
      }
    }
  } catch (const std::exception&) {
    // Clean-up is no reason to fail the case.
  }
}

unsigned run_cpus() {
  cpu_set_t usable;
  CPU_ZERO(&usable);
  const int cpus = ::sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
  return static_cast<unsigned>(std::max(1, cpus / 2));
}

std::shared_ptr<const Confinement> confine_writes(landlock::WritablePlaces places,
                                                  process::Environment env, int abi,
                                                  bool own_world, RunBounds bounds) {
  auto confinement = std::make_shared<Confinement>();
  confinement->env = std::move(env);
  confinement->abi = abi;
  confinement->max_tasks = bounds.tasks;
  confinement->max_memory = bounds.memory_bytes;
  confinement->max_open_files = bounds.open_files;
  confinement->max_cpus = bounds.cpus;
  if (abi >= 1) {
    std::vector<std::filesystem::path> devices;
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
      std::error_code ec;
      if (std::filesystem::exists(device, ec)) devices.emplace_back(device);
    }
    if (own_world) {
      confinement->world = std::make_shared<const isolation::World>(
          isolation::World{.writable = places,
                           .devices = devices,
                           .landlock_abi = abi,
                           .memory_bytes = bounds.world_memory_bytes,
                           .memory_files = bounds.world_memory_files});
    }
    places.files.insert(places.files.end(), devices.begin(), devices.end());
    std::error_code ec;
    if (std::filesystem::is_directory(kSharedMemoryFolder, ec)) {
      places.folders.emplace_back(kSharedMemoryFolder);
    }
    if (!own_world) confinement->rules = landlock::write_ruleset(places, abi);
  }
  confinement->places = std::move(places);
  return confinement;
}

std::shared_ptr<const Confinement> confine_writes_also(const Confinement& base,
                                                       const std::filesystem::path& folder) {
  auto confinement = std::make_shared<Confinement>();
  confinement->env = base.env;
  confinement->abi = base.abi;
  confinement->places = base.places;
  confinement->max_tasks = base.max_tasks;
  confinement->max_memory = base.max_memory;
  confinement->max_open_files = base.max_open_files;
  confinement->max_cpus = base.max_cpus;
  if (base.world) {
    isolation::World world = *base.world;
    world.writable.folders.push_back(folder);
    confinement->world = std::make_shared<const isolation::World>(std::move(world));
    confinement->places.folders.push_back(folder);
  } else if (base.confined()) {
    confinement->places.folders.push_back(folder);
    confinement->rules = landlock::write_ruleset(confinement->places, base.abi);
  }
  return confinement;
}

std::vector<std::string> confinement_gaps(int abi) {
  std::vector<std::string> gaps;
  if (abi < 1) return gaps;
  if (abi < 3) {
    gaps.emplace_back(
        "this kernel's Landlock cannot keep the case's runs from truncating files outside the "
        "case folder");
  }
  // Unix sockets stay refused by the system-call filter either way.
  if (abi < 6) {
    gaps.emplace_back(
        "this kernel's Landlock cannot keep the case's runs from signalling processes outside "
        "them");
  }
  return gaps;
}

std::string world_refusal(const std::filesystem::path& folder, const EnvLookup& env, int abi) {
  try {
    process::Command command;
    command.program = "true";
    command.cwd = folder;
    if (const auto path = env("PATH")) command.env = {{"PATH", *path}};
    command.timeout = std::chrono::seconds(60);
    command.world = confine_writes({.folders = {folder}, .files = {}}, {}, abi, true)->world;
    const process::Outcome out = process::run(command);
    if (out.exit_code == 0) return {};
    return out.timed_out ? std::string("a run in one did not end within 60 s")
                         : fmt::format("a run in one ended with {}",
                                       out.exit_code ? fmt::format("exit {}", *out.exit_code)
                                       : out.signal  ? fmt::format("signal {}", *out.signal)
                                                     : std::string("processes left"));
  } catch (const Error& e) {
    return e.alternate();
  }
}

std::string without_world_gaps() {
  return "they can change the mode, times, extended attributes and flags of files outside "
         "the case folder that this user may change (any file, as root), and their group to "
         "another of this user's; reach services on this machine and the network; see this "
         "machine's other processes and what /proc shows of this user's; and share /dev/shm "
         "with every other program, where what a case leaves is removed when it ends together "
         "with any entry another program (another eval, say) made there meanwhile and no longer "
         "has open, where what was there before the case (this user's; as root, root's) they "
         "can write to and set extended attributes on, for later cases to read, and where "
         "nothing but its own size bounds what they keep. Their processes "
         "are ended by a walk over /proc, which must find each of them, not by the kernel with "
         "the run";
}

std::string process_bound_gap(bool worlds) {
  if (process::task_bound(worlds) != process::TaskBound::none) return {};
  return "nothing bounds how many processes the case's runs start: as root only a cgroup of the "
         "pids controller could, and this process may make none";
}

std::string memory_bound_gap() {
  if (process::memory_bound()) return {};
  return "nothing bounds how much memory the case's runs take, nor so how many files they keep "
         "open by mapping them: only a cgroup of the memory controller could, and this process "
         "may make none";
}

std::string mapped_files_gap(const RunBounds& bounds) {
  if (!process::memory_bound()) return {};
  std::uint64_t table = 0;
  try {
    const std::string text = fs::read_whole_file("/proc/sys/fs/file-max", 64);
    if (std::sscanf(text.c_str(), "%" SCNu64, &table) != 1) return {};
  } catch (const Error&) {
    return {};
  }
  const std::uint64_t files = bounds.memory_bytes / kMappedFileCharge;
  if (files < table) return {};
  return fmt::format(
      "a run can keep about {:.1f} million files open by mapping them and closing their "
      "descriptors, which only its memory bound holds (the kernel charges it about {} bytes a "
      "file), more than this machine's file table holds ({}): one that does keeps every program "
      "without CAP_SYS_ADMIN from opening a file until it ends",
      static_cast<double>(files) / 1e6, kMappedFileCharge, table);
}

std::string cpu_bound_gap() {
  if (process::cpu_bound()) return {};
  return "nothing bounds how much CPU time the case's runs take: only a cgroup of the cpu "
         "controller could, and this process may make none";
}

process::Environment scratch_environment(const std::filesystem::path& scratch) {
  const std::filesystem::path tmp = scratch / "tmp";
  const std::filesystem::path cache = scratch / "cache";
  for (const auto& folder : {tmp, cache}) std::filesystem::create_directories(folder);
  return {{"GOCACHE", (cache / "go-build").string()},
          {"MYPY_CACHE_DIR", (cache / "mypy").string()},
          {"PYTHONPYCACHEPREFIX", (cache / "pycache").string()},
          {"TEMP", tmp.string()},
          {"TMP", tmp.string()},
          {"TMPDIR", tmp.string()},
          {"XDG_CACHE_HOME", cache.string()}};
}

}  // namespace vireton::tools
