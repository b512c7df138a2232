#include "vireton/tools/sandbox/python_caches.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;

// Far beyond any entry mypy writes; a larger one is not what we know.
constexpr std::size_t kMaxMypyMetaBytes = std::size_t{16} << 20;

// The files of mypy's cache folder other than its entries.
constexpr std::array<std::string_view, 4> kMypyBookkeeping = {
    "CACHEDIR.TAG", ".gitignore", "@plugins_snapshot.json", "missing_stubs"};

bool time_before(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec < b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec < b.tv_nsec);
}

// File times are taken from this clock, or a finer one that is never behind
// it, so a change made after this reading is never stamped before it.
struct timespec file_clock_now() {
  struct timespec now {};
  ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
  return now;
}

// The pid in a folder name "vireton-caches-<pid>-XXXXXX".
std::optional<pid_t> cache_folder_pid(std::string_view name) {
  if (!name.starts_with(kPythonCacheFolderPrefix)) return std::nullopt;
  name.remove_prefix(kPythonCacheFolderPrefix.size());
  const std::size_t dash = name.find('-');
  if (dash == std::string_view::npos || dash == 0 || name.size() - dash - 1 != 6) {
    return std::nullopt;
  }
  pid_t pid = 0;
  const auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return std::nullopt;
  return pid;
}

void remove_cache_entry(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove(path, ec);
  if (ec) throw os_error(ec.value(), fmt::format("removing {}", path.string()));
}

void remove_cache_tree(const stdfs::path& path) {
  std::error_code ec;
  stdfs::remove_all(path, ec);
  if (ec) throw os_error(ec.value(), fmt::format("removing {}", path.string()));
}

// Every entry under `root` that is not a folder, its status from lstat.
// A missing root has none.
std::vector<std::pair<stdfs::path, struct stat>> cache_files_under(const stdfs::path& root) {
  std::vector<std::pair<stdfs::path, struct stat>> files;
  std::error_code ec;
  stdfs::recursive_directory_iterator it(root, ec);
  if (ec == std::errc::no_such_file_or_directory) return files;
  for (; !ec && it != stdfs::recursive_directory_iterator(); it.increment(ec)) {
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0) {
      throw os_error(errno, fmt::format("reading {}", it->path().string()));
    }
    if (!S_ISDIR(st.st_mode)) files.emplace_back(it->path(), st);
  }
  if (ec) throw os_error(ec.value(), fmt::format("reading {}", root.string()));
  return files;
}

// Whether the file at `path`, and the link there if it is one, have not
// changed status since `since`: same content, not replaced or moved there.
bool source_unchanged_since(const stdfs::path& path, const struct timespec& since) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0 || !time_before(st.st_ctim, since)) return false;
  if (S_ISLNK(st.st_mode) && (::stat(path.c_str(), &st) != 0 || !time_before(st.st_ctim, since))) {
    return false;
  }
  return S_ISREG(st.st_mode);
}

// The source Python compiled `pyc` from: "<prefix>/a/b/m.cpython-311.pyc"
// (or pytest's "m.cpython-311-pytest-7.2.1.pyc") is "/a/b/m.py". Nothing
// for a name that is no compiled module's.
std::optional<stdfs::path> compiled_source(const stdfs::path& prefix, const stdfs::path& pyc) {
  const std::string name = pyc.filename().string();
  const std::size_t dot = name.find('.');
  if (dot == 0 || dot == std::string::npos || !name.ends_with(".pyc") || dot + 4 == name.size()) {
    return std::nullopt;
  }
  return stdfs::path("/") / pyc.parent_path().lexically_relative(prefix) /
         (name.substr(0, dot) + ".py");
}

// The bytecode folder as the next run may use it: without the workspace's
// subtree, under each of its spellings, and without anything whose source
// has changed since `since` or that is no compiled module.
void clean_bytecode(const stdfs::path& prefix, const struct timespec& since,
                    const stdfs::path& workspace) {
  std::vector<stdfs::path> spellings = {stdfs::absolute(workspace).lexically_normal()};
  std::error_code ec;
  const stdfs::path real = stdfs::canonical(workspace, ec);
  if (!ec) spellings.push_back(real);
  for (const stdfs::path& spelling : spellings) {
    remove_cache_tree(prefix / spelling.relative_path());
  }
  for (const auto& [path, st] : cache_files_under(prefix)) {
    const std::optional<stdfs::path> source =
        S_ISREG(st.st_mode) ? compiled_source(prefix, path) : std::nullopt;
    if (!source || !source_unchanged_since(*source, since)) remove_cache_entry(path);
  }
}

// The entry with kUnmatchedMypyTime for its source's time, or nothing when
// it has it already. Throws when the entry is not one mypy 0.9 to 1.x
// writes: a JSON object with one integer "mtime".
std::optional<std::string> unmatched_mypy_entry(const stdfs::path& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
  if (!fd) throw os_error(errno, fmt::format("reading {}", path.string()));
  std::string text = ::vireton::fs::read_whole_descriptor(
      fd.get(), kMaxMypyMetaBytes, fmt::format("reading {}", path.string()));
  const json::Value meta = json::parse(text);
  const json::Value* time = nullptr;
  if (meta.is_object()) {
    for (const json::Member& m : meta.as_object()) {
      if (m.name != "mtime") continue;
      if (time != nullptr) throw Error::format("{} names its source's time twice", path.string());
      time = &m.value;
    }
  }
  if (time == nullptr || !time->is_integer() || !time->position().known()) {
    throw Error::format("{} is no mypy cache entry", path.string());
  }
  if (time->kind() == json::Kind::unsigned_integer && time->as_unsigned() == kUnmatchedMypyTime) {
    return std::nullopt;
  }
  // The number's text is replaced in place: every other byte stays as mypy
  // wrote it.
  std::size_t at = 0;
  for (std::uint32_t line = 1; line < time->line(); ++line) {
    at = text.find('\n', at);
    if (at == std::string::npos) throw Error::format("{} is no mypy cache entry", path.string());
    ++at;
  }
  at += time->column() - 1;
  std::size_t end = at < text.size() && text[at] == '-' ? at + 1 : at;
  while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
  text.replace(at, end - at, std::to_string(kUnmatchedMypyTime));
  return text;
}

// Gives every mypy entry under `root` a time no source has, or empties the
// folder when it holds anything else than entries and mypy's bookkeeping.
void unmatch_mypy_cache(const stdfs::path& root) {
  std::vector<std::pair<stdfs::path, std::string>> rewrites;
  try {
    for (const auto& [path, st] : cache_files_under(root)) {
      const std::string name = path.filename().string();
      if (!S_ISREG(st.st_mode)) throw Error::format("{} is not a file", path.string());
      if (name.ends_with(".meta.json")) {
        if (std::optional<std::string> text = unmatched_mypy_entry(path)) {
          rewrites.emplace_back(path, std::move(*text));
        }
      } else if (!name.ends_with(".data.json") &&
                 std::find(kMypyBookkeeping.begin(), kMypyBookkeeping.end(), name) ==
                     kMypyBookkeeping.end()) {
        throw Error::format("{} is no file of mypy's", path.string());
      }
    }
  } catch (const Error&) {
    remove_cache_tree(root);
    return;
  }
  // Not synced: a torn entry is one mypy cannot read, which it checks anew.
  for (const auto& [path, text] : rewrites) {
    const std::string what = fmt::format("writing {}", path.string());
    UniqueFd fd(::open(path.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC | O_NOFOLLOW));
    if (!fd) throw os_error(errno, what);
    write_all(fd.get(), text, what);
  }
}

}  // namespace

stdfs::path python_cache_base(const process::Environment& env) {
  stdfs::path base = "/tmp";
  for (const auto& [name, value] : env) {
    if (name == "TMPDIR" && !value.empty() && value.front() == '/') base = value;
  }
  return base;
}

PythonCacheFolder::PythonCacheFolder(const process::Environment& env) {
  const stdfs::path base = python_cache_base(env);
  std::string pattern =
      (base / fmt::format("{}{}-XXXXXX", kPythonCacheFolderPrefix, ::getpid())).string();
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw os_error(errno, fmt::format("creating a private cache folder in {}", base.string()));
  }
  path_ = std::move(pattern);
  const std::string what = fmt::format("creating a private cache folder in {}", base.string());
  try {
    lock_ = ::vireton::fs::FileLock::try_lock(path_ / "lock");
  } catch (const Error& e) {
    std::error_code ignored;
    stdfs::remove_all(path_, ignored);
    throw e.context(what);
  }
  // Only a sweep that took it for a dead process's holds it, and removes it.
  if (!lock_) throw Error::format("{} is being removed", path_.string()).context(what);
}

PythonCacheFolder::~PythonCacheFolder() {
  if (!lock_) return;
  std::error_code ignored;
  stdfs::remove_all(path_, ignored);
}

PythonCachePaths PythonCacheFolder::caches() const {
  return PythonCachePaths{.bytecode = path_ / "bytecode", .mypy = path_ / "mypy"};
}

void sweep_python_cache_folders(const stdfs::path& base) {
  std::error_code ec;
  for (stdfs::directory_iterator it(base, ec); !ec && it != stdfs::directory_iterator();
       it.increment(ec)) {
    const std::optional<pid_t> pid = cache_folder_pid(it->path().filename().string());
    if (!pid || *pid == ::getpid()) continue;
    if (::kill(*pid, 0) == 0 || errno != ESRCH) continue;
    // A folder of someone else's is theirs to remove, and one that is not a
    // folder is not ours at all.
    struct stat st {};
    if (::lstat(it->path().c_str(), &st) != 0 || !S_ISDIR(st.st_mode) ||
        st.st_uid != ::geteuid()) {
      continue;
    }
    try {
      // Held by a live process whose pid this one cannot see.
      const std::optional<::vireton::fs::FileLock> lock =
          ::vireton::fs::FileLock::try_lock(it->path() / "lock");
      if (!lock) continue;
      std::error_code ignored;
      stdfs::remove_all(it->path(), ignored);
    } catch (const Error&) {
      continue;
    }
  }
}

std::optional<SessionPythonCaches::Use> SessionPythonCaches::begin_run(
    const process::Environment& env, const stdfs::path& workspace) {
  std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
  if (!lock.owns_lock()) return std::nullopt;
  const struct timespec start = file_clock_now();
  if (folder_ && last_start_) {
    // Whole seconds, and one more: file systems that keep times in whole
    // seconds (or two) stamp a change made after the start before it.
    const struct timespec since = {last_start_->tv_sec - 1, 0};
    try {
      const PythonCachePaths paths = folder_->caches();
      clean_bytecode(paths.bytecode, since, workspace);
      unmatch_mypy_cache(paths.mypy);
    } catch (const std::exception&) {
      folder_.reset();
    }
  }
  if (!folder_) {
    try {
      sweep_python_cache_folders(python_cache_base(env));
      folder_.emplace(env);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  last_start_ = start;
  return Use(std::move(lock), folder_->caches());
}

}  // namespace vireton::tools
