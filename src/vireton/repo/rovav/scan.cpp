#include "vireton/repo/rovav/scan.h"

#include <algorithm>
#include <array>
#include <unordered_set>

#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

struct Candidate {
  std::string relative;
  std::filesystem::path full;
};

bool candidate_less(const Candidate& a, const Candidate& b) {
  if (a.relative != b.relative) return a.relative < b.relative;
  return a.full.native() < b.full.native();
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

void count_terms(TermCounts& counts, std::string_view name, std::uint64_t weight,
                 std::size_t min_len) {
  for (std::string& term : name_terms(name)) {
    if (term.size() < min_len || is_stop_word(term)) continue;
    counts[std::move(term)] += weight;
  }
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
  TermCounts counts;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t sep = relative_path.find_first_of("/\\.", pos);
    const std::string_view piece =
        relative_path.substr(pos, sep == std::string_view::npos ? sep : sep - pos);
    count_terms(counts, piece, 1, 2);
    if (sep == std::string_view::npos) break;
    pos = sep + 1;
  }
  return counts;
}

TermCounts symbol_terms_of(const std::vector<Symbol>& symbols) {
  TermCounts counts;
  for (const SymbolItem& item : symbol_items(symbols)) {
    const Symbol& s = *item.symbol;
    if (s.kind == SymbolKind::Use || item.in_test_module) continue;
    const bool heavy =
        s.kind == SymbolKind::Struct || s.kind == SymbolKind::Enum || s.kind == SymbolKind::Trait;
    count_terms(counts, s.name, heavy ? 2 : 1, 0);
  }
  return counts;
}

ScanReport scan_repository(RepoGraph& graph, const EnvLookup& env) {
  ScanReport report;
  const std::filesystem::path& root = graph.root();
  const LanguageAdapter* languages = graph.languages().get();

  std::vector<Candidate> sources;
  std::vector<Candidate> documents;
  WalkOptions options;
  options.filter = scan_entry_filter;
  options.env = env;
  WorkspaceWalk walk(root, std::move(options));
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    const WalkEntry* entry = std::get_if<WalkEntry>(&*item);
    if (entry == nullptr || entry->type != EntryType::File) continue;
    std::optional<std::string> relative = relative_text(root, entry->path);
    if (!relative) continue;
    if (languages != nullptr && languages->handles(entry->path)) {
      sources.push_back({std::move(*relative), entry->path});
      continue;
    }
    const std::optional<std::string_view> ext = extension_of(file_name_of(*relative));
    if (!ext) continue;
    const std::string lowered = to_lower(*ext);
    if (lowered == "toml" || lowered == "md") documents.push_back({std::move(*relative), entry->path});
  }
  std::sort(sources.begin(), sources.end(), candidate_less);
  std::sort(documents.begin(), documents.end(), candidate_less);

  std::unordered_set<std::string> seen;
  const auto process = [&](const Candidate& c) {
    seen.insert(c.relative);
    ++report.scanned;
    fs::ReadResult read;
    try {
      // One byte past the limit is enough to know a file is too large, so a
      // huge file is never read whole.
      read = fs::read_file(c.full, kMaxScannedFileBytes);
    } catch (const Error& e) {
      report.failures.push_back({c.relative, platform_text(e)});
      return;
    }
    if (read.truncated) return;
    std::string digest = sha1_hex(read.content);
    if (const RepoFile* existing = graph.find(c.relative);
        existing != nullptr && existing->content_digest == digest) {
      ++report.unchanged;
      return;
    }
    RepoFile file;
    file.path = c.relative;
    file.content_digest = std::move(digest);
    const std::string text = utf8::is_valid(read.content) ? std::move(read.content)
                                                          : utf8::decode_lossy(read.content);
    const std::optional<std::string_view> ext = extension_of(file_name_of(c.relative));
    file.language = ext ? to_lower(*ext) : "text";
    const std::filesystem::path relative_path(c.relative);
    if (languages != nullptr && languages->handles(relative_path)) {
      file.symbols = languages->symbols(text, relative_path);
    }
    for (const Symbol& s : file.symbols) {
      if (s.kind != SymbolKind::Use) continue;
      std::string import = import_of_use(s.name);
      if (!import.empty()) file.imports.push_back(std::move(import));
    }
    file.line_count = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
    file.identifier_terms = identifier_terms(text);
    file.path_terms = path_terms_of(c.relative);
    file.symbol_terms = symbol_terms_of(file.symbols);
    graph.put_file(std::move(file));
    ++report.parsed;
  };
  for (const Candidate& c : sources) process(c);
  for (const Candidate& c : documents) process(c);

  std::vector<std::string> gone;
  for (const auto& [path, file] : graph.files()) {
    if (!seen.contains(path)) gone.push_back(path);
  }
  for (const std::string& path : gone) graph.remove_file(path);
  report.removed = gone.size();
  return report;
}

}  // namespace vireton::repo
