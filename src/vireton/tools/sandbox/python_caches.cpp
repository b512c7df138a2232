#include "vireton/tools/sandbox/python_caches.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cstdint>
#include <exception>
#include <map>
#include <memory>
#include <random>
#include <string>
#include <string_view>
#include <system_error>
#include <tuple>
#include <unordered_set>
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

// A source whose every entry last changed this long before a run began
// cannot have changed while the run compiled it, whatever the clock of the
// file system it lies on (a network's) against that of the cache folder.
constexpr int kSettledSeconds = 60;

// The longest source (and compiled module) whose bytecode is made
// hash-checked; a longer one is compiled again instead.
constexpr std::size_t kMaxSettledSourceBytes = std::size_t{16} << 20;

// Links followed on the way to a source before giving up, as the kernel does.
constexpr int kMaxLinks = 40;

bool before(const struct timespec& t, const struct timespec& limit) {
  return t.tv_sec < limit.tv_sec || (t.tv_sec == limit.tv_sec && t.tv_nsec < limit.tv_nsec);
}

// What one cleaning of a cache folder judges sources by: the time of the
// last run given the folder, less kSettledSeconds (what has not changed
// since did not change during that run; nothing when no run left its
// time), and the folders already found settled on the way to sources, so
// that the cleaning looks at each once.
struct Settling {
  std::optional<struct timespec> before;
  std::unordered_set<std::string> folders;
};

Settling settling_of(int folder_fd) {
  struct stat st {};
  if (::fstatat(folder_fd, kRunBegunFile, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) {
    return {};
  }
  struct timespec settled = st.st_mtim;
  settled.tv_sec -= kSettledSeconds;
  return Settling{settled, {}};
}

// Marks the run about to be given the cache folder open as `folder_fd`.
// When that fails the mark of an earlier run stays, and an earlier time
// only vouches for less; when it cannot stay either, it goes, and when
// even that fails it still only vouches for less.
void mark_run_begun(int folder_fd, const std::string& shown) {
  const UniqueFd fd(::openat(folder_fd, kRunBegunFile,
                             O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, 0600));
  if (fd && ::futimens(fd.get(), nullptr) == 0) return;
  try {
    ::vireton::fs::remove_tree_at(folder_fd, kRunBegunFile, shown);
  } catch (const std::exception&) {
    // An earlier mark, which vouches for less.
  }
}

// The hash Python 3.11 and later record for a source in its hash-checked
// bytecode: SipHash-1-3 of its bytes, keyed by their magic number. An
// interpreter that hashes otherwise finds it wrong and compiles the source
// again: a wrong hash costs time, never a verdict.
std::uint64_t source_hash(std::uint64_t magic, std::string_view bytes) {
  SipHash13 hash(magic, 0);
  hash.write(bytes);
  return hash.finish();
}

// The status of the file `path` (absolute) and its real path, when every
// entry that leads to it - each folder on the way, each link and whatever
// its text leads through - and the file itself last changed before
// `settling.before`: then the path has led to this file, holding these
// bytes, since then. Nothing otherwise, when it is no regular file, or when
// nothing settles (no run left its time).
std::optional<std::pair<struct stat, std::string>> settled_file(const stdfs::path& path,
                                                                Settling& settling) {
  if (!settling.before) return std::nullopt;
  const struct timespec& settled = *settling.before;
  std::vector<std::string> rest;
  const auto push_parts = [&rest](const stdfs::path& p) {
    std::vector<std::string> parts;
    for (const stdfs::path& part : p.relative_path()) parts.push_back(part.string());
    rest.insert(rest.end(), parts.rbegin(), parts.rend());
  };
  push_parts(path);
  std::string at;  // "" is the root; never a link
  struct stat st {};
  if (!path.is_absolute() || ::lstat("/", &st) != 0 || !before(st.st_ctim, settled)) {
    return std::nullopt;
  }
  int links = 0;
  while (!rest.empty()) {
    const std::string part = std::move(rest.back());
    rest.pop_back();
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      at.erase(std::min(at.size(), at.rfind('/')));
      continue;
    }
    std::string next = at + "/" + part;
    if (!rest.empty() && settling.folders.contains(next)) {
      at = std::move(next);
      continue;
    }
    if (::lstat(next.c_str(), &st) != 0 || !before(st.st_ctim, settled)) return std::nullopt;
    if (S_ISLNK(st.st_mode)) {
      std::array<char, PATH_MAX> target{};
      const ssize_t n = ::readlink(next.c_str(), target.data(), target.size());
      if (++links > kMaxLinks || n <= 0 || static_cast<std::size_t>(n) >= target.size()) {
        return std::nullopt;
      }
      const stdfs::path text(std::string(target.data(), static_cast<std::size_t>(n)));
      if (text.is_absolute()) at.clear();
      push_parts(text);
      continue;
    }
    if (!rest.empty()) {
      if (!S_ISDIR(st.st_mode)) return std::nullopt;
      settling.folders.insert(next);
    }
    at = std::move(next);
  }
  if (!S_ISREG(st.st_mode)) return std::nullopt;
  return std::pair{st, at};
}

// The bytes of the source `path` (absolute) when it settled
// (settled_file) and is `size` bytes long, modified within the second
// `seconds`, as Python records them (both modulo 2^32).
std::optional<std::string> settled_source(const stdfs::path& path, Settling& settling,
                                          std::uint32_t seconds, std::uint32_t size) {
  const auto found = settled_file(path, settling);
  if (!found) return std::nullopt;
  const auto& [st, real] = *found;
  if (static_cast<std::uint32_t>(st.st_size) != size ||
      static_cast<std::uint32_t>(st.st_mtim.tv_sec) != seconds ||
      static_cast<std::uint64_t>(st.st_size) > kMaxSettledSourceBytes) {
    return std::nullopt;
  }
  const UniqueFd fd(::open(real.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat opened {};
  if (!fd || ::fstat(fd.get(), &opened) != 0 || opened.st_dev != st.st_dev ||
      opened.st_ino != st.st_ino) {
    return std::nullopt;
  }
  std::string bytes;
  try {
    bytes = ::vireton::fs::read_whole_descriptor(fd.get(), kMaxSettledSourceBytes, real);
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // Written to while read: its status changed.
  struct stat after {};
  if (::fstat(fd.get(), &after) != 0 || !before(after.st_ctim, *settling.before) ||
      bytes.size() != static_cast<std::size_t>(st.st_size)) {
    return std::nullopt;
  }
  return bytes;
}

// Keeps a compiled module that Python checks against its source's bytes.
// One it would trust by the source's time becomes one checked by the hash
// of the source's bytes when the source settled before the last run began
// (`settling`): the run compiled those very bytes. Any other (trusted by
// time, or unchecked) becomes a header alone that asks for such a check
// and names a hash of zeros. Its next import compiles the source again and,
// the header being hash-based, writes a module checked by the hash of the
// bytes it compiled. Holding no code, it cannot run stale code even should
// the hash ever match.
void judge_compiled_module(int dir_fd, const std::string& name, const std::string& shown,
                           const stdfs::path& source, Settling& settling) {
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
  // A magic number ends in "\r\n".
  if (got < header.size() || header[2] != '\r' || header[3] != '\n') {
    fd.reset();
    ::vireton::fs::remove_tree_at(dir_fd, name, shown);
    return;
  }
  const std::uint32_t checked = kPycHashBased | kPycCheckSource;
  const std::uint32_t flags = little_endian_32(header.data() + 4);
  if (flags == checked) return;
  if (flags == 0 && static_cast<std::uint64_t>(st.st_size) <= kMaxSettledSourceBytes) {
    const std::string_view file = name;
    const stdfs::path path = source / (std::string(file.substr(0, file.find('.'))) + ".py");
    if (const std::optional<std::string> bytes =
            settled_source(path, settling, little_endian_32(header.data() + 8),
                           little_endian_32(header.data() + 12))) {
      const std::string what = fmt::format("reading {}", shown);
      std::string module =
          ::vireton::fs::read_whole_descriptor(fd.get(), kMaxSettledSourceBytes, what);
      if (module.size() >= kPycHeaderBytes &&
          std::equal(header.begin(), header.end(), module.begin(),
                     [](unsigned char a, char b) { return a == static_cast<unsigned char>(b); })) {
        const std::uint64_t hash = source_hash(little_endian_32(header.data()), *bytes);
        module[4] = static_cast<char>(checked);
        for (std::size_t i = 0; i < 8; ++i) module[8 + i] = static_cast<char>(hash >> (8 * i));
        fd.reset();
        replace_cache_file(dir_fd, name, module, shown);
        return;
      }
    }
  }
  fd.reset();
  std::array<char, kPycHeaderBytes> seed{};
  std::copy_n(header.begin(), 4, seed.begin());
  seed[4] = static_cast<char>(checked);
  replace_cache_file(dir_fd, name, std::string_view(seed.data(), seed.size()), shown);
}

// Everything in the bytecode folder open as `fd`, the mirror of the source
// folder `source`, as the next run may use it (see SessionPythonCaches).
// What mirrors a source folder that is gone (a removed project's) goes too.
void clean_compiled_modules(int fd, const std::string& shown, const stdfs::path& source,
                            int depth, Settling& settling) {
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
          clean_compiled_modules(sub->get(), entry, sub_source, depth + 1, settling);
        }
        break;
      }
      case S_IFREG:
        if (compiled_name(name) == CompiledName::python) {
          judge_compiled_module(fd, name, entry, source, settling);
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

// The workspace as given (absolute) and, last, its real path.
std::vector<stdfs::path> workspace_spellings(const stdfs::path& workspace) {
  std::vector<stdfs::path> spellings = {stdfs::absolute(workspace).lexically_normal()};
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(workspace, ec);
  spellings.push_back(ec ? spellings.front() : real);
  return spellings;
}

// The bytecode folder of the cache folder open as `folder_fd` as the next
// run may use it.
void clean_bytecode(int folder_fd, const std::string& shown, const stdfs::path& workspace) {
  Settling settling = settling_of(folder_fd);
  const std::optional<UniqueFd> bytecode = open_cache_folder(folder_fd, "bytecode", shown);
  if (!bytecode) return;
  const std::string where = shown + "/bytecode";
  for (const stdfs::path& spelling : workspace_spellings(workspace)) {
    remove_mirror(bytecode->get(), spelling, where);
  }
  clean_compiled_modules(bytecode->get(), where, "/", 0, settling);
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

// What the mypy entries of a cache folder are judged by: when its last run
// began (settling_of), and the workspace of the next run under each of
// its spellings.
struct MypyJudging {
  Settling settling;
  std::vector<stdfs::path> workspace;
};

// Whether the entry `meta`, whose source's time is `time`, stands for a
// file outside the workspace, named by its absolute path, that settled
// before the last run began with the time and size the entry records: mypy
// may take the entry by them, for any later change of that file gives it
// another time. A relative path is the workspace's of whichever run wrote
// it, which shares its folder with other workspaces' runs.
bool settled_mypy_entry(const json::Value& meta, const json::Value& time, MypyJudging& judging) {
  const json::Value* path = meta.find("path");
  const json::Value* size = meta.find("size");
  if (path == nullptr || !path->is_string() || size == nullptr ||
      size->kind() != json::Kind::unsigned_integer ||
      time.kind() != json::Kind::unsigned_integer) {
    return false;
  }
  const stdfs::path source(path->as_string());
  if (!source.is_absolute()) return false;
  for (const stdfs::path& spelling : judging.workspace) {
    if (lies_within(source.lexically_normal(), spelling)) return false;
  }
  const auto found = settled_file(source, judging.settling);
  if (!found) return false;
  const struct stat& st = found->first;
  if (lies_within(found->second, judging.workspace.back())) return false;
  return static_cast<std::uint64_t>(st.st_size) == size->as_unsigned() && st.st_mtim.tv_sec >= 0 &&
         static_cast<std::uint64_t>(st.st_mtim.tv_sec) == time.as_unsigned();
}

// The entry with kUnmatchedMypyTime for its source's time, or nothing when
// it has it already or may keep its own (settled_mypy_entry). Throws when
// the entry is not one mypy 0.9 to 1.x writes: a JSON object with one
// integer "mtime".
std::optional<std::string> unmatched_mypy_entry(int dir_fd, const std::string& name,
                                                const std::string& shown, MypyJudging& judging) {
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
  if (settled_mypy_entry(meta, *time, judging)) return std::nullopt;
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
                           int depth, MypyJudging& judging, std::vector<MypyRewrite>& rewrites) {
  if (depth > kMaxCacheDepth) throw Error::format("{} is nested too deeply", shown);
  for (const auto& [name, d_type] : entries_of(fd->get(), shown)) {
    const std::string entry = shown + "/" + name;
    const mode_t type = entry_type(fd->get(), name, d_type, entry);
    if (type == 0) continue;
    if (type == S_IFDIR) {
      auto sub = std::make_shared<const UniqueFd>(::openat(
          fd->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
      if (!*sub) throw os_error(errno, fmt::format("opening {}", entry));
      collect_mypy_rewrites(sub, entry, depth + 1, judging, rewrites);
    } else if (type != S_IFREG) {
      throw Error::format("{} is not a file", entry);
    } else if (name.ends_with(".meta.json")) {
      if (std::optional<std::string> text = unmatched_mypy_entry(fd->get(), name, entry, judging)) {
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
// source has, but those of files outside `workspace` that settled before
// the last run began, or empties mypy's folder when it holds anything else
// than entries and mypy's bookkeeping; false then.
bool unmatch_mypy_cache(int folder_fd, const std::string& shown, const stdfs::path& workspace) {
  std::optional<UniqueFd> opened = open_cache_folder(folder_fd, "mypy", shown);
  if (!opened) return true;
  const auto mypy = std::make_shared<const UniqueFd>(std::move(*opened));
  MypyJudging judging{settling_of(folder_fd), workspace_spellings(workspace)};
  std::vector<MypyRewrite> rewrites;
  try {
    collect_mypy_rewrites(mypy, shown + "/mypy", 0, judging, rewrites);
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
// In a slot, or a folder of grading's bytecode: its bytes, as the last
// run to clean or record it counted them; its time, when it was last used.
constexpr const char* kSizeFile = "size";
// In a folder of grading's bytecode: held exclusively while what it holds
// is judged or recorded.
constexpr const char* kWriterLock = "writer";
// ... the files the probe wrote, as recorded when it ended.
constexpr const char* kWrittenFile = "written";
// The folders of grading's kept bytecode that this program writes outside
// any case, each with the record of what it wrote there: the probe's
// bytecode, and the caches of the verifier's mypy as an evaluation warms
// them, which each case's verifier starts from.
struct KeptGradingData {
  const char* folder;
  const char* record;
};
constexpr KeptGradingData kKeptGradingData[] = {{"bytecode", kWrittenFile},
                                                {"mypy-seed", "seed-written"}};
// ... the interpreter whose bytecode it holds.
constexpr const char* kInterpreterFile = "interpreter";
// Far beyond what a probe writes; a longer record is not one of ours.
constexpr std::size_t kMaxWrittenBytes = std::size_t{64} << 20;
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

// The folder `name` of the folder open as `parent_fd` set aside and
// removed, when no process is using it.
bool remove_unused(int parent_fd, const std::string& name, const std::string& shown) {
  const std::optional<UniqueFd> fd = open_cache_folder(parent_fd, name, shown);
  const std::optional<UniqueFd> unused =
      fd ? lock_at(fd->get(), kUsersLock, LOCK_EX | LOCK_NB) : std::nullopt;
  return unused && set_aside(parent_fd, name, shown, true);
}

// Keeps the kept caches in the folder open as `parent_fd` (those of all
// workspaces, or grading's of all interpreters) under `bound` bytes
// together, counting the size each folder records and those of its slots:
// the least recently used go first, but never `own` nor one in use.
void bound_kept_caches(int parent_fd, const std::string& shown, const std::string& own,
                       std::uint64_t bound) {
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
    const auto count = [&k](int counted_fd) {
      k.bytes += recorded_bytes(counted_fd).value_or(0);
      struct stat st {};
      if (::fstatat(counted_fd, kSizeFile, &st, AT_SYMLINK_NOFOLLOW) == 0 &&
          std::tie(st.st_mtim.tv_sec, st.st_mtim.tv_nsec) >
              std::tie(k.used.tv_sec, k.used.tv_nsec)) {
        k.used = st.st_mtim;
      }
    };
    count(fd->get());
    for (const auto& [slot, slot_type] : entries_of(fd->get(), shown + "/" + name)) {
      if (!slot.starts_with(kSlotPrefix)) continue;
      const std::optional<UniqueFd> slot_fd = open_cache_folder(fd->get(), slot, shown);
      if (slot_fd) count(slot_fd->get());
    }
    total += k.bytes;
    if (name != own) kept.push_back(std::move(k));
  }
  std::sort(kept.begin(), kept.end(), [](const Kept& a, const Kept& b) {
    return std::tie(a.used.tv_sec, a.used.tv_nsec) < std::tie(b.used.tv_sec, b.used.tv_nsec);
  });
  for (const Kept& k : kept) {
    if (total <= bound) break;
    if (remove_unused(parent_fd, k.name, shown)) total -= std::min(total, k.bytes);
  }
}

// The folder `name` of the folder open as `parent_fd`, open as `at`, with
// the mark `format` in its file "format": written when it is empty, else
// the folder is set aside (once no process is using it) and made anew, for
// what it holds was kept another way (another version of this program) or
// is damaged. Nothing when that fails.
std::optional<UniqueFd> marked_folder(int parent_fd, UniqueFd at, const std::string& name,
                                      const std::string& above, std::string_view format,
                                      bool remove_set_aside) {
  const std::string shown = above + "/" + name;
  for (int attempt = 0;; ++attempt) {
    const std::optional<std::string> found = small_file(at.get(), kFormatFile, 256);
    if (found == format) return at;
    if (!found && folder_is_empty(at.get(), shown)) {
      // Written before anything else, so that a folder with other entries
      // and no mark was never one of ours.
      try {
        replace_cache_file(at.get(), kFormatFile, format, shown + "/format");
      } catch (const Error&) {
        return std::nullopt;
      }
      continue;
    }
    const std::optional<UniqueFd> unused =
        attempt > 1 ? std::nullopt : lock_at(at.get(), kUsersLock, LOCK_EX | LOCK_NB);
    if (!unused || !set_aside(parent_fd, name, above, remove_set_aside)) return std::nullopt;
    std::optional<UniqueFd> fresh = own_folder_at(parent_fd, name, above, remove_set_aside);
    if (!fresh) return std::nullopt;
    at = std::move(*fresh);
  }
}

struct OpenedPlace {
  UniqueFd fd;
  UniqueFd parent;
};

// The folder of `place`, made as needed, each of its own folders this
// user's alone and no link, the last one marked with `format` and, for a
// place in the folder VIRETON_CACHE_DIR names, that folder with the mark
// of the kept Python caches (see marked_folder). What is set aside within
// this program's own folders is removed; what is set aside in the user's
// cache folder is left for them to see. Nothing when it cannot be made
// usable.
std::optional<OpenedPlace> open_place(const KeptCachesPlace& place, std::string_view format) {
  if (place.own.empty()) return std::nullopt;
  try {
    ::vireton::fs::create_private_directories(place.base);
  } catch (const Error&) {
    return std::nullopt;
  }
  OpenedPlace opened;
  opened.fd.reset(::open(place.base.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NONBLOCK));
  if (!opened.fd) return std::nullopt;
  std::string shown = place.base.string();
  for (std::size_t i = 0; i < place.own.size(); ++i) {
    const std::string& name = place.own[i];
    std::optional<UniqueFd> next = own_folder_at(opened.fd.get(), name, shown, i > 0);
    const bool last = i + 1 == place.own.size();
    if (next && (last || (place.named && i == 0))) {
      next = marked_folder(opened.fd.get(), std::move(*next), name, shown,
                           last ? format : kKeptPythonCachesFormat, i > 0);
    }
    if (!next) return std::nullopt;
    shown += "/" + name;
    opened.parent = std::move(opened.fd);
    opened.fd = std::move(*next);
  }
  return opened;
}

// The record of the files beneath a folder, by their path from it: the
// SHA-256 of each one's bytes.
using WrittenFiles = std::map<std::string, std::string>;

std::string written_text(const WrittenFiles& files) {
  std::string text;
  for (const auto& [path, digest] : files) text += fmt::format("{} {}\n", digest, path);
  return text;
}

// Nothing when `text` is not such a record.
std::optional<WrittenFiles> parse_written(std::string_view text) {
  constexpr std::size_t kDigest = 64;
  WrittenFiles files;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    if (end == std::string_view::npos || end <= kDigest + 1 || text[kDigest] != ' ') {
      return std::nullopt;
    }
    files.emplace(text.substr(kDigest + 1, end - kDigest - 1), text.substr(0, kDigest));
    text.remove_prefix(end + 1);
  }
  return files;
}

// Walks the folder open as `fd` (`relative` from the top, shown as
// `shown`): with `known`, removes every entry that is neither a folder nor
// a file recorded there with the bytes it has now; without, records every
// file in `seen` and adds up their bytes.
void walk_written(int fd, const std::string& shown, const std::string& relative, int depth,
                  const WrittenFiles* known, WrittenFiles& seen, std::uint64_t& bytes) {
  if (depth > kMaxCacheDepth) throw Error::format("{} is nested too deeply", shown);
  for (const auto& [name, d_type] : entries_of(fd, shown)) {
    const std::string entry = shown + "/" + name;
    const std::string path = relative.empty() ? name : relative + "/" + name;
    const mode_t type = entry_type(fd, name, d_type, entry);
    if (type == S_IFDIR) {
      if (const std::optional<UniqueFd> sub = open_cache_folder(fd, name, shown)) {
        walk_written(sub->get(), entry, path, depth + 1, known, seen, bytes);
      }
      continue;
    }
    std::optional<std::string> digest;
    if (type == S_IFREG && name.find('\n') == std::string::npos) {
      const std::string text =
          read_cache_file(fd, name, kKeptGradingBytecodeBytes, fmt::format("reading {}", entry));
      digest = sha256_hex(text);
      bytes += text.size();
    }
    if (known == nullptr) {
      if (digest) seen.emplace(path, std::move(*digest));
      continue;
    }
    const auto found = known->find(path);
    if (type != 0 && (!digest || found == known->end() || found->second != *digest)) {
      ::vireton::fs::remove_tree_at(fd, name, shown);
    }
  }
}

// Copies the folder open as `from` into the empty one open as `to`: its
// folders and regular files with their times (mypy takes an entry only
// while its data file keeps the time it recorded), nothing else, no link
// followed.
void copy_cache_tree(int from, int to, const std::string& shown, int depth) {
  if (depth > kMaxCacheDepth) throw Error::format("{} is nested too deeply", shown);
  for (const auto& [name, d_type] : entries_of(from, shown)) {
    const std::string entry = shown + "/" + name;
    const mode_t type = entry_type(from, name, d_type, entry);
    if (type == S_IFDIR) {
      const std::optional<UniqueFd> source = open_cache_folder(from, name, shown);
      if (!source) continue;
      if (::mkdirat(to, name.c_str(), 0700) != 0) {
        throw os_error(errno, fmt::format("copying {}", entry));
      }
      const std::optional<UniqueFd> copy = open_cache_folder(to, name, shown);
      if (!copy) throw Error::format("copying {}", entry);
      copy_cache_tree(source->get(), copy->get(), entry, depth + 1);
    } else if (type == S_IFREG) {
      const std::string what = fmt::format("copying {}", entry);
      const UniqueFd in(
          ::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
      struct stat st {};
      if (!in || ::fstat(in.get(), &st) != 0) throw os_error(errno, what);
      if (!S_ISREG(st.st_mode)) continue;
      const std::string bytes =
          ::vireton::fs::read_whole_descriptor(in.get(), kKeptPythonCachesBytes, what);
      const UniqueFd out(
          ::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
      if (!out) throw os_error(errno, what);
      write_all(out.get(), bytes, what);
      const struct timespec times[2] = {st.st_atim, st.st_mtim};
      if (::futimens(out.get(), times) != 0) throw os_error(errno, what);
    }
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
      (void)unmatch_mypy_cache(folder_->fd(), shown, workspace);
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
    if (!seed_.empty()) {
      const std::string shown = folder_->path().string();
      try {
        const UniqueFd seed(
            ::open(seed_.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK));
        if (!seed) throw os_error(errno, fmt::format("opening {}", seed_.string()));
        for (const char* part : {"bytecode", "mypy"}) {
          const std::string from = seed_.string() + "/" + part;
          const std::optional<UniqueFd> source = open_cache_folder(seed.get(), part, seed_.string());
          if (!source) continue;
          if (::mkdirat(folder_->fd(), part, 0700) != 0) {
            throw os_error(errno, fmt::format("copying {}", from));
          }
          const std::optional<UniqueFd> copy = open_cache_folder(folder_->fd(), part, shown);
          if (!copy) throw Error::format("copying {}", from);
          copy_cache_tree(source->get(), copy->get(), from, 0);
        }
        clean_bytecode(folder_->fd(), shown, workspace);
        (void)unmatch_mypy_cache(folder_->fd(), shown, workspace);
      } catch (const std::exception&) {
        // Started cold instead.
        try {
          for (const char* part : {"bytecode", "mypy"}) {
            ::vireton::fs::remove_tree_at(folder_->fd(), part, shown);
          }
        } catch (const std::exception&) {
          folder_.reset();
          return std::nullopt;
        }
      }
    }
  }
  mark_run_begun(folder_->fd(), folder_->path().string());
  return Use(std::move(lock), folder_->caches());
}

}  // namespace vireton::tools

namespace vireton::tools {

namespace {

// The place of kept caches of this `kind` ("python", "grading") with this
// key: "<VIRETON_CACHE_DIR>" (or "<VIRETON_CACHE_DIR>/<kind>/<key>" with
// `named_kind`), else "vireton/<kind>/<key>" in the user's cache folder.
std::optional<KeptCachesPlace> kept_place(const EnvLookup& env, const std::string& kind,
                                          const std::string& key, bool named_kind) {
  KeptCachesPlace place;
  if (const auto named = env("VIRETON_CACHE_DIR"); named && named->starts_with('/')) {
    stdfs::path folder = stdfs::path(*named).lexically_normal();
    // "/x/suite/" names the folder "suite".
    if (!folder.has_filename()) folder = folder.parent_path();
    if (!folder.has_filename()) return std::nullopt;
    place.base = folder.parent_path();
    place.own = {folder.filename().string()};
    if (named_kind) place.own.insert(place.own.end(), {kind, key});
    place.named = true;
    return place;
  }
  if (const auto xdg = env("XDG_CACHE_HOME"); xdg && xdg->starts_with('/')) {
    place.base = stdfs::path(*xdg).lexically_normal();
  } else if (const auto home = env("HOME"); home && home->starts_with('/')) {
    place.base = (stdfs::path(*home) / ".cache").lexically_normal();
  } else {
    return std::nullopt;
  }
  place.own = {"vireton", kind, key};
  return place;
}

}  // namespace

std::optional<KeptCachesPlace> kept_python_caches_place(const EnvLookup& env,
                                                        const stdfs::path& workspace) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(workspace, ec);
  if (ec) return std::nullopt;
  std::optional<KeptCachesPlace> place =
      kept_place(env, "python", sha256_hex(real.string()).substr(0, 32), false);
  if (!place) return std::nullopt;
  // Where the file system puts it: a link on the way may lead into the
  // workspace.
  const stdfs::path resolved = stdfs::weakly_canonical(place->path(), ec);
  if (ec || lies_within(resolved, real)) return std::nullopt;
  return place;
}

stdfs::path KeptCachesPlace::path() const {
  stdfs::path p = base;
  for (const std::string& part : own) p /= part;
  return p;
}

std::shared_ptr<KeptPythonCaches> KeptPythonCaches::open(const KeptCachesPlace& place) {
  std::optional<OpenedPlace> opened = open_place(place, kKeptPythonCachesFormat);
  if (!opened) return nullptr;
  std::shared_ptr<KeptPythonCaches> kept(new KeptPythonCaches());
  kept->path_ = place.path();
  kept->fd_ = std::move(opened->fd);
  if (place.own.size() > 1) kept->parent_fd_ = std::move(opened->parent);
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
    (void)unmatch_mypy_cache(slot, where, workspace);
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
                          store->path_.filename().string(), kKeptPythonCachesBytes);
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
  mark_run_begun(slot, where);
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

std::optional<KeptCachesPlace> kept_grading_bytecode_place(const EnvLookup& env,
                                                           const stdfs::path& interpreter) {
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(interpreter, ec);
  struct stat st {};
  if (!interpreter.is_absolute() || ec || ::stat(real.c_str(), &st) != 0) return std::nullopt;
  const std::string identity =
      fmt::format("{}\n{}\n{} {} {} {} {}\n", interpreter.string(), real.string(), st.st_dev,
                  st.st_ino, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
  return kept_place(env, "grading", sha256_hex(identity).substr(0, 32), true);
}

std::unique_ptr<KeptGradingBytecode> KeptGradingBytecode::open(const KeptCachesPlace& place,
                                                               const stdfs::path& interpreter) {
  std::optional<OpenedPlace> opened = open_place(place, kKeptGradingBytecodeFormat);
  if (!opened) return nullptr;
  std::unique_ptr<KeptGradingBytecode> kept(new KeptGradingBytecode());
  const stdfs::path path = place.path();
  kept->bytecode_ = path / "bytecode";
  kept->fd_ = std::move(opened->fd);
  kept->parent_fd_ = std::move(opened->parent);
  const int folder = kept->fd_.get();
  std::optional<UniqueFd> users = lock_at(folder, kUsersLock, LOCK_SH);
  if (!users) return nullptr;
  kept->users_ = std::move(*users);
  // Set aside since it was opened (another process found it over the
  // bound): its path now leads elsewhere.
  struct stat opened_st {};
  struct stat there {};
  if (::fstat(folder, &opened_st) != 0 ||
      ::fstatat(AT_FDCWD, path.c_str(), &there, AT_SYMLINK_NOFOLLOW) != 0 ||
      opened_st.st_dev != there.st_dev || opened_st.st_ino != there.st_ino) {
    return nullptr;
  }
  const std::optional<UniqueFd> writer = lock_at(folder, kWriterLock, LOCK_EX);
  if (!writer) return nullptr;
  const std::string shown = path.string();
  for (const KeptGradingData& data : kKeptGradingData) {
    const std::string where = shown + "/" + data.folder;
    try {
      if (::mkdirat(folder, data.folder, 0700) != 0 && errno != EEXIST) {
        throw os_error(errno, fmt::format("making {}", where));
      }
      const std::optional<UniqueFd> kept_fd = open_cache_folder(folder, data.folder, shown);
      if (!kept_fd) throw Error::format("{} is no folder", where);
      const std::optional<WrittenFiles> written =
          parse_written(small_file(folder, data.record, kMaxWrittenBytes).value_or(""));
      // Without a record nothing in it was written by this program.
      const WrittenFiles none;
      WrittenFiles seen;
      std::uint64_t bytes = 0;
      walk_written(kept_fd->get(), where, "", 0, written ? &*written : &none, seen, bytes);
    } catch (const std::exception&) {
      // Nothing in it can be vouched for: emptied, or not used at all.
      try {
        ::vireton::fs::remove_tree_at(folder, data.folder, shown);
        if (::mkdirat(folder, data.folder, 0700) != 0) return nullptr;
      } catch (const std::exception&) {
        return nullptr;
      }
    }
  }
  try {
    if (small_file(folder, kInterpreterFile, PATH_MAX) != interpreter.string()) {
      replace_cache_file(folder, kInterpreterFile, interpreter.string(),
                         shown + "/" + kInterpreterFile);
    }
  } catch (const std::exception&) {
    // Told again by the next probe; only the bound reads it.
  }
  return kept;
}

void KeptGradingBytecode::record() {
  const int folder = fd_.get();
  const std::string shown = bytecode_.parent_path().string();
  try {
    const std::optional<UniqueFd> writer = lock_at(folder, kWriterLock, LOCK_EX);
    if (!writer) return;
    std::uint64_t bytes = 0;
    for (const KeptGradingData& data : kKeptGradingData) {
      const std::optional<UniqueFd> kept_fd = open_cache_folder(folder, data.folder, shown);
      if (!kept_fd) return;
      WrittenFiles seen;
      walk_written(kept_fd->get(), shown + "/" + data.folder, "", 0, nullptr, seen, bytes);
      replace_cache_file(folder, data.record, written_text(seen), shown + "/" + data.record);
    }
    replace_cache_file(folder, kSizeFile, std::to_string(bytes), shown + "/" + kSizeFile);
  } catch (const std::exception&) {
    // Not recorded: the next probe finds nothing it may keep.
    return;
  }
  // What was kept for an interpreter that is gone can never be read again.
  const int parent = parent_fd_.get();
  const std::string all = bytecode_.parent_path().parent_path().string();
  const std::string own = bytecode_.parent_path().filename().string();
  try {
    for (const auto& [name, d_type] : entries_of(parent, all)) {
      if (name == own || name.find(kSetAside) != std::string::npos) continue;
      const std::optional<UniqueFd> other = open_cache_folder(parent, name, all);
      const std::optional<std::string> program =
          other ? small_file(other->get(), kInterpreterFile, PATH_MAX) : std::nullopt;
      struct stat st {};
      if (program && ::lstat(program->c_str(), &st) != 0 && errno == ENOENT) {
        remove_unused(parent, name, all);
      }
    }
    bound_kept_caches(parent, all, own, kKeptGradingBytecodeBytes);
  } catch (const std::exception&) {
    // Bounded when the next probe ends.
  }
}

}  // namespace vireton::tools
