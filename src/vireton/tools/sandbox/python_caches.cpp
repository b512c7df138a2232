#include "vireton/tools/sandbox/python_caches.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;

// The mypy entries of a session's cache get this for their source's time
// between runs: mypy takes an entry whose recorded time differs from its
// source's for what it is only when the source's content hash matches the
// one recorded. No file's time in whole seconds can be this.
constexpr std::uint64_t kUnmatchedMypyTime = UINT64_MAX;

// Far beyond any entry mypy writes; a larger one is not what we know.
constexpr std::size_t kMaxMypyMetaBytes = std::size_t{16} << 20;

// The files of mypy's cache folder other than its entries.
constexpr std::array<std::string_view, 4> kMypyBookkeeping = {
    "CACHEDIR.TAG", ".gitignore", "@plugins_snapshot.json", "missing_stubs"};

// Deeper than any source path Python mirrors; a deeper tree is not ours.
constexpr int kMaxCacheDepth = 128;

// A compiled module's header: magic, flags, then the source's time and
// size or its hash. Flag bits: hash-based, and checked against the source.
constexpr std::size_t kPycHeaderBytes = 16;
constexpr std::uint32_t kPycHashBased = 0b01;
constexpr std::uint32_t kPycCheckSource = 0b10;

// The entries of the folder open as `fd` with their types (DT_UNKNOWN
// where the file system gives none), "." and ".." left out.
std::vector<std::pair<std::string, unsigned char>> entries_of(int fd, const std::string& shown) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) throw os_error(errno, fmt::format("reading {}", shown));
  DIR* dir = ::fdopendir(copy);
  if (dir == nullptr) {
    const int err = errno;
    ::close(copy);
    throw os_error(err, fmt::format("reading {}", shown));
  }
  // The copy shares the descriptor's offset, which an earlier listing moved.
  ::rewinddir(dir);
  std::vector<std::pair<std::string, unsigned char>> entries;
  int err = 0;
  for (;;) {
    errno = 0;
    const struct dirent* d = ::readdir(dir);
    if (d == nullptr) {
      err = errno;
      break;
    }
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") entries.emplace_back(name, d->d_type);
  }
  ::closedir(dir);
  if (err != 0) throw os_error(err, fmt::format("reading {}", shown));
  return entries;
}

// The entry's type as lstat gives it, or 0 when it is gone.
mode_t entry_type(int dir_fd, const std::string& name, unsigned char d_type,
                  const std::string& shown) {
  switch (d_type) {
    case DT_DIR:
      return S_IFDIR;
    case DT_REG:
      return S_IFREG;
    case DT_LNK:
      return S_IFLNK;
    default:
      break;
  }
  struct stat st {};
  if (::fstatat(dir_fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
    if (errno == ENOENT) return 0;
    throw os_error(errno, fmt::format("reading {}", shown));
  }
  return st.st_mode & S_IFMT;
}

// The folder `name` in the folder open as `dir_fd`, never through a link.
// Nothing when it is missing; whatever else than a folder stands there is
// removed, and there is nothing either.
std::optional<UniqueFd> open_cache_folder(int dir_fd, const std::string& name,
                                          const std::string& shown) {
  UniqueFd fd(::openat(dir_fd, name.c_str(),
                       O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
  if (fd) return fd;
  const int err = errno;
  if (err == ENOENT) return std::nullopt;
  if (err == ELOOP || err == ENOTDIR) {
    ::vireton::fs::remove_tree_at(dir_fd, name, shown);
    return std::nullopt;
  }
  throw os_error(err, fmt::format("opening {}/{}", shown, name));
}

// The bytes of the file `name` in the folder open as `dir_fd`, at most
// `max_bytes`, never through a link.
std::string read_cache_file(int dir_fd, const std::string& name, std::size_t max_bytes,
                            const std::string& what) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw os_error(errno, what);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, what);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file").context(what);
  return ::vireton::fs::read_whole_descriptor(fd.get(), max_bytes, what);
}

// Puts `bytes` in place of the file `name` in the folder open as `dir_fd`:
// written to a new file and renamed over it, so that a file linked from
// elsewhere under that name is never written to.
void replace_cache_file(int dir_fd, const std::string& name, std::string_view bytes,
                        const std::string& shown) {
  const std::string what = fmt::format("writing {}", shown);
  const std::string temp = name + ".vireton-new";
  ::vireton::fs::remove_tree_at(dir_fd, temp, shown);
  UniqueFd fd(::openat(dir_fd, temp.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!fd) throw os_error(errno, what);
  write_all(fd.get(), bytes, what);
  // Not synced: a torn file is one neither Python nor mypy can read, and
  // either makes it anew.
  if (::close(fd.release()) != 0) throw os_error(errno, what);
  if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) throw os_error(errno, what);
}

// What a file name in the bytecode folder is: "m.cpython-311.pyc" and
// "m.cpython-311.opt-1.pyc" are Python's, "m.cpython-311-pytest-7.2.1.pyc"
// pytest's rewritten test or plugin module.
enum class CompiledName : std::uint8_t { other, python, pytest };

CompiledName compiled_name(std::string_view name) {
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string_view::npos || !name.ends_with(".pyc") ||
      dot + 4 == name.size()) {
    return CompiledName::other;
  }
  const std::string_view tag = name.substr(dot + 1, name.size() - dot - 5);
  return tag.find("-pytest-") != std::string_view::npos ? CompiledName::pytest
                                                        : CompiledName::python;
}

std::uint32_t little_endian_32(const unsigned char* bytes) {
  return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
         static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

// Keeps a compiled module that Python checks against its source's bytes;
// one it would trust by the source's time (or trust unchecked) becomes a
// header alone that asks for such a check and names a hash of zeros. Its
// next import compiles the source again and, the header being hash-based,
// writes a module checked by the hash of the bytes it compiled. Holding no
// code, it cannot run stale code even should the hash ever match.
void judge_compiled_module(int dir_fd, const std::string& name, const std::string& shown) {
  UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd) {
    if (errno == ENOENT) return;
    if (errno != ELOOP) throw os_error(errno, fmt::format("reading {}", shown));
    ::vireton::fs::remove_tree_at(dir_fd, name, shown);
    return;
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, fmt::format("reading {}", shown));
  std::array<unsigned char, kPycHeaderBytes> header{};
  std::size_t got = 0;
  while (S_ISREG(st.st_mode) && got < header.size()) {
    const ssize_t n = ::pread(fd.get(), header.data() + got, header.size() - got,
                              static_cast<off_t>(got));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) throw os_error(errno, fmt::format("reading {}", shown));
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  fd.reset();
  // A magic number ends in "\r\n".
  if (got < header.size() || header[2] != '\r' || header[3] != '\n') {
    ::vireton::fs::remove_tree_at(dir_fd, name, shown);
    return;
  }
  const std::uint32_t checked = kPycHashBased | kPycCheckSource;
  if (little_endian_32(header.data() + 4) == checked) return;
  std::array<char, kPycHeaderBytes> seed{};
  std::copy_n(header.begin(), 4, seed.begin());
  seed[4] = static_cast<char>(checked);
  replace_cache_file(dir_fd, name, std::string_view(seed.data(), seed.size()), shown);
}

// Everything in the bytecode folder open as `fd`, the mirror of the source
// folder `source`, as the next run may use it (see SessionPythonCaches).
// What mirrors a source folder that is gone (a removed project's) goes too.
void clean_compiled_modules(int fd, const std::string& shown, const stdfs::path& source,
                            int depth) {
  if (depth > kMaxCacheDepth) throw Error::format("{} is nested too deeply", shown);
  for (const auto& [name, d_type] : entries_of(fd, shown)) {
    const std::string entry = shown + "/" + name;
    switch (entry_type(fd, name, d_type, entry)) {
      case 0:
        break;
      case S_IFDIR: {
        const stdfs::path sub_source = source / name;
        struct stat st {};
        if (::stat(sub_source.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
          ::vireton::fs::remove_tree_at(fd, name, shown);
        } else if (const std::optional<UniqueFd> sub = open_cache_folder(fd, name, shown)) {
          clean_compiled_modules(sub->get(), entry, sub_source, depth + 1);
        }
        break;
      }
      case S_IFREG:
        if (compiled_name(name) == CompiledName::python) {
          judge_compiled_module(fd, name, entry);
        } else {
          ::vireton::fs::remove_tree_at(fd, name, shown);
        }
        break;
      default:
        ::vireton::fs::remove_tree_at(fd, name, shown);
        break;
    }
  }
}

// Removes what the bytecode folder open as `fd` holds for the source folder
// `spelling` (absolute), walking down to it without following a link: a
// link on the way stands for nothing that Python compiled there.
void remove_mirror(int fd, const stdfs::path& spelling, const std::string& shown) {
  std::vector<std::string> parts;
  for (const stdfs::path& part : spelling.relative_path()) {
    // A trailing separator leaves an empty last part.
    if (part.empty()) continue;
    if (part == "." || part == "..") return;
    parts.push_back(part.string());
  }
  if (parts.empty()) {
    for (const auto& entry : entries_of(fd, shown)) {
      ::vireton::fs::remove_tree_at(fd, entry.first, shown);
    }
    return;
  }
  UniqueFd held;
  int at = fd;
  std::string where = shown;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    UniqueFd next(::openat(at, parts[i].c_str(),
                           O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    if (!next) {
      if (errno == ENOENT || errno == ELOOP || errno == ENOTDIR) return;
      throw os_error(errno, fmt::format("opening {}/{}", where, parts[i]));
    }
    where += "/" + parts[i];
    held = std::move(next);
    at = held.get();
  }
  ::vireton::fs::remove_tree_at(at, parts.back(), where);
}

// The bytecode folder of the cache folder open as `folder_fd` as the next
// run may use it.
void clean_bytecode(int folder_fd, const std::string& shown, const stdfs::path& workspace) {
  const std::optional<UniqueFd> bytecode = open_cache_folder(folder_fd, "bytecode", shown);
  if (!bytecode) return;
  const std::string where = shown + "/bytecode";
  std::vector<stdfs::path> spellings = {stdfs::absolute(workspace).lexically_normal()};
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(workspace, ec);
  if (!ec) spellings.push_back(real);
  for (const stdfs::path& spelling : spellings) remove_mirror(bytecode->get(), spelling, where);
  clean_compiled_modules(bytecode->get(), where, "/", 0);
}

// The entry with kUnmatchedMypyTime for its source's time, or nothing when
// it has it already. Throws when the entry is not one mypy 0.9 to 1.x
// writes: a JSON object with one integer "mtime".
std::optional<std::string> unmatched_mypy_entry(int dir_fd, const std::string& name,
                                                const std::string& shown) {
  std::string text =
      read_cache_file(dir_fd, name, kMaxMypyMetaBytes, fmt::format("reading {}", shown));
  const json::Value meta = json::parse(text);
  const json::Value* time = nullptr;
  if (meta.is_object()) {
    for (const json::Member& m : meta.as_object()) {
      if (m.name != "mtime") continue;
      if (time != nullptr) throw Error::format("{} names its source's time twice", shown);
      time = &m.value;
    }
  }
  if (time == nullptr || !time->is_integer() || !time->position().known()) {
    throw Error::format("{} is no mypy cache entry", shown);
  }
  if (time->kind() == json::Kind::unsigned_integer && time->as_unsigned() == kUnmatchedMypyTime) {
    return std::nullopt;
  }
  // The number's text is replaced in place: every other byte stays as mypy
  // wrote it.
  std::size_t at = 0;
  for (std::uint32_t line = 1; line < time->line(); ++line) {
    at = text.find('\n', at);
    if (at == std::string::npos) throw Error::format("{} is no mypy cache entry", shown);
    ++at;
  }
  at += time->column() - 1;
  std::size_t end = at < text.size() && text[at] == '-' ? at + 1 : at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  text.replace(at, end - at, std::to_string(kUnmatchedMypyTime));
  return text;
}

struct MypyRewrite {
  std::shared_ptr<const UniqueFd> folder;
  std::string name;
  std::string shown;
  std::string text;
};

// The rewrites every entry under the folder open as `fd` needs. Throws on
// anything that is neither a folder, an entry nor mypy's bookkeeping.
void collect_mypy_rewrites(const std::shared_ptr<const UniqueFd>& fd, const std::string& shown,
                           int depth, std::vector<MypyRewrite>& rewrites) {
  if (depth > kMaxCacheDepth) throw Error::format("{} is nested too deeply", shown);
  for (const auto& [name, d_type] : entries_of(fd->get(), shown)) {
    const std::string entry = shown + "/" + name;
    const mode_t type = entry_type(fd->get(), name, d_type, entry);
    if (type == 0) continue;
    if (type == S_IFDIR) {
      auto sub = std::make_shared<const UniqueFd>(::openat(
          fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!*sub) throw os_error(errno, fmt::format("opening {}", entry));
      collect_mypy_rewrites(sub, entry, depth + 1, rewrites);
    } else if (type != S_IFREG) {
      throw Error::format("{} is not a file", entry);
    } else if (name.ends_with(".meta.json")) {
      if (std::optional<std::string> text = unmatched_mypy_entry(fd->get(), name, entry)) {
        rewrites.push_back(MypyRewrite{fd, name, entry, std::move(*text)});
      }
    } else if (!name.ends_with(".data.json") &&
               std::find(kMypyBookkeeping.begin(), kMypyBookkeeping.end(), name) ==
                   kMypyBookkeeping.end()) {
      throw Error::format("{} is no file of mypy's", entry);
    }
  }
}

// Gives every mypy entry of the cache folder open as `folder_fd` a time no
// source has, or empties mypy's folder when it holds anything else than
// entries and mypy's bookkeeping; false then.
bool unmatch_mypy_cache(int folder_fd, const std::string& shown) {
  std::optional<UniqueFd> opened = open_cache_folder(folder_fd, "mypy", shown);
  if (!opened) return true;
  const auto mypy = std::make_shared<const UniqueFd>(std::move(*opened));
  std::vector<MypyRewrite> rewrites;
  try {
    collect_mypy_rewrites(mypy, shown + "/mypy", 0, rewrites);
  } catch (const Error&) {
    ::vireton::fs::remove_tree_at(folder_fd, "mypy", shown);
    return false;
  }
  for (const MypyRewrite& r : rewrites) replace_cache_file(r.folder->get(), r.name, r.text, r.shown);
  return true;
}

// ---- The kept caches (KeptPythonCaches).

constexpr const char* kFormatFile = "format";
// Held shared by every run while it uses a slot, exclusively by whoever
// sets the folder aside, so that no run's caches are taken from under it.
constexpr const char* kUsersLock = "users";
// In a slot: held by the run using it.
constexpr const char* kSlotLock = "lock";
// In a slot: its bytes, as the last run to clean it counted them.
constexpr const char* kSizeFile = "size";
constexpr std::string_view kSlotPrefix = "slot-";
constexpr std::string_view kSetAside = ".set-aside-";

std::string random_word() {
  std::random_device device;
  return fmt::format("{:08x}", device());
}

bool private_folder(const struct stat& st) {
  return S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() && (st.st_mode & 077) == 0;
}

// Renames the entry `name` of the folder open as `parent_fd` out of the way;
// when `remove`, removes it too (never through a link).
bool set_aside(int parent_fd, const std::string& name, const std::string& shown, bool remove) {
  const std::string aside = fmt::format("{}{}{}", name, kSetAside, random_word());
  if (::renameat(parent_fd, name.c_str(), parent_fd, aside.c_str()) != 0) return false;
  if (remove) {
    try {
      ::vireton::fs::remove_tree_at(parent_fd, aside, shown);
    } catch (const Error&) {
      // Renamed, and so never entered again; what is left stays aside.
    }
  }
  return true;
}

// The folder `name` of the folder open as `parent_fd`, made (0700) when
// missing. One that is a link, no folder, another user's or open to others
// is set aside and made anew. Nothing when that fails.
std::optional<UniqueFd> own_folder_at(int parent_fd, const std::string& name,
                                      const std::string& shown, bool remove_set_aside) {
  for (int attempt = 0; attempt < 2; ++attempt) {
    if (::mkdirat(parent_fd, name.c_str(), 0700) != 0 && errno != EEXIST) return std::nullopt;
    UniqueFd fd(::openat(parent_fd, name.c_str(),
                         O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
    struct stat st {};
    if (fd && ::fstat(fd.get(), &st) == 0 && private_folder(st)) return fd;
    if (!fd && errno != ELOOP && errno != ENOTDIR) return std::nullopt;
    if (!set_aside(parent_fd, name, shown, remove_set_aside)) return std::nullopt;
  }
  return std::nullopt;
}

// The small file `name` of the folder open as `dir_fd`, never through a
// link; nothing when missing, not a regular file or longer than `max_bytes`.
std::optional<std::string> small_file(int dir_fd, const char* name, std::size_t max_bytes) {
  try {
    return read_cache_file(dir_fd, name, max_bytes, name);
  } catch (const Error&) {
    return std::nullopt;
  }
}

// The lock file `name` of the folder open as `dir_fd`, locked as `how`
// (LOCK_SH or LOCK_EX, with LOCK_NB or without); nothing when it is not.
std::optional<UniqueFd> lock_at(int dir_fd, const char* name, int how) {
  UniqueFd fd(::openat(dir_fd, name, O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK, 0600));
  if (!fd) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  while (::flock(fd.get(), how) != 0) {
    if (errno != EINTR) return std::nullopt;
  }
  return fd;
}

bool folder_is_empty(int fd, const std::string& shown) {
  try {
    return entries_of(fd, shown).empty();
  } catch (const Error&) {
    return false;
  }
}

// The bytes of the regular files beneath the folder open as `fd`.
std::uint64_t tree_bytes(int fd, const std::string& shown, int depth) {
  if (depth > kMaxCacheDepth) throw Error::format("{} is nested too deeply", shown);
  std::uint64_t total = 0;
  for (const auto& [name, d_type] : entries_of(fd, shown)) {
    struct stat st {};
    if (::fstatat(fd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    total += static_cast<std::uint64_t>(st.st_blocks) * 512;
    if (S_ISDIR(st.st_mode)) {
      if (const std::optional<UniqueFd> sub = open_cache_folder(fd, name, shown)) {
        total += tree_bytes(sub->get(), shown + "/" + name, depth + 1);
      }
    }
  }
  return total;
}

// The bytes a slot's last run recorded; nothing when none did.
std::optional<std::uint64_t> recorded_bytes(int slot_fd) {
  const std::optional<std::string> text = small_file(slot_fd, kSizeFile, 32);
  std::uint64_t bytes = 0;
  if (!text || std::from_chars(text->data(), text->data() + text->size(), bytes).ec != std::errc()) {
    return std::nullopt;
  }
  return bytes;
}

// Whether `inner` is `outer` or lies beneath it, component by component.
bool lies_within(const stdfs::path& inner, const stdfs::path& outer) {
  auto i = inner.begin();
  for (auto o = outer.begin(); o != outer.end(); ++o, ++i) {
    if (o->empty() && std::next(o) == outer.end()) break;
    if (i == inner.end() || *i != *o) return false;
  }
  return true;
}

// Keeps the kept caches of all workspaces, the folders in `parent_fd`,
// under kKeptPythonCachesBytes together: the least recently used go
// first, but never `own` nor one a run is using.
void bound_kept_caches(int parent_fd, const std::string& shown, const std::string& own) {
  struct Kept {
    std::string name;
    std::uint64_t bytes = 0;
    struct timespec used {};
  };
  std::vector<Kept> kept;
  std::uint64_t total = 0;
  for (const auto& [name, d_type] : entries_of(parent_fd, shown)) {
    if (name.find(kSetAside) != std::string::npos) continue;
    const std::optional<UniqueFd> fd = open_cache_folder(parent_fd, name, shown);
    if (!fd) continue;
    Kept k{.name = name};
    for (const auto& [slot, slot_type] : entries_of(fd->get(), shown + "/" + name)) {
      if (!slot.starts_with(kSlotPrefix)) continue;
      const std::optional<UniqueFd> slot_fd = open_cache_folder(fd->get(), slot, shown);
      if (!slot_fd) continue;
      k.bytes += recorded_bytes(slot_fd->get()).value_or(0);
      struct stat st {};
      if (::fstatat(slot_fd->get(), kSizeFile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >
              std::tie(k.used.tv_sec, k.used.tv_nsec)) {
        k.used = st.st_mtim;
      }
    }
    total += k.bytes;
    if (name != own) kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.used.tv_sec, a.used.tv_nsec) < std::tie(b.used.tv_sec, b.used.tv_nsec);
  });
  for (const Kept& k : kept) {
    if (total <= kKeptPythonCachesBytes) break;
    const std::optional<UniqueFd> fd = open_cache_folder(parent_fd, k.name, shown);
    const std::optional<UniqueFd> unused =
        fd ? lock_at(fd->get(), kUsersLock, LOCK_EX | LOCK_NB) : std::nullopt;
    if (unused && set_aside(parent_fd, k.name, shown, true)) total -= std::min(total, k.bytes);
  }
}

}  // namespace

PythonCacheFolder::PythonCacheFolder(const EnvLookup& env) {
  try {
    dir_.emplace(env, kPythonCacheFolderPrefix);
  } catch (const Error& e) {
    throw e.context("making a folder for Python's caches");
  }
}

PythonCachePaths PythonCacheFolder::caches() const {
  return PythonCachePaths{
      .bytecode = path() / "bytecode", .mypy = path() / "mypy", .folder = path()};
}

void sweep_python_cache_folders(const stdfs::path& base) {
  ::vireton::fs::sweep_owned_temp_dirs(base, kPythonCacheFolderPrefix);
}

std::optional<SessionPythonCaches::Use> SessionPythonCaches::begin_run(
    const EnvLookup& env, const stdfs::path& workspace) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  if (folder_) {
    try {
      const std::string shown = folder_->path().string();
      clean_bytecode(folder_->fd(), shown, workspace);
      (void)unmatch_mypy_cache(folder_->fd(), shown);
    } catch (const std::exception&) {
      folder_.reset();
    }
  }
  if (!folder_) {
    try {
      folder_.emplace(env);
    } catch (const std::exception&) {
      return std::nullopt;
    }
    sweep_python_cache_folders(folder_->path().parent_path());
  }
  return Use(std::move(lock), folder_->caches());
}

}  // namespace vireton::tools

namespace vireton::tools {

std::optional<KeptCachesPlace> kept_python_caches_place(const EnvLookup& env,
                                                        const stdfs::path& workspace) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  KeptCachesPlace place;
  if (const auto named = env("VIRETON_CACHE_DIR"); named && named->starts_with('/')) {
    stdfs::path folder = stdfs::path(*named).lexically_normal();
    // "/x/suite/" names the folder "suite".
    if (!folder.has_filename()) folder = folder.parent_path();
    if (!folder.has_filename()) return std::nullopt;
    place.base = folder.parent_path();
    place.own = {folder.filename().string()};
  } else {
    if (const auto xdg = env("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
      place.base = stdfs::path(*xdg).lexically_normal();
    } else if (const auto home = env("HOME"); home && home->starts_with('/')) {
      place.base = (stdfs::path(*home) / ".cache").lexically_normal();
    } else {
      return std::nullopt;
    }
    place.own = {"vireton", "python", sha256_hex(real.string()).substr(0, 32)};
  }
  // Where the file system puts it: a link on the way may lead into the
  // workspace.
  const stdfs::path resolved = stdfs::weakly_canonical(place.path(), ec);
  if (ec || lies_within(resolved, real)) return std::nullopt;
  return place;
}

stdfs::path KeptCachesPlace::path() const {
  stdfs::path p = base;
  for (const std::string& part : own) p /= part;
  return p;
}

std::shared_ptr<KeptPythonCaches> KeptPythonCaches::open(const KeptCachesPlace& place) {
  if (place.own.empty()) return nullptr;
  try {
    ::vireton::fs::create_private_directories(place.base);
  } catch (const Error&) {
    return nullptr;
  }
  UniqueFd at(::open(place.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!at) return nullptr;
  std::string shown = place.base.string();
  std::string above = shown;
  UniqueFd parent;
  for (std::size_t i = 0; i < place.own.size(); ++i) {
    // What is set aside within this program's own folders is removed; what
    // is set aside in the user's cache folder is left for them to see.
    std::optional<UniqueFd> next = own_folder_at(at.get(), place.own[i], shown, i > 0);
    if (!next) return nullptr;
    above = shown;
    shown += "/" + place.own[i];
    parent = std::move(at);
    at = std::move(*next);
  }
  const std::string& name = place.own.back();
  const bool inner = place.own.size() > 1;
  for (int attempt = 0;; ++attempt) {
    const std::optional<std::string> format = small_file(at.get(), kFormatFile, 256);
    if (format == kKeptPythonCachesFormat) break;
    if (!format && folder_is_empty(at.get(), shown)) {
      // Written before anything else, so that a folder with other entries
      // and no mark was never one of ours.
      try {
        replace_cache_file(at.get(), kFormatFile, kKeptPythonCachesFormat, shown + "/format");
      } catch (const Error&) {
        return nullptr;
      }
      continue;
    }
    // Kept another way (another version of this program), or damaged: set
    // aside once no run is using it, and made anew.
    const std::optional<UniqueFd> unused =
        attempt > 1 ? std::nullopt : lock_at(at.get(), kUsersLock, LOCK_EX | LOCK_NB);
    if (!unused || !set_aside(parent.get(), name, above, inner)) return nullptr;
    std::optional<UniqueFd> fresh = own_folder_at(parent.get(), name, above, inner);
    if (!fresh) return nullptr;
    at = std::move(*fresh);
  }
  std::shared_ptr<KeptPythonCaches> kept(new KeptPythonCaches());
  kept->path_ = place.path();
  kept->fd_ = std::move(at);
  if (inner) kept->parent_fd_ = std::move(parent);
  return kept;
}

std::optional<KeptPythonCaches::Run> KeptPythonCaches::begin_run(
    const std::shared_ptr<KeptPythonCaches>& store, const stdfs::path& workspace) {
  const int folder = store->fd_.get();
  const std::string shown = store->path_.string();
  std::optional<UniqueFd> users = lock_at(folder, kUsersLock, LOCK_SH);
  if (!users) return std::nullopt;
  // Set aside since it was opened (another program's process found it
  // over the bound): its path now leads elsewhere.
  struct stat opened {};
  struct stat there {};
  if (::fstat(folder, &opened) != 0 ||
      ::fstatat(AT_FDCWD, store->path_.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened.st_dev != there.st_dev || opened.st_ino != there.st_ino) {
    return std::nullopt;
  }
  Run run;
  for (int i = 0; i < kKeptPythonCacheSlots && !run.lock_; ++i) {
    const std::string name = fmt::format("{}{}", kSlotPrefix, i);
    std::optional<UniqueFd> slot = own_folder_at(folder, name, shown, true);
    if (!slot) continue;
    std::optional<UniqueFd> lock = lock_at(slot->get(), kSlotLock, LOCK_EX | LOCK_NB);
    if (!lock) continue;
    run.slot_ = std::move(*slot);
    run.lock_ = std::move(*lock);
    run.paths_ = PythonCachePaths{.bytecode = store->path_ / name / "bytecode",
                                  .mypy = store->path_ / name / "mypy",
                                  .folder = store->path_ / name};
  }
  if (!run.lock_) return std::nullopt;
  run.users_ = std::move(*users);
  const int slot = run.slot_.get();
  const std::string where = run.paths_.folder.string();
  try {
    clean_bytecode(slot, where, workspace);
    (void)unmatch_mypy_cache(slot, where);
    const std::uint64_t bytes = tree_bytes(slot, where, 0);
    if (bytes > kKeptPythonCachesBytes) {
      for (const char* part : {"bytecode", "mypy"})
        ::vireton::fs::remove_tree_at(slot, part, where);
    }
    // Recorded for the bound over all workspaces, its time telling when
    // the slot was last used; they are bounded again as it changes.
    if (bytes != recorded_bytes(slot)) {
      replace_cache_file(slot, kSizeFile, std::to_string(bytes), where + "/size");
      if (store->parent_fd_) {
        bound_kept_caches(store->parent_fd_.get(), store->path_.parent_path().string(),
                          store->path_.filename().string());
      }
    } else {
      ::utimensat(slot, kSizeFile, nullptr, AT_SYMLINK_NOFOLLOW);
    }
  } catch (const std::exception&) {
    // Nothing in it can be vouched for: emptied, or not used at all.
    try {
      for (const char* part : {"bytecode", "mypy"})
        ::vireton::fs::remove_tree_at(slot, part, where);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return run;
}

std::optional<KeptPythonCaches::Run> SessionPythonCaches::begin_kept_run(
    const EnvLookup& env, const stdfs::path& workspace) {
  std::shared_ptr<KeptPythonCaches> store;
  {
    std::lock_guard lock(kept_mutex_);
    const auto found = kept_.find(workspace);
    if (found != kept_.end()) {
      store = found->second;
    } else {
      const std::optional<KeptCachesPlace> place = kept_python_caches_place(env, workspace);
      if (place) store = KeptPythonCaches::open(*place);
      kept_.emplace(workspace, store);
    }
  }
  if (!store) return std::nullopt;
  return KeptPythonCaches::begin_run(store, workspace);
}

}  // namespace vireton::tools
