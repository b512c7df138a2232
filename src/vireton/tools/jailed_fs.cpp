#include "vireton/tools/jailed_fs.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <memory>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/jail.h"

namespace vireton::tools {
namespace {

std::atomic<bool> openat2_allowed{true};
// Cleared once the kernel says it has no openat2.
std::atomic<bool> openat2_present{true};

std::string shown(const std::filesystem::path& path) { return utf8::escape_controls(path.native()); }

int jail_os_code(const Error& e) {
  const OsError* os = e.find<OsError>();
  return os != nullptr ? os->code() : 0;
}

std::filesystem::path fd_real_path(int fd, const std::string& what) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string buf(256, '\0');
  for (;;) {
    ssize_t n = ::readlink(link.c_str(), buf.data(), buf.size());
    if (n < 0) throw os_error(errno, what);
    if (static_cast<size_t>(n) < buf.size()) {
      buf.resize(static_cast<size_t>(n));
      return buf;
    }
    buf.resize(buf.size() * 2);
  }
}

// The components of `path` after those of `base`, which it lies under.
std::filesystem::path rest_below(const std::filesystem::path& path,
                                 const std::filesystem::path& base) {
  auto p = path.begin();
  for (auto b = base.begin(); b != base.end() && p != path.end(); ++b) {
    if (b->empty()) continue;
    ++p;
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

// The workspace root, open for resolving beneath it, and the one path of
// the operation, which refusals name.
class Root {
 public:
  Root(const std::filesystem::path& root, const std::filesystem::path& target,
       const std::string& what)
      : path_(root) {
    if (target.native().find('\0') != std::string::npos) {
      throw Error(nul_path_message(target.native()));
    }
    const std::filesystem::path normal = normalize_lexically(target);
    if (!lies_under(normal, path_)) throw Error(escape_message(shown(target), path_));
    rel_ = rest_below(normal, path_);
    fd_.reset(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    if (!fd_) throw os_error(errno, what);
  }

  // The target relative to the root.
  const std::filesystem::path& rel() const { return rel_; }

  // The root's real path, read once from its descriptor.
  const std::filesystem::path& real(const std::string& what) const {
    if (real_.empty()) real_ = fd_real_path(fd_.get(), what);
    return real_;
  }

  // Opens `rel` (never creating it), following links that stay beneath
  // the root. Opened for use, it must be a regular file, or a folder when
  // `flags` hold O_DIRECTORY.
  UniqueFd open(const std::filesystem::path& rel, int flags, const std::string& what) const {
    if ((flags & O_PATH) == 0) {
      // The type is decided before the file is opened for use: opening a
      // device can have side effects.
      UniqueFd probe = open(rel, O_PATH | (flags & (O_NOFOLLOW | O_DIRECTORY)), what);
      return fs::reopen_checked(probe.get(), flags, what);
    }
    const char* name = rel.empty() ? "." : rel.c_str();
    if (openat2_allowed.load() && openat2_present.load()) {
      open_how how{};
      how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
      how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
      for (int attempt = 0; attempt < 16; ++attempt) {
        long fd = ::syscall(SYS_openat2, fd_.get(), name, &how, sizeof how);
        if (fd >= 0) return UniqueFd(static_cast<int>(fd));
        // EAGAIN: a rename raced the lookup.
        if (errno == EAGAIN || errno == EINTR) continue;
        if (errno == ENOSYS) {
          openat2_present.store(false);
          break;
        }
        // EXDEV: the lookup left the root, or met a link with an absolute
        // target; the real-path check below tells the two apart.
        if (errno == EXDEV) break;
        throw os_error(errno, what);
      }
    }
    // Look without opening, then check where the path really leads.
    UniqueFd probe(::openat(fd_.get(), name, flags | O_CLOEXEC));
    if (!probe) throw os_error(errno, what);
    if (!lies_under(fd_real_path(probe.get(), what), real(what))) {
      throw Error(symlink_escape_message(shown(rel_)));
    }
    return probe;
  }

  UniqueFd open_folder(const std::filesystem::path& rel, const std::string& what) const {
    return open(rel, O_PATH | O_DIRECTORY, what);
  }

  // Refuses when the entry `name` of the open folder `dir` lies inside a
  // protected folder.
  void check_unprotected(int dir, const std::string& name, const std::string& what) const {
    std::filesystem::path located = fd_real_path(dir, what) / name;
    if (!lies_under(located, real(what))) throw Error(symlink_escape_message(shown(rel_)));
    if (auto hit = first_protected_real_component(rest_below(located, real(what)),
                                                  default_protected_folders())) {
      throw Error(protected_resolution_message(*hit, shown(rel_)));
    }
  }

  // Opens the folder `rel`, creating missing levels one at a time; each
  // level made is added to `made` at once, so a failure part-way still
  // knows them.
  // Removes the folders of `made` (from make_folders) innermost first, as
  // long as they are empty: a failed write leaves none of them behind.
  void remove_made(const std::vector<std::filesystem::path>& made) const noexcept {
    for (auto it = made.rbegin(); it != made.rend(); ++it) {
      try {
        const std::string what = fmt::format("removing folder {}", shown(path_ / *it));
        UniqueFd parent = open_folder(it->parent_path(), what);
        const std::string name = it->filename().native();
        check_unprotected(parent.get(), name, what);
        // Not empty: something else put an entry there, and it stays.
        if (::unlinkat(parent.get(), name.c_str(), AT_REMOVEDIR) != 0) return;
      } catch (...) {
        return;
      }
    }
  }

  UniqueFd make_folders(const std::filesystem::path& rel, const std::string& what,
                        std::vector<std::filesystem::path>& made) const {
    UniqueFd current = open_folder({}, what);
    std::filesystem::path prefix;
    for (const auto& part : rel) {
      prefix /= part;
      try {
        current = open_folder(prefix, what);
        continue;
      } catch (const Error& e) {
        if (jail_os_code(e) != ENOENT) throw;
      }
      check_unprotected(current.get(), part.native(), what);
      if (::mkdirat(current.get(), part.c_str(), 0777) == 0) {
        made.push_back(prefix);
      } else if (errno != EEXIST) {
        throw os_error(errno, fmt::format("creating folder {}", shown(path_ / prefix)));
      }
      // The write is reported once its file is synced; a folder on its way,
      // made here or a moment ago by another, must not be lost after that.
      fs::sync_folder_at(current.get(),
                         fmt::format("syncing {}", shown((path_ / prefix).parent_path())));
      current = open_folder(prefix, what);
    }
    return current;
  }

 private:
  std::filesystem::path path_;
  std::filesystem::path rel_;
  UniqueFd fd_;
  mutable std::filesystem::path real_;
};

}  // namespace

void set_openat2_allowed(bool allowed) { openat2_allowed.store(allowed); }

std::string read_beneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string what = fmt::format("reading {}", shown(path));
  Root r(root, path, what);
  UniqueFd fd = r.open(r.rel(), O_RDONLY | O_NONBLOCK, what);
  return fs::read_whole_descriptor(fd.get(), kMaxWorkspaceFileBytes, what);
}

void write_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                   std::string_view bytes, bool create_parents) {
  const std::string what = fmt::format("writing {}", shown(path));
  Root r(root, path, what);
  const std::filesystem::path& rel = r.rel();
  if (rel.empty()) throw os_error(EISDIR, what);
  std::vector<std::filesystem::path> made;
  try {
    UniqueFd dir = create_parents ? r.make_folders(rel.parent_path(), what, made)
                                  : r.open_folder(rel.parent_path(), what);
    std::string name = rel.filename().native();

    struct stat st {};
    if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
        S_ISLNK(st.st_mode)) {
      // Write to where the link leads (it must lead somewhere beneath the
      // root), so the link itself survives.
      UniqueFd target = r.open(rel, O_PATH, what);
      std::filesystem::path real_rel =
          rest_below(fd_real_path(target.get(), what), r.real(what));
      if (real_rel.empty()) throw os_error(EISDIR, what);
      dir = r.open_folder(real_rel.parent_path(), what);
      name = real_rel.filename().native();
    }
    r.check_unprotected(dir.get(), name, what);
    fs::atomic_write_at(dir.get(), name, bytes, what);
  } catch (...) {
    r.remove_made(made);
    throw;
  }
}

void remove_beneath(const std::filesystem::path& root, const std::filesystem::path& path) {
  const std::string what = fmt::format("removing {}", shown(path));
  Root r(root, path, what);
  const std::filesystem::path& rel = r.rel();
  if (rel.empty()) throw os_error(EISDIR, what);
  UniqueFd dir = r.open_folder(rel.parent_path(), what);
  const std::string name = rel.filename().native();
  r.check_unprotected(dir.get(), name, what);
  const int error = ::unlinkat(dir.get(), name.c_str(), 0) == 0 ? 0 : errno;
  // An undo is reported once the file is gone for good: an unsynced unlink
  // can be undone by a power loss. A name gone already (perhaps by an
  // unlink nobody synced) counts as removed to callers, so it is synced too.
  if (error == 0 || error == ENOENT) {
    fs::sync_folder_at(dir.get(), fmt::format("syncing {}", shown((root / rel).parent_path())));
  }
  if (error != 0) throw os_error(error, what);
}

DirListing DirListing::open(const std::filesystem::path& root, const std::filesystem::path& path) {
  std::string what = fmt::format("listing {}", shown(path));
  Root r(root, path, what);
  UniqueFd fd = r.open(r.rel(), O_RDONLY | O_DIRECTORY | O_NONBLOCK, what);
  return DirListing(std::move(fd), std::move(what));
}

std::vector<DirEntry> DirListing::read_all() {
  int raw = fd_.release();
  struct CloseDir {
    void operator()(DIR* d) const { ::closedir(d); }
  };
  std::unique_ptr<DIR, CloseDir> dir(::fdopendir(raw));
  if (!dir) {
    int err = errno;
    ::close(raw);
    throw os_error(err, what_);
  }
  std::vector<DirEntry> entries;
  for (;;) {
    errno = 0;
    const dirent* entry = ::readdir(dir.get());
    if (entry == nullptr) {
      if (errno != 0) throw os_error(errno, what_);
      break;
    }
    std::string name = entry->d_name;
    if (name == "." || name == "..") continue;
    DirEntry::Kind kind = DirEntry::Kind::other;
    if (entry->d_type == DT_DIR) {
      kind = DirEntry::Kind::folder;
    } else if (entry->d_type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(dir.get()), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        kind = DirEntry::Kind::unknown;
      } else if (S_ISDIR(st.st_mode)) {
        kind = DirEntry::Kind::folder;
      }
    }
    entries.push_back({std::move(name), kind});
  }
  return entries;
}

}  // namespace vireton::tools
