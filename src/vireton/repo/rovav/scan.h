#pragma once
// Filling and refreshing a repository graph from the workspace on disk.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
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
// The files are read and parsed on every core and applied in the order
// above; the result is the one scan_repository_sequential gives.
ScanReport scan_repository(RepoGraph& graph, const EnvLookup& env = no_env());
// The same scan, one file after another.
ScanReport scan_repository_sequential(RepoGraph& graph, const EnvLookup& env = no_env());

// A scan in parts, for a pass that reads the workspace's files anyway and
// hands their text over instead of reading them again.
struct ScanCandidate {
  std::string relative;  // "/"-separated, as the record's path
  // The walked path's text: a path object would keep a list of its
  // components besides, for every candidate of the tree.
  std::string full;
};
struct ScanCandidates {
  std::vector<ScanCandidate> sources;    // files the language set handles
  std::vector<ScanCandidate> documents;  // .toml and .md files
};
// Adds a walked entry when the scan takes it: a file below the root and
// below no folder scan_entry_filter refuses, that the language set handles
// or that is a .toml or .md file. True when added.
bool add_scan_candidate(ScanCandidates& candidates, const std::filesystem::path& root,
                        const LanguageAdapter* languages, const WalkEntry& entry);
// The order sort_scan_candidates puts candidates in: by relative text,
// then by full path.
bool scan_candidate_less(const ScanCandidate& a, const ScanCandidate& b);
// Puts both lists in the order the scan processes them.
void sort_scan_candidates(ScanCandidates& candidates);
// Sources, then documents, as sorted.
std::vector<const ScanCandidate*> scan_order(const ScanCandidates& candidates);
// The same for sources kept elsewhere, given in their sorted order.
std::vector<const ScanCandidate*> scan_order(std::vector<const ScanCandidate*> sources,
                                             std::span<const ScanCandidate> documents);
// True for each candidate whose relative text an earlier one already has.
std::vector<bool> repeated_candidates(const std::vector<const ScanCandidate*>& order);

// What examining one candidate found; applied to the graph in scan order.
struct ScannedFile {
  enum class Kind : std::uint8_t { Failed, TooLarge, Unchanged, Parsed } kind = Kind::TooLarge;
  std::string failure;
  RepoFile file;
};
// Reads (unless `content`, the file's whole text, is given), digests and
// parses one candidate against the graph's current records; `symbols`, when
// given, are the language set's symbols of that text under the candidate's
// relative path, their excerpt_bytes noted; `words`, when given, are the words of that text with their
// counts and terms (as identifier_terms_of_words takes them). Only reads the
// graph, so candidates can be examined at once.
ScannedFile examine_scan_candidate(
    const RepoGraph& graph, const ScanCandidate& candidate,
    std::optional<std::string_view> content = std::nullopt,
    const SymbolList* symbols = nullptr,
    const CutWords* words = nullptr);
// Applies the examined candidates in order (repeated ones are examined
// there, after their earlier namesakes), removes the records of paths not
// among them and reports.
ScanReport apply_scanned(RepoGraph& graph, const std::vector<const ScanCandidate*>& order,
                         const std::vector<bool>& repeated, std::vector<ScannedFile> scanned);
// The same, moving candidate i's examination out of *scanned[i] (null for a
// repeated one), wherever the caller keeps them; it leaves the statistics
// to the caller, who can free what it no longer needs before making them.
ScanReport apply_scanned(RepoGraph& graph, const std::vector<const ScanCandidate*>& order,
                         const std::vector<bool>& repeated,
                         std::span<ScannedFile* const> scanned);

// The import path a use declaration's text names ("pub(crate) use a::b;"
// gives "a::b"), or nothing.
std::string import_of_use(std::string_view declaration);

// Term counts of a relative path's segments.
TermCounts path_terms_of(std::string_view relative_path);

// Notes each symbol's excerpt_bytes for the text it was parsed from, as a
// record's symbols have them.
void note_excerpt_bytes(std::string_view text, std::vector<Symbol>& symbols);
// The same from the bytes of the text's lines before each line, their ends
// left out (line_bytes[k] for the first k lines), as a pass that already
// went over the lines counted them.
void note_excerpt_bytes(std::span<const std::uint64_t> line_bytes, std::vector<Symbol>& symbols);

// Weighted name terms of a file's symbols (structs, enums and traits count
// twice; use declarations and symbols inside test modules not at all).
TermCounts symbol_terms_of(const std::vector<Symbol>& symbols);

}  // namespace vireton::repo
