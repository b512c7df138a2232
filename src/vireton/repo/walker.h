#pragma once
// The one walk over a workspace that every component uses, so that the
// symbol index, the chunk index, the repository graph, the test census and
// the search tool all see the same files: what version control would track,
// minus hidden entries (the search tool keeps those).
//
// Rules honoured: ".ignore" files everywhere; inside a repository (a folder
// that holds, or lies below a folder that holds, an entry named ".git" or
// ".jj") also ".gitignore" files from the repository's top down, the
// repository's info/exclude file and the user's global excludes file (see
// global_git_excludes_path, looked up in the options' environment). Ignore files of the folders above the root count
// too. Precedence, first decision wins: the override glob, then ".ignore"
// files (nearest folder first), then ".gitignore" files (nearest first, not
// above the nearest repository's top), then info/exclude, then the global
// file; within one file the last matching line decides. A nested repository
// starts its own ".gitignore" chain, as git does. Ignored and hidden folders
// are pruned, never listed. The root itself is never tested against the
// rules. In-tree ignore files that are symbolic links are not read (git
// refuses them too); an error entry reports them.
//
// Order: depth first, each folder's entries sorted by name (byte order), so
// every machine walks alike. Symbolic links are reported as links and never
// followed. Entries that are neither folders, regular files nor links (FIFOs,
// sockets, devices) are reported as EntryType::Other so readers can pass over
// them instead of blocking on them.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>

#include "vireton/base/env.h"

namespace vireton::repo {

enum class EntryType : std::uint8_t { Directory, File, Symlink, Other };

struct WalkEntry {
  std::filesystem::path path;  // the root joined with the relative path
  EntryType type;

  bool is_dir() const { return type == EntryType::Directory; }
  bool is_file() const { return type == EntryType::File; }
};

// An entry or folder that could not be read; the walk goes on after it.
struct WalkError {
  std::filesystem::path path;
  std::string message;
};

using WalkItem = std::variant<WalkEntry, WalkError>;

// Refuses an entry by returning false; a refused folder is not entered.
using EntryFilter = std::function<bool(const WalkEntry&)>;

struct WalkOptions {
  // Yield and enter entries whose names begin with "." (the search walk).
  bool include_hidden = false;
  // Called for each entry that passed the hidden and ignore rules.
  EntryFilter filter;
  // One glob relative to the root in gitignore syntax with the sense
  // inverted: a plain glob admits only the files it matches, even ignored
  // ones (folders are still entered or pruned by the usual rules); a glob
  // beginning with "!" excludes the files and folders it matches.
  std::optional<std::string> override_glob;
  // Where the user's global excludes file is found (see
  // global_git_excludes_path); the default finds none.
  EnvLookup env = no_env();
};

class WorkspaceWalk {
 public:
  // Throws vireton::Error when the override glob does not parse. Problems
  // with the root itself come out as the walk's first item.
  explicit WorkspaceWalk(std::filesystem::path root, WalkOptions options = {});
  ~WorkspaceWalk();
  WorkspaceWalk(WorkspaceWalk&&) noexcept;
  WorkspaceWalk& operator=(WorkspaceWalk&&) noexcept;

  // The next item, or nothing at the end of the walk.
  std::optional<WalkItem> next();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// One step of a walk.
inline std::optional<WalkItem> next_workspace_entry(WorkspaceWalk& walk) {
  return walk.next();
}

}  // namespace vireton::repo
