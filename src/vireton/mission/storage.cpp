/*
 * Builds the paths of mission storage and creates the folders and files on them so that they
 * outlast a crash. An id is checked before it becomes part of a path, the path is then searched
 * for links, and folders are made from the top down, each synced into its parent before the level
 * below is made.
 */
#include "vireton/mission/storage.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"

namespace vireton::mission {
namespace {

// Literal ranges keep the answer independent of the locale, and bytes above 127 match none of
// them, whether char is signed or not. Since "." and "/" are refused, an id cannot be ".." or add
// a folder level.
bool safe_id_char(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

}  // namespace

bool is_valid_mission_id(std::string_view id) {
  if (id.empty() || id.size() > kMissionIdMax) return false;
  for (char c : id) {
    if (!safe_id_char(c)) return false;
  }
  return true;
}

void check_mission_id(std::string_view id) {
  if (!is_valid_mission_id(id)) throw Error("mission id must be 1-96 safe ASCII characters");
}

std::filesystem::path mission_dir(const std::filesystem::path& root, std::string_view id) {
  check_mission_id(id);
  return root / ".vireton" / "missions" / std::string(id);
}

void refuse_symlinked_path(const std::filesystem::path& path) {
  // A relative path is walked from the current folder, which is part of
  // where the files really land.
  std::filesystem::path p = path.is_absolute() ? path : std::filesystem::absolute(path);
  // For /w/.vireton this tests /w/.vireton, then /w, then /. The root is tested before the walk
  // stops there.
  for (;;) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
      throw Error::format("mission storage path contains a symlink: {}", p.string());
    }
    if (!p.has_relative_path()) return;
    std::filesystem::path parent = p.parent_path();
    if (parent == p) return;
    p = std::move(parent);
  }
}

std::string sha256_tag(std::string_view bytes) { return hash_text(bytes); }

std::string sha1_tag(std::string_view bytes) { return "sha1:" + sha1_hex(bytes); }

bool ensure_private_dir(const std::filesystem::path& dir) {
  const std::string what = fmt::format("creating {}", dir.string());
  // Creating first and asking afterwards leaves no gap between a test and the mkdir: of two
  // processes racing here one creates the folder, and the other gets EEXIST and examines what it
  // found.
  if (::mkdir(dir.c_str(), 0700) == 0) {
    sync_dir(dir.parent_path());
    return true;
  }
  if (errno != EEXIST) throw os_error(errno, what);
  struct stat st {};
  // lstat, because stat would follow a link to a folder and report a folder.
  if (::lstat(dir.c_str(), &st) != 0) throw os_error(errno, what);
  if (S_ISLNK(st.st_mode)) {
    throw Error::format("mission storage path contains a symlink: {}", dir.string());
  }
  if (!S_ISDIR(st.st_mode)) throw os_error(ENOTDIR, what);
  return false;
}

namespace {

// For the levels other writers make too: synced into the parent either way.
void ensure_durable_dir(const std::filesystem::path& dir) {
  // ensure_private_dir has already synced the parent when it returns true, so either way the
  // parent is synced once.
  if (!ensure_private_dir(dir)) sync_dir(dir.parent_path());
}

}  // namespace

std::filesystem::path ensure_vireton_dir(const std::filesystem::path& root) {
  const std::filesystem::path dir = root / ".vireton";
  refuse_symlinked_path(dir);
  ensure_durable_dir(dir);
  const std::filesystem::path ignore = dir / ".gitignore";
  // Created once; a user's own edits to it are left alone.
  UniqueFd fd(::open(ignore.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd) {
    const std::string what = fmt::format("writing {}", ignore.string());
    write_all(fd.get(), "*\n", what);
    if (::fsync(fd.get()) != 0) throw os_error(errno, what);
    sync_dir(dir);
  } else if (errno != EEXIST) {
    throw os_error(errno, fmt::format("creating {}", ignore.string()));
  }
  return dir;
}

std::filesystem::path ensure_mission_dir(const std::filesystem::path& root, std::string_view id) {
  const std::filesystem::path dir = mission_dir(root, id);
  // The whole path is searched before the first mkdir, so a link at a deeper level is refused with
  // nothing created above it.
  refuse_symlinked_path(dir);
  ensure_vireton_dir(root);
  ensure_durable_dir(dir.parent_path());
  ensure_durable_dir(dir);
  return dir;
}

void sync_dir(const std::filesystem::path& dir) { fs::sync_folder(dir); }

UniqueFd open_storage_file(const std::filesystem::path& path, int flags, const std::string& what) {
  return fs::open_regular(
      path, flags, what, 0600, fs::FinalLink::refuse,
      fmt::format("mission storage path contains a symlink: {}", path.string()));
}

}  // namespace vireton::mission
