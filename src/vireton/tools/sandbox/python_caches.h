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

// Touched in a cache folder just before each run is given it: its time, as
// the file system keeps time, comes before the run read any source.
inline constexpr const char* kRunBegunFile = "begun";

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

// Where kept caches lie: the folders `own`, one in the other, in `base`.
// `base` (the user's cache folder) and what leads to it are the user's to
// choose; `own` are this program's.
struct KeptCachesPlace {
  std::filesystem::path base;
  std::vector<std::string> own;
  // The first of `own` is the one folder VIRETON_CACHE_DIR names, which
  // carries the mark of the kept Python caches whatever lies beneath it.
  bool named = false;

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

// The bytecode grading's interpreter probe compiles (see
// eval::find_grading_python), kept between evaluations for each
// interpreter: "$XDG_CACHE_HOME/vireton/grading/<key>", else
// "$HOME/.cache/vireton/grading/<key>", or "grading/<key>" in the folder
// VIRETON_CACHE_DIR names; the key the first 32 hexadecimal digits of the
// SHA-256 of the interpreter's path and of the file it leads to (its real
// path, device, inode, size and modification time), so that another
// interpreter, or another build of it, never reads what one compiled.
//
// Only the probe writes it, run by this program outside any confinement;
// graded runs read it where the kernel keeps them from writing it. It holds
// modules of the interpreter's own (its standard library, pytest and its
// plugins), never the project under test; Python checks each against its
// source by time and size, as in their own __pycache__ folders. Beside it
// lie the caches of the verifier's mypy as an evaluation warms them before
// any agent works (mypy_seed), which each case's verifier copies.
// What lies in either that this program did not write, as it recorded once
// they were written (each file by path and the SHA-256 of its bytes), is
// removed before the next probe runs, and nothing reads it: a process that
// could forge that record too could as well rewrite the user's own
// site-packages, which grading reads as they are. Its folders are this
// user's, marked and bounded as the kept Python caches are
// (KeptPythonCaches): together under kKeptGradingBytecodeBytes, the least
// recently used and those of interpreters that are gone going first.
// Removing any of them loses nothing but time.
inline constexpr std::uint64_t kKeptGradingBytecodeBytes = std::uint64_t{256} << 20;
inline constexpr std::string_view kKeptGradingBytecodeFormat = "vireton grading bytecode 1\n";

// The place of the kept bytecode for the interpreter at `interpreter` (an
// absolute path), as `env` gives the cache folder; nothing when there is
// none or the interpreter cannot be told.
std::optional<KeptCachesPlace> kept_grading_bytecode_place(
    const EnvLookup& env, const std::filesystem::path& interpreter);

class KeptGradingBytecode {
 public:
  // The kept bytecode at `place` (made, or set aside and made anew, as
  // needed) for `interpreter`, held for this process until destroyed, with
  // everything the probe did not write removed; nothing when it cannot be
  // made usable.
  static std::unique_ptr<KeptGradingBytecode> open(const KeptCachesPlace& place,
                                                   const std::filesystem::path& interpreter);

  KeptGradingBytecode(const KeptGradingBytecode&) = delete;
  KeptGradingBytecode& operator=(const KeptGradingBytecode&) = delete;

  // The folder the probe writes and graded runs read (pycache_prefix).
  const std::filesystem::path& bytecode() const { return bytecode_; }
  // The folder of the warmed caches of the verifier's mypy ("mypy" and
  // "bytecode"; see SessionPythonCaches' seed), which this program writes
  // outside any case, as it does the bytecode.
  std::filesystem::path mypy_seed() const { return bytecode_.parent_path() / "mypy-seed"; }

  // Records what its folders hold now as this program's, once the probe
  // and the warm-up have ended, and keeps the kept bytecode of all
  // interpreters within its bound.
  void record();

 private:
  KeptGradingBytecode() = default;
  std::filesystem::path bytecode_;
  UniqueFd fd_;
  UniqueFd parent_fd_;
  UniqueFd users_;
};

// The caches of the runs of one session (a verification context): the
// standard library's bytecode, pytest's own and mypy's entries for the
// typeshed stubs stay warm from run to run. Before each run:
// - the bytecode of the workspace (under the path given and its real path)
//   is removed, and so are pytest's rewritten modules (which it trusts by
//   their source's time alone) and anything that is no compiled module;
// - every other compiled module that Python does not check against its
//   source's bytes becomes one that does: when its source, and every folder
//   and link on the way to it, last changed well before the last run began
//   (the time that run left in the folder), that run compiled the bytes on
//   disk now, and the module keeps its code, checked by their hash; else
//   it names no source's hash and holds no code, and Python compiles it
//   again on its next import and, as it does for a module whose bytecode
//   checks the source's hash, writes one that does. So a module compiled
//   from other bytes is never run, however the source's times, size or
//   folder changed;
// - every mypy entry gets a recorded time no file has, so mypy compares the
//   content of each source with the hash it recorded; but one of a file
//   outside the workspace, named by its absolute path, that settled before
//   the last run began with the time and size recorded keeps them (any
//   later change of the file gives it another time). A mypy cache holding
//   anything this does not know (another layout, a leftover of a killed
//   write, a SQLite cache) is emptied instead.
// Removed when the last owner lets it go.
class SessionPythonCaches {
 public:
  SessionPythonCaches() = default;
  // Caches that start from a copy of those in the folder `seed` (its
  // "bytecode" and "mypy"), which no run of the session can write and which
  // outlives it (an evaluation's, warmed before any agent worked): copied,
  // never linked, since a run may write what the copy holds, and cleaned
  // as before any run, so that no compiled module is taken by its source's
  // time. Nothing a session's runs write reaches another session.
  explicit SessionPythonCaches(std::filesystem::path seed) : seed_(std::move(seed)) {}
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
  // beside it), with the seed's copy; caches that cannot be cleaned are
  // dropped and made anew.
  // Nothing when another run holds them or no folder can be made: the
  // caller then gives the run a PythonCacheFolder of its own.
  std::optional<Use> begin_run(const EnvLookup& env, const std::filesystem::path& workspace);

  // A slot of the caches kept for `workspace` (KeptPythonCaches), their
  // folder opened once per session and workspace; nothing when there are
  // none to keep or every slot is in use.
  std::optional<KeptPythonCaches::Run> begin_kept_run(const EnvLookup& env,
                                                      const std::filesystem::path& workspace);

 private:
  std::filesystem::path seed_;
  std::mutex mutex_;
  std::optional<PythonCacheFolder> folder_;
  std::mutex kept_mutex_;
  std::map<std::filesystem::path, std::shared_ptr<KeptPythonCaches>> kept_;
};

}  // namespace vireton::tools
