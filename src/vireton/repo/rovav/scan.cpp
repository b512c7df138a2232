#include "vireton/repo/rovav/scan.h"

#include <algorithm>
#include <array>
#include <limits>
#include <optional>
#include <unordered_set>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/detail/text.h"
#include "vireton/repo/parallel.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

using Candidate = ScanCandidate;
using Candidates = ScanCandidates;

bool candidate_less(const Candidate& a, const Candidate& b) {
  if (a.relative != b.relative) return a.relative < b.relative;
  return a.full < b.full;
}

// The extension of a file name: the text after its last ".", unless that
// "." is the name's first character.
std::optional<std::string_view> extension_of(std::string_view name) {
  const std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return std::nullopt;
  return name.substr(dot + 1);
}

std::string_view file_name_of(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return slash == std::string_view::npos ? relative : relative.substr(slash + 1);
}

// The entry's path below the root as "/"-joined text, or nothing when the
// entry does not lie under the root.
std::optional<std::string> relative_text(const std::filesystem::path& root,
                                         const std::filesystem::path& full) {
  auto r = root.begin();
  auto f = full.begin();
  for (; r != root.end(); ++r, ++f) {
    // A trailing separator of the root shows as an empty last component.
    if (r->empty() && std::next(r) == root.end()) break;
    if (f == full.end() || r->native() != f->native()) return std::nullopt;
  }
  std::string out;
  for (; f != full.end(); ++f) {
    if (f->empty()) continue;
    if (!out.empty()) out += '/';
    const std::string& piece = f->native();
    if (utf8::is_valid(piece)) {
      out += piece;
    } else {
      out += utf8::decode_lossy(piece);
    }
  }
  if (out.empty()) return std::nullopt;
  return out;
}

// The innermost message of an error: for a failed system call, the errno
// text itself rather than "reading <path>".
std::string platform_text(const Error& e) { return e.chain().back(); }

}  // namespace

std::string to_string(const ScanReport& report) {
  std::string out = fmt::format("scanned {} | parsed {} | unchanged {} | removed {}",
                                report.scanned, report.parsed, report.unchanged, report.removed);
  if (!report.failures.empty()) out += fmt::format(" | failed {}", report.failures.size());
  return out;
}

bool scan_entry_filter(const WalkEntry& entry) {
  if (entry.type != EntryType::Directory) return true;
  static constexpr std::array<std::string_view, 9> kRefused = {
      ".git", "venv", "dist", ".venv", "build", ".rovav", "target", "__pycache__", "node_modules"};
  const std::string name = entry.path.filename().native();
  return std::find(kRefused.begin(), kRefused.end(), name) == kRefused.end();
}

std::string import_of_use(std::string_view declaration) {
  std::string_view text = utf8::trim_white_space(declaration);
  if (text.size() < 3) return {};
  for (std::string_view prefix : {"pub(crate)", "pub(super)", "pub(self)", "pub"}) {
    if (text.starts_with(prefix)) {
      text = utf8::trim_white_space(text.substr(prefix.size()));
      if (text.size() < 3) return {};
      break;
    }
  }
  if (!text.starts_with("use")) return {};
  text = utf8::trim_white_space(text.substr(3));
  while (!text.empty() && text.back() == ';') text.remove_suffix(1);
  return std::string(utf8::trim_white_space(text));
}

TermCounts path_terms_of(std::string_view relative_path) {
  thread_local TermTally tally;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = relative_path.find_first_of("/\\.", pos);
    const std::string_view piece =
        relative_path.substr(pos, sep == std::string_view::npos ? sep : sep - pos);
    tally.add_name_terms(piece, 1, 2);
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return tally.take();
}

void note_excerpt_bytes(std::string_view text, std::vector<Symbol>& symbols) {
  if (symbols.empty()) return;
  // The bytes of the lines before each line, their ends left out, split as
  // an excerpt reads the file; kept for the thread's next file.
  thread_local std::vector<std::uint64_t> before;
  before.assign(1, 0);
  LineCursor cursor(text);
  while (const std::optional<std::string_view> line = cursor.next()) {
    before.push_back(before.back() + line->size());
  }
  note_excerpt_bytes(before, symbols);
}

void note_excerpt_bytes(std::span<const std::uint64_t> before, std::vector<Symbol>& symbols) {
  if (before.empty()) return;
  const std::uint64_t lines = before.size() - 1;
  for (Symbol& s : symbols) {
    const std::uint64_t first = s.start_line;
    const std::uint64_t last = std::min<std::uint64_t>(s.end_line, lines);
    std::uint64_t bytes = 0;
    if (first >= 1 && first <= last) bytes = before[last] - before[first - 1] + (last - first);
    // Less than the truth only ever lets a check fall back to reading.
    s.excerpt_bytes = static_cast<std::uint32_t>(
        std::min<std::uint64_t>(bytes, std::numeric_limits<std::uint32_t>::max()));
  }
}

TermCounts symbol_terms_of(const std::vector<Symbol>& symbols) {
  thread_local TermTally tally;
  for (const SymbolItem& item : symbol_items(symbols)) {
    const Symbol& s = *item.symbol;
    if (s.kind == SymbolKind::Use || item.in_test_module) continue;
    const bool heavy =
        s.kind == SymbolKind::Struct || s.kind == SymbolKind::Enum || s.kind == SymbolKind::Trait;
    tally.add_name_terms(s.name, heavy ? 2 : 1, 0);
  }
  return tally.take();
}

namespace {

using Examined = ScannedFile;

Candidates walk_candidates(const std::filesystem::path& root, const LanguageAdapter* languages,
                           const EnvLookup& env) {
  Candidates out;
  WalkOptions options;
  options.filter = scan_entry_filter;
  options.env = env;
  WorkspaceWalk walk(root, std::move(options));
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    const WalkEntry* entry = std::get_if<WalkEntry>(&*item);
    if (entry != nullptr) add_scan_candidate(out, root, languages, *entry);
  }
  sort_scan_candidates(out);
  return out;
}

// A record's language: the text this thread's last record took when the
// same, as it mostly is (a tree has few languages and many files).
SharedText language_text(std::string_view language) {
  thread_local SharedText last;
  if (last != language) last = SharedText(language);
  return last;
}

}  // namespace

bool add_scan_candidate(ScanCandidates& candidates, const std::filesystem::path& root,
                        const LanguageAdapter* languages, const WalkEntry& entry) {
  if (entry.type != EntryType::File) return false;
  std::optional<std::string> relative = relative_text(root, entry.path);
  if (!relative) return false;
  // A walk that entered refused folders (one walk shared with the indexes)
  // still leaves out what is below them.
  std::size_t start = 0;
  for (std::size_t slash; (slash = relative->find('/', start)) != std::string::npos;
       start = slash + 1) {
    const std::filesystem::path folder(relative->substr(start, slash - start));
    if (!scan_entry_filter(WalkEntry{folder, EntryType::Directory})) return false;
  }
  if (languages != nullptr && languages->handles(entry.path)) {
    candidates.sources.push_back({std::move(*relative), entry.path.native()});
    return true;
  }
  const std::optional<std::string_view> ext = extension_of(file_name_of(*relative));
  if (!ext) return false;
  const std::string lowered = to_lower(*ext);
  if (lowered != "toml" && lowered != "md") return false;
  candidates.documents.push_back({std::move(*relative), entry.path.native()});
  return true;
}

bool scan_candidate_less(const ScanCandidate& a, const ScanCandidate& b) {
  return candidate_less(a, b);
}

void sort_scan_candidates(ScanCandidates& candidates) {
  std::sort(candidates.sources.begin(), candidates.sources.end(), candidate_less);
  std::sort(candidates.documents.begin(), candidates.documents.end(), candidate_less);
}

ScannedFile examine_scan_candidate(const RepoGraph& graph, const ScanCandidate& c,
                                   std::optional<std::string_view> content,
                                   const SymbolList* symbols,
                                   const CutWords* words) {
  const LanguageAdapter* languages = graph.languages().get();
  Examined out;
  fs::ReadResult read;
  // The caller's text is only viewed: the record keeps none of it.
  std::string_view bytes;
  if (content) {
    if (content->size() > kMaxScannedFileBytes) return out;
    bytes = *content;
  } else {
    try {
      // One byte past the limit is enough to know a file is too large, so a
      // huge file is never read whole.
      read = fs::read_file(std::filesystem::path(c.full), kMaxScannedFileBytes);
    } catch (const Error& e) {
      out.kind = Examined::Kind::Failed;
      out.failure = platform_text(e);
      return out;
    }
    if (read.truncated) return out;
    bytes = read.content;
  }
  const ContentDigest digest = ContentDigest::of(bytes);
  if (const RepoFile* existing = graph.find(c.relative);
      existing != nullptr && existing->content_digest == digest) {
    out.kind = Examined::Kind::Unchanged;
    return out;
  }
  RepoFile& file = out.file;
  file.content_digest = digest;
  std::string decoded;
  std::string_view text = bytes;
  if (!utf8::is_valid(bytes)) {
    decoded = utf8::decode_lossy(bytes);
    text = decoded;
  }
  const std::optional<std::string_view> ext = extension_of(file_name_of(c.relative));
  file.language = language_text(ext ? to_lower(*ext) : std::string("text"));
  const std::filesystem::path relative_path(c.relative);
  if (languages != nullptr && languages->handles(relative_path)) {
    if (symbols != nullptr) {
      file.symbols = *symbols;
    } else {
      std::vector<Symbol> parsed = languages->symbols(text, relative_path);
      note_excerpt_bytes(text, parsed);
      file.symbols = SymbolList(std::move(parsed));
    }
  }
  file.path = shared_path(c.relative, file.symbols);
  for (const Symbol& s : file.symbols) {
    if (s.kind != SymbolKind::Use) continue;
    std::string import = import_of_use(s.name);
    if (!import.empty()) file.imports.push_back(std::move(import));
  }
  file.line_count = static_cast<std::uint64_t>(detail::count_line_feeds(text)) + 1;
  file.identifier_terms = words != nullptr && content ? identifier_terms_of_words(*words)
                                                      : identifier_terms(text);
  file.path_terms = path_terms_of(c.relative);
  file.symbol_terms = symbol_terms_of(file.symbols);
  out.kind = Examined::Kind::Parsed;
  return out;
}

namespace {

void apply(RepoGraph& graph, const Candidate& c, Examined examined, ScanReport& report,
           std::vector<std::string_view>& seen) {
  seen.push_back(c.relative);
  ++report.scanned;
  switch (examined.kind) {
    case Examined::Kind::Failed:
      report.failures.push_back({c.relative, std::move(examined.failure)});
      return;
    case Examined::Kind::TooLarge:
      return;
    case Examined::Kind::Unchanged:
      ++report.unchanged;
      return;
    case Examined::Kind::Parsed:
      graph.put_file(std::move(examined.file));
      ++report.parsed;
      return;
  }
}

// `seen` views the candidates' paths, in any order: one block rather than a
// node and a copy per file between the records being made.
void remove_unseen(RepoGraph& graph, std::vector<std::string_view>& seen, ScanReport& report) {
  std::sort(seen.begin(), seen.end());
  std::vector<SharedText> gone;
  for (const auto& [path, file] : graph.files()) {
    if (!std::binary_search(seen.begin(), seen.end(), path.view())) gone.push_back(path);
  }
  for (const SharedText& path : gone) graph.remove_file(path);
  report.removed = gone.size();
}

}  // namespace

std::vector<const ScanCandidate*> scan_order(std::vector<const ScanCandidate*> sources,
                                             std::span<const ScanCandidate> documents) {
  sources.reserve(sources.size() + documents.size());
  for (const ScanCandidate& c : documents) sources.push_back(&c);
  return sources;
}

std::vector<const ScanCandidate*> scan_order(const ScanCandidates& candidates) {
  std::vector<const ScanCandidate*> sources;
  sources.reserve(candidates.sources.size() + candidates.documents.size());
  for (const ScanCandidate& c : candidates.sources) sources.push_back(&c);
  return scan_order(std::move(sources), candidates.documents);
}

std::vector<bool> repeated_candidates(const std::vector<const ScanCandidate*>& order) {
  // Names that are not UTF-8 can meet once decoded.
  std::vector<bool> repeated(order.size(), false);
  std::unordered_set<std::string_view> names;
  for (std::size_t i = 0; i < order.size(); ++i) {
    repeated[i] = !names.insert(order[i]->relative).second;
  }
  return repeated;
}

ScanReport apply_scanned(RepoGraph& graph, const std::vector<const ScanCandidate*>& order,
                         const std::vector<bool>& repeated,
                         std::span<ScannedFile* const> scanned) {
  ScanReport report;
  std::vector<std::string_view> seen;
  seen.reserve(order.size());
  for (std::size_t i = 0; i < order.size(); ++i) {
    // A repeated name is examined only now, against the record its earlier
    // namesake left, as a scan one file after another would.
    apply(graph, *order[i],
          repeated[i] ? examine_scan_candidate(graph, *order[i]) : std::move(*scanned[i]), report,
          seen);
  }
  remove_unseen(graph, seen, report);
  std::vector<std::string_view>().swap(seen);
  return report;
}

ScanReport apply_scanned(RepoGraph& graph, const std::vector<const ScanCandidate*>& order,
                         const std::vector<bool>& repeated, std::vector<ScannedFile> scanned) {
  std::vector<ScannedFile*> at(order.size(), nullptr);
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (!repeated[i]) at[i] = &scanned[i];
  }
  const ScanReport report = apply_scanned(graph, order, repeated, at);
  // What only the applying needed goes before the statistics are made: now,
  // at start, rather than on the first request, which would wait.
  std::vector<ScannedFile>().swap(scanned);
  (void)graph.stats();
  return report;
}

ScanReport scan_repository(RepoGraph& graph, const EnvLookup& env) {
  const Candidates found = walk_candidates(graph.root(), graph.languages().get(), env);
  const std::vector<const ScanCandidate*> order = scan_order(found);
  // Every other candidate is examined against the graph as it was before
  // the scan, which is what it would see one by one.
  const std::vector<bool> repeated = repeated_candidates(order);
  std::vector<ScannedFile> scanned(order.size());
  parallel_for(order.size(), [&](std::size_t i) {
    if (!repeated[i]) scanned[i] = examine_scan_candidate(graph, *order[i]);
  });
  return apply_scanned(graph, order, repeated, std::move(scanned));
}

ScanReport scan_repository_sequential(RepoGraph& graph, const EnvLookup& env) {
  ScanReport report;
  const Candidates found = walk_candidates(graph.root(), graph.languages().get(), env);
  std::vector<std::string_view> seen;
  for (const Candidate& c : found.sources) {
    apply(graph, c, examine_scan_candidate(graph, c), report, seen);
  }
  for (const Candidate& c : found.documents) {
    apply(graph, c, examine_scan_candidate(graph, c), report, seen);
  }
  remove_unseen(graph, seen, report);
  (void)graph.stats();
  return report;
}

}  // namespace vireton::repo
