#include "vireton/base/temp_dir.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <fmt/core.h>

namespace vireton::fs {
namespace {

namespace stdfs = std::filesystem;

// The first failure of a removal, kept while the rest is still attempted.
struct Failure {
  int code = 0;
  std::string where;
  void note(int err, const std::string& path) {
    if (code != 0) return;
    code = err;
    where = path;
  }
};

// The names in the folder open as `fd` (readable), "." and ".." left out.
std::vector<std::string> entry_names(int fd, int& err) {
  std::vector<std::string> names;
  alignas(8) char buffer[8192];
  err = 0;
  // Read from the start each time: the offset is shared by every user of
  // this descriptor.
  if (::lseek(fd, 0, SEEK_SET) < 0) {
    err = errno;
    return names;
  }
  for (;;) {
    const long got = ::syscall(SYS_getdents64, fd, buffer, sizeof buffer);
    if (got < 0) {
      if (errno == EINTR) continue;
      err = errno;
      return names;
    }
    if (got == 0) return names;
    for (long at = 0; at < got;) {
      const auto* d = reinterpret_cast<const dirent64*>(buffer + at);
      at += d->d_reclen;
      const std::string_view name = d->d_name;
      if (name != "." && name != "..") names.emplace_back(name);
    }
  }
}

void remove_entry(int dir_fd, const std::string& name, const std::string& shown, Failure& failure);

// Removes everything in the folder open as `fd`. Entries are listed first
// and removed afterwards, and the listing repeats until the folder is empty
// or a round removes nothing, so entries added meanwhile go too.
void empty_folder(int fd, const std::string& shown, Failure& failure) {
  for (;;) {
    int err = 0;
    const std::vector<std::string> names = entry_names(fd, err);
    if (err != 0) {
      failure.note(err, shown);
      return;
    }
    if (names.empty()) return;
    const int before = failure.code;
    for (const std::string& name : names) remove_entry(fd, name, shown + "/" + name, failure);
    if (failure.code != before) return;
  }
}

void remove_entry(int dir_fd, const std::string& name, const std::string& shown, Failure& failure) {
  // A link, a file or anything else but a folder goes as it is; a link is
  // never followed. Two attempts: a folder swapped for a link between the
  // unlink and the open is then removed as the link it became.
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::unlinkat(dir_fd, name.c_str(), 0) == 0) return;
    int err = errno;
    if (err == ENOENT) return;
    if (err != EISDIR && err != EPERM) {
      failure.note(err, shown);
      return;
    }
    UniqueFd sub(::openat(dir_fd, name.c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!sub) {
      err = errno;
      if (err == ENOENT) return;
      if (err == ELOOP || err == ENOTDIR) continue;
      failure.note(err, shown);
      return;
    }
    empty_folder(sub.get(), shown, failure);
    sub.reset();
    if (::unlinkat(dir_fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
      failure.note(errno, shown);
    }
    return;
  }
}

void throw_if_failed(const Failure& failure) {
  if (failure.code != 0) throw os_error(failure.code, fmt::format("removing {}", failure.where));
}

UniqueFd open_folder_path(const stdfs::path& path, const std::string& what) {
  UniqueFd fd(::open(path.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw os_error(errno, what);
  return fd;
}

// Six characters as mkdtemp uses, from the kernel's random source.
std::string random_suffix() {
  static constexpr std::string_view kLetters =
      "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
  unsigned char bytes[6];
  size_t have = 0;
  while (have < sizeof bytes) {
    const ssize_t got = ::getrandom(bytes + have, sizeof bytes - have, 0);
    if (got < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, "reading random bytes");
    }
    have += static_cast<size_t>(got);
  }
  std::string suffix;
  for (const unsigned char b : bytes) suffix += kLetters[b % kLetters.size()];
  return suffix;
}

}  // namespace

void remove_tree_at(int dir_fd, const std::string& name, const std::string& what) {
  Failure failure;
  remove_entry(dir_fd, name, what + "/" + name, failure);
  throw_if_failed(failure);
}

void remove_tree(const stdfs::path& path) {
  const stdfs::path parent = path.has_parent_path() ? path.parent_path() : stdfs::path(".");
  const std::string what = fmt::format("removing {}", path.string());
  UniqueFd fd(::open(parent.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    throw os_error(errno, what);
  }
  remove_tree_at(fd.get(), path.filename().string(), parent.string());
}

std::vector<stdfs::path> temp_dir_candidates(const EnvLookup& env) {
  std::vector<stdfs::path> candidates;
  std::error_code ec;
  const stdfs::path here = stdfs::current_path(ec);
  for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
    const std::optional<std::string> value = env(name);
    if (!value || value->empty()) continue;
    stdfs::path dir = *value;
    if (dir.is_relative() && !ec) dir = here / dir;
    candidates.push_back(dir.lexically_normal());
  }
  for (const char* dir : {"/tmp", "/var/tmp", "/usr/tmp"}) candidates.emplace_back(dir);
  candidates.push_back(ec ? stdfs::path(".") : here);
  return candidates;
}

TempDir TempDir::create_in(const stdfs::path& parent, std::string_view prefix) {
  const std::string what = fmt::format("creating a private folder in {}", parent.string());
  UniqueFd parent_fd = open_folder_path(parent, what);
  for (int attempt = 0;; ++attempt) {
    std::string name = fmt::format("{}-{}", prefix, random_suffix());
    if (::mkdirat(parent_fd.get(), name.c_str(), 0700) != 0) {
      if (errno == EEXIST && attempt < 100) continue;
      throw os_error(errno, what);
    }
    UniqueFd fd(::openat(parent_fd.get(), name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd) {
      const int err = errno;
      ::unlinkat(parent_fd.get(), name.c_str(), AT_REMOVEDIR);
      throw os_error(err, what);
    }
    stdfs::path path = parent / name;
    return TempDir(std::move(path), std::move(parent_fd), std::move(name), std::move(fd));
  }
}

TempDir TempDir::create(const EnvLookup& env, std::string_view prefix) {
  std::optional<Error> first;
  for (const stdfs::path& parent : temp_dir_candidates(env)) {
    try {
      return create_in(parent, prefix);
    } catch (const Error& e) {
      if (!first) first = e;
    }
  }
  throw *first;
}

TempDir::TempDir(TempDir&& other) noexcept
    : path_(std::move(other.path_)), parent_(std::move(other.parent_)),
      name_(std::move(other.name_)), fd_(std::move(other.fd_)) {
  other.path_.clear();
}

TempDir& TempDir::operator=(TempDir&& other) noexcept {
  if (this == &other) return *this;
  try {
    remove();
  } catch (const Error&) {
    // Moving over it is no place to report: what is left stays.
  }
  path_ = std::move(other.path_);
  parent_ = std::move(other.parent_);
  name_ = std::move(other.name_);
  fd_ = std::move(other.fd_);
  other.path_.clear();
  return *this;
}

TempDir::~TempDir() {
  try {
    remove();
  } catch (const Error&) {
    // Nothing to tell from a destructor; what is left stays.
  }
}

void TempDir::remove() {
  if (!fd_) return;
  const UniqueFd fd = std::move(fd_);
  const UniqueFd parent = std::move(parent_);
  const std::string name = std::move(name_);
  const std::string shown = path_.string();
  path_.clear();
  // Emptied through the descriptor held since it was made, so that a
  // folder moved in under its name is never what gets emptied.
  Failure failure;
  empty_folder(fd.get(), shown, failure);
  // Gone, or no longer a folder: what stands at the name now is not ours.
  if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT &&
      errno != ENOTDIR) {
    failure.note(errno, shown);
  }
  throw_if_failed(failure);
}

}  // namespace vireton::fs
