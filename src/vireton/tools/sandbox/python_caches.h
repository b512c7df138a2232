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
// child's, which a confined run may write to, or, for runs that are not
// confined, in a slot of the caches kept for the workspace in the user's
// cache folder (KeptPythonCaches). Whatever a run may have planted in them,
// the program works there only through folder descriptors and never follows
// a link, so nothing outside is deleted or written.

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/fd.h"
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

// The caches a workspace's verifier runs keep between runs and processes,
// outside the workspace: "$XDG_CACHE_HOME/vireton/python/<key>", else
// "$HOME/.cache/vireton/python/<key>", the key the first 32 hexadecimal
// digits of the SHA-256 of the workspace's real path; or, for every
// workspace, the one folder VIRETON_CACHE_DIR names.
//
// Such a folder holds kKeptPythonCacheSlots slots of caches, each used by
// one run at a time (a lock), and cleaned for it as SessionPythonCaches
// cleans: concurrent runs never share a slot, and a run that finds every
// slot in use gets caches of its own for that run alone.
//
// Every folder from "vireton" down (or the one VIRETON_CACHE_DIR names) is
// this user's, open to nobody else and no link, and carries the mark of
// this program's way of keeping caches; anything else found there is set
// aside (renamed beside it, and removed within this program's own folders)
// and never entered. Together the kept caches of all workspaces stay under
// kKeptPythonCachesBytes: the least recently used go first. Removing any
// of them loses nothing but time.
inline constexpr std::uint64_t kKeptPythonCachesBytes = std::uint64_t{1} << 30;
inline constexpr int kKeptPythonCacheSlots = 8;

// The mark of the kept caches' layout, in the file "format" of each folder.
inline constexpr std::string_view kKeptPythonCachesFormat = "vireton python caches 1\n";

// Where the kept caches of a workspace lie: the folders `own`, one in the
// other, in `base`. `base` (the user's cache folder) and what leads to it
// are the user's to choose; `own` are this program's.
struct KeptCachesPlace {
  std::filesystem::path base;
  std::vector<std::string> own;

  std::filesystem::path path() const;
};

// The place of the kept caches for `workspace`, as `env` gives the cache
// folder; nothing when there is none, or when it would lie inside the
// workspace (a HOME within it, say), where the workspace's own programs
// could write it.
std::optional<KeptCachesPlace> kept_python_caches_place(const EnvLookup& env,
                                                        const std::filesystem::path& workspace);

class KeptPythonCaches {
 public:
  // The kept caches at `place` (made, and set aside and made anew, as
  // needed); nothing when they cannot be made usable.
  static std::shared_ptr<KeptPythonCaches> open(const KeptCachesPlace& place);

  KeptPythonCaches(const KeptPythonCaches&) = delete;
  KeptPythonCaches& operator=(const KeptPythonCaches&) = delete;

  const std::filesystem::path& path() const { return path_; }

  // A slot, held for one run until destroyed.
  class Run {
   public:
    const PythonCachePaths& paths() const { return paths_; }

   private:
    friend class KeptPythonCaches;
    Run() = default;
    UniqueFd users_;
    UniqueFd slot_;
    UniqueFd lock_;
    PythonCachePaths paths_;
  };

  // A free slot of `store`, cleaned for a run in `workspace`; nothing when
  // every slot is in use or none can be made.
  static std::optional<Run> begin_run(const std::shared_ptr<KeptPythonCaches>& store,
                                      const std::filesystem::path& workspace);

 private:
  KeptPythonCaches() = default;
  std::filesystem::path path_;
  UniqueFd fd_;
  // The folder of all workspaces' kept caches, where they are bounded
  // together; none for the one folder of VIRETON_CACHE_DIR.
  UniqueFd parent_fd_;
};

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

  // A slot of the caches kept for `workspace` (KeptPythonCaches), their
  // folder opened once per session and workspace; nothing when there are
  // none to keep or every slot is in use.
  std::optional<KeptPythonCaches::Run> begin_kept_run(const EnvLookup& env,
                                                      const std::filesystem::path& workspace);

 private:
  std::mutex mutex_;
  std::optional<PythonCacheFolder> folder_;
  std::mutex kept_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KeptPythonCaches>> kept_;
};

}  // namespace vireton::tools
