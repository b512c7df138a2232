#pragma once
// The folders a sandboxed Python run keeps its bytecode and mypy's cache in:
// one made for a single run, or one kept for the runs of a session and
// cleaned before each of them, so that nothing in it can stand for a source
// file as it was rather than as it is.
//
// Python takes a compiled module, and mypy a cache entry, while the source
// keeps its size and its modification time in whole seconds. A same-size
// edit within the second of the text before it (or one stamped with that
// time) would otherwise be judged by the code of that earlier text.

#include <time.h>

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string_view>

#include "vireton/base/fs.h"
#include "vireton/base/process.h"

namespace vireton::tools {

// What a run is pointed at: PYTHONPYCACHEPREFIX and MYPY_CACHE_DIR.
struct PythonCachePaths {
  std::filesystem::path bytecode;
  std::filesystem::path mypy;
};

// The start of the names of the folders below, "vireton-caches-<pid>-".
inline constexpr std::string_view kPythonCacheFolderPrefix = "vireton-caches-";

// A new folder "vireton-caches-<pid>-XXXXXX" where the child keeps its
// temporary files (TMPDIR in `env` when absolute, else /tmp); only this user
// may enter it. It holds a lock while it lives and is removed with everything
// in it when destroyed. One that a killed process left behind is removed by
// sweep_python_cache_folders.
class PythonCacheFolder {
 public:
  // Throws "creating a private cache folder in {base}" with the system's
  // reason when it cannot be made.
  explicit PythonCacheFolder(const process::Environment& env);
  PythonCacheFolder(const PythonCacheFolder&) = delete;
  PythonCacheFolder& operator=(const PythonCacheFolder&) = delete;
  ~PythonCacheFolder();

  const std::filesystem::path& path() const { return path_; }
  PythonCachePaths caches() const;

 private:
  std::filesystem::path path_;
  std::optional<::vireton::fs::FileLock> lock_;
};

// The folder PythonCacheFolder makes its folders in for this environment.
std::filesystem::path python_cache_base(const process::Environment& env);

// Removes the folders of PythonCacheFolder in `base` whose process is gone
// and whose lock nobody holds: what a killed run or session left. Only
// folders of this user are touched; failures are passed over.
void sweep_python_cache_folders(const std::filesystem::path& base);

// The modification time the mypy entries of a session's cache are given
// between runs: mypy takes an entry whose recorded time differs from its
// source's for what it is only when the source's content hash matches the
// one recorded. No file's time in whole seconds can be this.
inline constexpr std::uint64_t kUnmatchedMypyTime = UINT64_MAX;

// The caches of the runs of one session (a verification context): the
// standard library's bytecode, pytest's own and mypy's entries for the
// typeshed stubs stay warm from run to run. Before each run:
// - the bytecode of the workspace (under the path given and its real path)
//   is removed, and so is every other compiled file whose source changed,
//   was replaced or is gone since the start of the run before (its status
//   change time, which no program can set, is not before that start); so is
//   anything else in the bytecode folder;
// - every mypy entry gets kUnmatchedMypyTime, so mypy compares the content
//   of each source with the hash it recorded. A mypy cache holding anything
//   this does not know (another layout, a leftover of a killed write, a
//   SQLite cache) is emptied instead.
// Removed when the last owner lets it go.
class SessionPythonCaches {
 public:
  SessionPythonCaches() = default;
  SessionPythonCaches(const SessionPythonCaches&) = delete;
  SessionPythonCaches& operator=(const SessionPythonCaches&) = delete;

  // The caches, held for one run until destroyed.
  class Use {
   public:
    const PythonCachePaths& paths() const { return paths_; }

   private:
    friend class SessionPythonCaches;
    Use(std::unique_lock<std::mutex> lock, PythonCachePaths paths)
        : lock_(std::move(lock)), paths_(std::move(paths)) {}
    std::unique_lock<std::mutex> lock_;
    PythonCachePaths paths_;
  };

  // Cleans the caches for a run whose workspace is `workspace` and holds
  // them for it. The first use makes the folder (sweeping what killed
  // processes left in its base first); caches that cannot be cleaned are
  // dropped and made anew. Nothing when another run holds them or no folder
  // can be made: the caller then gives the run a PythonCacheFolder of its
  // own.
  std::optional<Use> begin_run(const process::Environment& env,
                               const std::filesystem::path& workspace);

 private:
  std::mutex mutex_;
  std::optional<PythonCacheFolder> folder_;
  // When the last run's cleaning began, by the clock file times come from.
  std::optional<struct timespec> last_start_;
};

}  // namespace vireton::tools
