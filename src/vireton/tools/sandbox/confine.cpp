#include "vireton/tools/sandbox/confine.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <exception>
#include <string_view>
#include <system_error>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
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

// The file the entry `name` of the folder open as `fd` is, when it is this
// user's and was made at or after `since`.
std::optional<FileId> made_since(int fd, const std::string& name, const timespec& since) {
  struct statx st {};
  if (::statx(fd, name.c_str(), AT_SYMLINK_NOFOLLOW,
              STATX_UID | STATX_INO | STATX_BTIME | STATX_CTIME, &st) != 0 ||
      (st.stx_mask & STATX_UID) == 0 || st.stx_uid != ::geteuid()) {
    return std::nullopt;
  }
  const statx_timestamp& made = (st.stx_mask & STATX_BTIME) != 0 ? st.stx_btime : st.stx_ctime;
  if (before(timespec{.tv_sec = made.tv_sec, .tv_nsec = made.tv_nsec}, since)) return std::nullopt;
  return FileId(makedev(st.stx_dev_major, st.stx_dev_minor), st.stx_ino);
}

// What processes hold in the folder: the entries named by the paths they
// hold (open, mapped, as their working folder), and the files themselves,
// which a path may no longer name. A named POSIX semaphore is mapped under
// the temporary name it was made with, which is gone once it is linked
// under its own.
struct Held {
  std::set<std::string> names;
  std::set<FileId> files;
};

// Notes the entry of the folder shown as `prefix` (its path and a slash)
// that `path` names or lies beneath, as the kernel shows paths in /proc.
// Whether it lies there.
bool note_held(std::string_view path, std::string_view prefix, Held& held) {
  if (!path.starts_with(prefix)) return false;
  path.remove_prefix(prefix.size());
  path = path.substr(0, path.find('/'));
  constexpr std::string_view kDeleted = " (deleted)";
  held.names.emplace(path);
  if (path.ends_with(kDeleted)) held.names.emplace(path.substr(0, path.size() - kDeleted.size()));
  return true;
}

// Notes the file `path` (a link of /proc) leads to.
void note_file(const std::string& path, Held& held) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) held.files.emplace(st.st_dev, st.st_ino);
}

std::optional<std::string> link_text(const std::string& path) {
  char buffer[4096];
  const ssize_t got = ::readlink(path.c_str(), buffer, sizeof buffer);
  if (got <= 0) return std::nullopt;
  return std::string(buffer, static_cast<std::size_t>(got));
}

// Notes what a line of /proc/<pid>/maps maps from the folder: "address
// perms offset major:minor inode path".
void note_mapped(std::string_view line, std::string_view prefix, Held& held) {
  const std::size_t at = line.find(prefix);
  if (at == std::string_view::npos || !note_held(line.substr(at), prefix, held)) return;
  unsigned major = 0;
  unsigned minor = 0;
  unsigned long long inode = 0;
  if (std::sscanf(std::string(line.substr(0, at)).c_str(), "%*s %*s %*s %x:%x %llu", &major,
                  &minor, &inode) == 3) {
    held.files.emplace(makedev(major, minor), static_cast<ino_t>(inode));
  }
}

// What the processes this one can see hold in the folder shown as
// `folder`.
Held held_in(const std::string& folder) {
  Held held;
  const std::string prefix = folder + "/";
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return held;
  while (const dirent* d = ::readdir(proc)) {
    const std::string_view name = d->d_name;
    if (name.empty() || name.find_first_not_of("0123456789") != std::string_view::npos) continue;
    const std::string base = "/proc/" + std::string(name);
    if (const auto cwd = link_text(base + "/cwd"); cwd && note_held(*cwd, prefix, held)) {
      note_file(base + "/cwd", held);
    }
    if (DIR* fds = ::opendir((base + "/fd").c_str())) {
      while (const dirent* f = ::readdir(fds)) {
        if (f->d_name[0] == '.') continue;
        const std::string link = base + "/fd/" + f->d_name;
        if (const auto target = link_text(link); target && note_held(*target, prefix, held)) {
          note_file(link, held);
        }
      }
      ::closedir(fds);
    }
    try {
      const std::string maps = fs::read_whole_file(base + "/maps", std::size_t{64} << 20);
      for (std::size_t at = 0; at < maps.size();) {
        const std::size_t end = std::min(maps.find('\n', at), maps.size());
        note_mapped(std::string_view(maps).substr(at, end - at), prefix, held);
        at = end + 1;
      }
    } catch (const Error&) {
      // Gone, or not this user's to read.
    }
  }
  ::closedir(proc);
  return held;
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
  if (!fd) return;
  const auto entries = entries_of(fd.get());
  if (!entries) return;
  before_.insert(entries->begin(), entries->end());
  shown_ = real.string();
  folder_ = std::move(fd);
}

SharedMemoryLeftovers::~SharedMemoryLeftovers() {
  if (!folder_) return;
  try {
    const auto entries = entries_of(folder_.get());
    if (!entries) return;
    std::vector<std::pair<std::string, FileId>> left;
    for (const auto& entry : *entries) {
      if (before_.contains(entry)) continue;
      if (const std::optional<FileId> file = made_since(folder_.get(), entry.first, since_)) {
        left.emplace_back(entry.first, *file);
      }
    }
    if (left.empty()) return;
    const Held held = held_in(shown_);
    for (const auto& [name, file] : left) {
      if (held.names.contains(name) || held.files.contains(file)) continue;
      try {
        fs::remove_tree_at(folder_.get(), name, shown_);
      } catch (const Error&) {
        // Taken meanwhile, or not ours to remove.
      }
    }
  } catch (const std::exception&) {
    // Clean-up is no reason to fail the case.
  }
}

std::shared_ptr<const Confinement> confine_writes(landlock::WritablePlaces places,
                                                  process::Environment env, int abi) {
  auto confinement = std::make_shared<Confinement>();
  confinement->env = std::move(env);
  if (abi >= 1) {
    for (const char* device : {"/dev/null", "/dev/zero", "/dev/full"}) {
      std::error_code ec;
      if (std::filesystem::exists(device, ec)) places.files.emplace_back(device);
    }
    std::error_code ec;
    if (std::filesystem::is_directory(kSharedMemoryFolder, ec)) {
      places.folders.emplace_back(kSharedMemoryFolder);
    }
    confinement->rules = landlock::write_ruleset(places, abi);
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
