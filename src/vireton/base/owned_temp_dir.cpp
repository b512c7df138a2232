#include "vireton/base/owned_temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <charconv>
#include <cstdint>
#include <exception>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton::fs {
namespace {

namespace stdfs = std::filesystem;

// The first line of a small file of /proc, without its newline; nothing
// when it cannot be read, with errno set.
std::optional<std::string> read_proc_file(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;
  std::string text;
  char buffer[1024];
  for (;;) {
    const ssize_t n = read_retry(fd.get(), buffer, sizeof buffer);
    if (n < 0) return std::nullopt;
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > 64 * 1024) break;
  }
  if (const std::size_t end = text.find('\n'); end != std::string::npos) text.resize(end);
  return text;
}

const std::string& boot_id() {
  static const std::string id =
      read_proc_file("/proc/sys/kernel/random/boot_id").value_or(std::string());
  return id;
}

std::optional<std::uint64_t> parse_number(std::string_view text) {
  std::uint64_t n = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
  if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
  return n;
}

// When the process `pid` started, in clock ticks after boot (the 22nd
// field of /proc/<pid>/stat). Nothing when it cannot be read; errno then
// tells whether no such process exists (ENOENT or ESRCH).
std::optional<std::uint64_t> process_start(pid_t pid) {
  const std::optional<std::string> stat = read_proc_file(fmt::format("/proc/{}/stat", pid));
  if (!stat) return std::nullopt;
  // The command name, in parentheses, may hold spaces and parentheses.
  const std::size_t close = stat->rfind(')');
  errno = EINVAL;
  if (close == std::string::npos) return std::nullopt;
  std::string_view rest = std::string_view(*stat).substr(close + 1);
  // Fields 3 (the state) to 22.
  for (int field = 3;; ++field) {
    while (rest.starts_with(' ')) rest.remove_prefix(1);
    const std::size_t space = rest.find(' ');
    const std::string_view value = rest.substr(0, space);
    if (value.empty()) return std::nullopt;
    if (field == 22) return parse_number(value);
    if (space == std::string_view::npos) return std::nullopt;
    rest.remove_prefix(space);
  }
}

struct Owner {
  pid_t pid = 0;
  std::uint64_t start = 0;
  std::string boot;
};

// The owner a mark names; nothing when the text is no mark.
std::optional<Owner> parse_mark(std::string_view text) {
  Owner owner;
  std::size_t field = 0;
  for (std::string_view key : {"pid ", "start ", "boot "}) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || !text.starts_with(key)) return std::nullopt;
    const std::string_view value = text.substr(key.size(), end - key.size());
    text.remove_prefix(end + 1);
    if (field == 2) {
      owner.boot = value;
    } else {
      const std::optional<std::uint64_t> n = parse_number(value);
      if (!n) return std::nullopt;
      if (field == 0) {
        if (*n == 0 || *n > static_cast<std::uint64_t>(INT32_MAX)) return std::nullopt;
        owner.pid = static_cast<pid_t>(*n);
      } else {
        owner.start = *n;
      }
    }
    ++field;
  }
  if (!text.empty() || owner.boot.empty()) return std::nullopt;
  return owner;
}

// Whether the owner is certainly gone: another boot, no process of its pid,
// or one that started at another time.
bool owner_gone(const Owner& owner) {
  if (boot_id().empty()) return false;
  if (owner.boot != boot_id()) return true;
  const std::optional<std::uint64_t> start = process_start(owner.pid);
  if (!start) return errno == ENOENT || errno == ESRCH;
  return *start != owner.start;
}

// Removes the folder `name` in the folder open as `base_fd` when it is an
// OwnedTempDir whose owner is gone.
void sweep_folder(int base_fd, const std::string& name, const std::string& shown) {
  UniqueFd folder(::openat(base_fd, name.c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (!folder) return;
  struct stat st {};
  if (::fstat(folder.get(), &st) != 0 || st.st_uid != ::geteuid()) return;
  const std::string mark_file(kOwnerMarkFile);
  UniqueFd mark(::openat(folder.get(), mark_file.c_str(),
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!mark) return;
  struct stat mark_st {};
  if (::fstat(mark.get(), &mark_st) != 0 || !S_ISREG(mark_st.st_mode) ||
      mark_st.st_uid != ::geteuid()) {
    return;
  }
  const std::string text = read_whole_descriptor(mark.get(), 4096, shown);
  const std::optional<Owner> owner = parse_mark(text);
  if (!owner || !owner_gone(*owner)) return;
  // Held by a live process that this one cannot see (another pid
  // namespace), or by another sweep at work on it.
  const std::optional<FileLock> lock =
      FileLock::try_lock(stdfs::path(shown) / name / mark_file, std::move(mark));
  if (!lock) return;
  // Still the folder judged, not one moved in under its name since.
  struct stat now {};
  if (::fstatat(base_fd, name.c_str(), &now, AT_SYMLINK_NOFOLLOW) != 0 || now.st_dev != st.st_dev ||
      now.st_ino != st.st_ino) {
    return;
  }
  remove_tree_at(base_fd, name, shown);
}

}  // namespace

std::optional<std::string> owner_mark(pid_t pid) {
  const std::optional<std::uint64_t> start = process_start(pid);
  if (!start || boot_id().empty()) return std::nullopt;
  return fmt::format("pid {}\nstart {}\nboot {}\n", pid, *start, boot_id());
}

OwnedTempDir::OwnedTempDir(const EnvLookup& env, std::string_view prefix)
    : dir_(TempDir::create(env, fmt::format("{}{}", prefix, ::getpid()))) {
  // Written and locked under another name first: a sweep never sees the
  // mark unlocked or half written.
  const std::string mark_file(kOwnerMarkFile);
  const std::string temp = mark_file + ".new";
  const stdfs::path mark_path = dir_.path() / mark_file;
  UniqueFd fd(
      ::openat(dir_.fd(), temp.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw os_error(errno, fmt::format("writing {}", mark_path.string()));
  // Without /proc the folder is left unmarked: never swept, still usable.
  if (const std::optional<std::string> mark = owner_mark(::getpid())) {
    write_all(fd.get(), *mark, fmt::format("writing {}", mark_path.string()));
  }
  mark_ = FileLock::try_lock(mark_path, std::move(fd));
  if (!mark_) throw Error::format("{} is locked by another", mark_path.string());
  if (::renameat(dir_.fd(), temp.c_str(), dir_.fd(), mark_file.c_str()) != 0) {
    throw os_error(errno, fmt::format("writing {}", mark_path.string()));
  }
}

void sweep_owned_temp_dirs(const stdfs::path& base, std::string_view prefix) {
  DIR* dir = ::opendir(base.c_str());
  if (dir == nullptr) return;
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    if (std::string_view(d->d_name).starts_with(prefix)) names.emplace_back(d->d_name);
  }
  const UniqueFd base_fd(::dup(::dirfd(dir)));
  ::closedir(dir);
  if (!base_fd) return;
  for (const std::string& name : names) {
    try {
      sweep_folder(base_fd.get(), name, base.string());
    } catch (const std::exception&) {
      continue;
    }
  }
}

}  // namespace vireton::fs
