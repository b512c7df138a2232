#pragma once
// The folders a sandboxed Python run keeps its bytecode and mypy's cache in:
// one made for a single run, or one kept for the runs of a session and
// cleaned before each of them, so that nothing in it can stand for a source
// file as it was rather than as it is.
//
// Python takes a compiled module, and mypy a cache entry, while the source
// keeps its size and its modification time in whole seconds; a same-size
// edit within the second, or a folder swapped in by a rename, would
// otherwise be judged by the code of the text before it.
//
// The folders lie in this program's own temporary folder, never in the
// child's, which a confined run may write to. Whatever a run may have
// planted in them, the program works there only through folder descriptors
// and never follows a link, so nothing outside is deleted or written.

#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "vireton/base/env.h"
#include "vireton/base/owned_temp_dir.h"

namespace vireton::tools {

// What a run is pointed at: PYTHONPYCACHEPREFIX and MYPY_CACHE_DIR, both in
// `folder`, which a confined run must be let write to.
struct PythonCachePaths {
  std::filesystem::path bytecode;
  std::filesystem::path mypy;
  std::filesystem::path folder;
};

// The start of the names of the folders below, "vireton-caches-<pid>-".
inline constexpr std::string_view kPythonCacheFolderPrefix = "vireton-caches-";

// A new folder "vireton-caches-<pid>-XXXXXX" that only this user can enter,
// in this program's temporary folder: the first of
// fs::temp_dir_candidates(env) where a folder can be made, as Python's
// tempfile picks one (fs::OwnedTempDir). It carries this process's mark,
// locked while it lives, and is removed with everything in it when
// destroyed. One that a killed process left is removed by
// sweep_python_cache_folders.
class PythonCacheFolder {
 public:
  // Throws "making a folder for Python's caches" when no candidate will do.
  explicit PythonCacheFolder(const EnvLookup& env);
  PythonCacheFolder(const PythonCacheFolder&) = delete;
  PythonCacheFolder& operator=(const PythonCacheFolder&) = delete;

  const std::filesystem::path& path() const { return dir_->path(); }
  // The folder, opened when it was made.
  int fd() const { return dir_->fd(); }
  PythonCachePaths caches() const;

 private:
  std::optional<::vireton::fs::OwnedTempDir> dir_;
};

// Removes the folders of PythonCacheFolder in `base` whose mark names a
// process that is gone and that nobody holds locked: what a killed run or
// session left. A folder without a mark is not one of them and stays, and
// so does one of another user. Failures are passed over.
void sweep_python_cache_folders(const std::filesystem::path& base);

// The caches of the runs of one session (a verification context): the
// standard library's bytecode, pytest's own and mypy's entries for the
// typeshed stubs stay warm from run to run. Before each run:
// - the bytecode of the workspace (under the path given and its real path)
//   is removed, and so are pytest's rewritten modules (which it trusts by
//   their source's time alone) and anything that is no compiled module;
// - every other compiled module that Python does not check against its
//   source's bytes becomes one that names no source's hash and holds no
//   code: Python compiles that module again on its next import and, as it
//   does for a module whose bytecode checks the source's hash, writes one
//   that does. So a module compiled from other bytes is never run, however
//   the source's times, size or folder changed;
// - every mypy entry gets a recorded time no file has, so mypy compares the
//   content of each source with the hash it recorded. A mypy cache holding
//   anything this does not know (another layout, a leftover of a killed
//   write, a SQLite cache) is emptied instead.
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
  // them for it. The first use makes the folder in this program's temporary
  // folder as `env` gives it (and then sweeps what killed processes left
  // beside it); caches that cannot be cleaned are dropped and made anew.
  // Nothing when another run holds them or no folder can be made: the
  // caller then gives the run a PythonCacheFolder of its own.
  std::optional<Use> begin_run(const EnvLookup& env, const std::filesystem::path& workspace);

 private:
  std::mutex mutex_;
  std::optional<PythonCacheFolder> folder_;
};

}  // namespace vireton::tools
