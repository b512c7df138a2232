#pragma once
// Filling and refreshing a repository graph from the workspace on disk.

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {

struct ScanFailure {
  std::string path;     // relative, "/"-separated
  std::string message;  // the platform's text for the read error

  bool operator==(const ScanFailure&) const = default;
};

struct ScanReport {
  std::vector<ScanFailure> failures;  // in processing order
  std::uint64_t scanned = 0;          // candidate files taken from the walk
  std::uint64_t parsed = 0;           // records made or replaced
  std::uint64_t unchanged = 0;        // digest equal to the existing record
  std::uint64_t removed = 0;          // records whose path the walk no longer found
};

// "scanned {} | parsed {} | unchanged {} | removed {}", then " | failed {}"
// when there were failures.
std::string to_string(const ScanReport& report);

// Files larger than this are passed over (and keep any earlier record).
inline constexpr std::uint64_t kMaxScannedFileBytes = 1'000'000;

// Refuses build-output, dependency and tool folders (".git", "venv", "dist",
// ".venv", "build", ".rovav", "target", "__pycache__", "node_modules"), so
// the walk neither yields nor enters them; files of those names pass.
bool scan_entry_filter(const WalkEntry& entry);

// Walks the graph's root and brings the graph up to date: the source files
// the language set handles and the .toml and .md files, each read, digested
// and, when new or changed, parsed into a fresh record; records of paths the
// walk no longer finds are removed. Never fails: unreadable files are listed
// in the report. The walk honours the global excludes file found in `env`.
ScanReport scan_repository(RepoGraph& graph, const EnvLookup& env = no_env());

// The import path a use declaration's text names ("pub(crate) use a::b;"
// gives "a::b"), or nothing.
std::string import_of_use(std::string_view declaration);

// Term counts of a relative path's segments.
TermCounts path_terms_of(std::string_view relative_path);

// Weighted name terms of a file's symbols (structs, enums and traits count
// twice; use declarations and symbols inside test modules not at all).
TermCounts symbol_terms_of(const std::vector<Symbol>& symbols);

}  // namespace vireton::repo
