#include "vireton/repo/rovav/excerpts.h"

#include <algorithm>
#include <cmath>
#include <unordered_map>
#include <unordered_set>

#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/rovav/ranking.h"

namespace vireton::repo {
namespace {

// Files are read for excerpts long after the scan checked their size; one
// that has since grown past this is treated as unreadable rather than
// pulled into memory whole.
constexpr std::size_t kMaxExcerptFileBytes = 64u << 20;

constexpr double kNamedScore = 100.0;
constexpr double kHopScore = 1.0;
constexpr std::size_t kRankedFiles = 24;
constexpr std::size_t kSymbolsPerFile = 3;
constexpr std::uint64_t kOpeningLines = 60;

std::vector<std::string_view> split_lines(std::string_view text) {
  std::vector<std::string_view> lines;
  std::size_t pos = 0;
  while (pos < text.size()) {
    std::size_t nl = text.find('\n', pos);
    if (nl == std::string_view::npos) {
      lines.push_back(text.substr(pos));
      break;
    }
    std::size_t end = nl;
    if (end > pos && text[end - 1] == '\r') --end;
    lines.push_back(text.substr(pos, end - pos));
    pos = nl + 1;
  }
  return lines;
}

std::string join_lines(const std::vector<std::string_view>& lines, std::uint64_t first,
                       std::uint64_t last) {
  std::string out;
  for (std::uint64_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i - 1]);
  }
  return out;
}

std::string bm25_reason(double score, std::string_view path) {
  return fmt::format("bm25 {:.2f} in {}", score, path);
}

// How well the lines of one file match the task terms, prepared so that the
// body score of any line range is two subtractions away. An identifier never
// spans a line break, so a range's term counts are the sums of its lines'.
class BodyScorer {
 public:
  BodyScorer(const TermCounts& task, const std::vector<std::string_view>& lines)
      : dot_(lines.size() + 1, 0), total_(lines.size() + 1, 0) {
    for (std::size_t i = 0; i < lines.size(); ++i) {
      std::uint64_t dot = 0;
      std::uint64_t total = 0;
      for_each_identifier(lines[i], [&](std::string_view ident) {
        if (ident.size() < 3) return;
        const Contribution& c = contribution(task, ident);
        dot += c.dot;
        total += c.terms;
      });
      dot_[i + 1] = dot_[i] + dot;
      total_[i + 1] = total_[i] + total;
    }
  }

  // dot / sqrt(total) over lines first..last (1-based, inclusive); 0 when
  // the range has no terms.
  double score(std::uint64_t first, std::uint64_t last) const {
    const std::uint64_t total = total_[last] - total_[first - 1];
    if (total == 0) return 0.0;
    const std::uint64_t dot = dot_[last] - dot_[first - 1];
    return static_cast<double>(dot) / std::sqrt(static_cast<double>(total));
  }

 private:
  struct Contribution {
    std::uint64_t dot = 0;    // sum of the task counts of its terms
    std::uint64_t terms = 0;  // number of its terms that count
  };

  const Contribution& contribution(const TermCounts& task, std::string_view ident) {
    auto it = memo_.find(ident);
    if (it != memo_.end()) return it->second;
    Contribution c;
    std::string lowered(ident);
    for (char& ch : lowered) {
      if (ch >= 'A' && ch <= 'Z') ch = static_cast<char>(ch - 'A' + 'a');
    }
    if (!is_stop_word(lowered)) {
      for (const std::string& term : name_terms(ident)) {
        if (is_stop_word(term)) continue;
        ++c.terms;
        auto t = task.find(term);
        if (t != task.end()) c.dot += t->second;
      }
    }
    return memo_.emplace(ident, c).first->second;
  }

  std::vector<std::uint64_t> dot_;
  std::vector<std::uint64_t> total_;
  std::unordered_map<std::string_view, Contribution> memo_;
};

struct Candidate {
  SymbolItem item;
  double score;
};

void add_ranked_file(ExcerptCollector& collector, const RepoFile& file, double file_score,
                     const TermCounts& task) {
  std::vector<SymbolItem> candidates;
  for (const SymbolItem& item : symbol_items(file)) {
    if (item.symbol->kind != SymbolKind::Use) candidates.push_back(item);
  }
  if (candidates.empty()) {
    collector.add_excerpt(file.path, 1, std::min<std::uint64_t>(file.line_count, kOpeningLines),
                          file_score, bm25_reason(file_score, file.path), std::nullopt);
    return;
  }
  const std::vector<std::string_view>& lines = collector.load_lines(file.path);
  const BodyScorer body(task, lines);
  std::vector<Candidate> scored;
  scored.reserve(candidates.size());
  for (const SymbolItem& item : candidates) {
    const Symbol& s = *item.symbol;
    std::uint64_t named = 0;
    for (const std::string& term : name_terms(s.name)) {
      auto t = task.find(term);
      if (t != task.end()) named += t->second;
    }
    double score = 3.0 * static_cast<double>(named);
    const std::uint64_t last = std::min<std::uint64_t>(s.end_line, lines.size());
    // start_line − 1 < last, with a start of 0 (never produced) as no body.
    if (s.start_line >= 1 && s.start_line - 1 < last) score += body.score(s.start_line, last);
    scored.push_back({item, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.item.symbol->start_line < b.item.symbol->start_line;
  });
  std::size_t taken = 0;
  for (const Candidate& c : scored) {
    if (!(c.score > 0.0) || taken == kSymbolsPerFile) break;
    ++taken;
    collector.add_excerpt(file.path, c.item.symbol->start_line, c.item.symbol->end_line,
                          file_score, bm25_reason(file_score, file.path), symbol_label(c.item));
  }
}

}  // namespace

ExcerptCollector::ExcerptCollector(std::filesystem::path root, std::uint64_t budget,
                                   std::size_t max_excerpts)
    : root_(std::move(root)), budget_(budget), max_excerpts_(max_excerpts) {}

const std::vector<std::string_view>& ExcerptCollector::load_lines(const std::string& path) {
  auto [it, inserted] = line_cache_.try_emplace(path);
  FileLines& entry = it->second;
  if (!inserted) return entry.lines;
  try {
    fs::ReadResult read = fs::read_file(root_ / path, kMaxExcerptFileBytes);
    if (!read.truncated && utf8::is_valid(read.content)) {
      entry.text = std::move(read.content);
      entry.lines = split_lines(entry.text);
    }
  } catch (const Error&) {
    // A file that cannot be read has no lines.
  }
  return entry.lines;
}

bool ExcerptCollector::add_excerpt(std::string path, std::uint64_t start, std::uint64_t end,
                                   double score, std::string reason,
                                   std::optional<std::string> symbol) {
  if (start == 0 || full()) return false;
  if (accepted_.contains({path, start, end})) return false;
  for (auto it = accepted_.lower_bound({path, 0, 0}); it != accepted_.end() && std::get<0>(*it) == path;
       ++it) {
    if (std::get<1>(*it) <= start && std::get<2>(*it) >= end) return false;
  }
  const std::vector<std::string_view>& lines = load_lines(path);
  const std::uint64_t last = std::min<std::uint64_t>(end, lines.size());
  if (start > last) return false;
  std::string text = join_lines(lines, start, last);
  if (utf8::trim_white_space(text).empty()) return false;
  const std::uint64_t new_used = used_ + text.size();
  if (new_used > budget_ && !excerpts_.empty()) return false;
  accepted_.emplace(path, start, end);
  used_ = new_used;
  excerpts_.push_back(
      {std::move(path), std::move(text), std::move(reason), std::move(symbol), start, end, score});
  return true;
}

std::vector<SymbolItem> find_definitions(const RepoGraph& graph, std::string_view name) {
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  std::vector<SymbolItem> out;
  auto it = stats->definitions.find(std::string(name));
  if (it == stats->definitions.end()) return out;
  for (const auto& [file, symbol] : it->second) {
    out.push_back(symbol_item_at(*stats->files[file], symbol));
  }
  return out;
}

std::vector<ContextExcerpt> relevant_context(const RepoGraph& graph, std::string_view task,
                                             std::uint64_t budget, std::uint64_t hops) {
  ExcerptCollector collector(graph.root(), budget);
  std::vector<std::string> seeds;

  // Definitions the task names.
  std::unordered_set<std::string_view> names_seen;
  for_each_identifier(task, [&](std::string_view name) {
    if (!names_seen.insert(name).second) return;
    for (const SymbolItem& item : find_definitions(graph, name)) {
      std::string path = item.symbol->path.string();
      collector.add_excerpt(path, item.symbol->start_line, item.symbol->end_line, kNamedScore,
                            fmt::format("exact symbol match: {}", name), symbol_label(item));
      seeds.push_back(std::move(path));
    }
  });

  // The best-ranked files.
  const TermCounts task_terms = identifier_terms(task);
  const std::vector<RankedFile> ranked = rank_files(graph, task);
  for (std::size_t i = 0; i < ranked.size() && i < kRankedFiles; ++i) {
    if (collector.used() >= budget) break;
    const RepoFile* file = graph.find(ranked[i].path);
    seeds.push_back(ranked[i].path);
    if (file == nullptr) continue;
    add_ranked_file(collector, *file, ranked[i].score, task_terms);
  }

  // Files that import what was found, hop by hop.
  std::vector<std::string> frontier = dedup_keep_first(std::move(seeds));
  // The frontiers repeat in a cycle once imports loop back; a frontier met
  // again with nothing accepted in between can add nothing new, which ends
  // the walk even when a huge number of hops was asked for.
  std::set<std::vector<std::string>> idle_frontiers;
  std::size_t accepted_before = collector.excerpts().size();
  for (std::uint64_t hop = 0; hop < hops && !frontier.empty() && !collector.full(); ++hop) {
    if (collector.excerpts().size() != accepted_before) {
      idle_frontiers.clear();
      accepted_before = collector.excerpts().size();
    }
    if (!idle_frontiers.insert(frontier).second) break;
    std::vector<std::string> next;
    for (const std::string& p : frontier) {
      if (collector.used() >= budget) break;
      for (std::string& importer : find_importers(graph, p)) {
        const RepoFile* file = graph.find(importer);
        if (file != nullptr) {
          for (const SymbolItem& item : symbol_items(*file)) {
            if (item.symbol->kind == SymbolKind::Use) continue;
            collector.add_excerpt(importer, item.symbol->start_line, item.symbol->end_line,
                                  kHopScore, fmt::format("one hop from {}", p), symbol_label(item));
          }
        }
        next.push_back(std::move(importer));
      }
    }
    frontier = dedup_keep_first(std::move(next));
  }

  std::vector<ContextExcerpt> excerpts = collector.take_excerpts();
  std::stable_sort(excerpts.begin(), excerpts.end(),
                   [](const ContextExcerpt& a, const ContextExcerpt& b) {
                     if (a.score != b.score) return a.score > b.score;
                     if (a.path != b.path) return a.path < b.path;
                     return a.start < b.start;
                   });
  return excerpts;
}

RenderedContext render_context_excerpts(const std::vector<ContextExcerpt>& excerpts) {
  RenderedContext out;
  for (std::size_t i = 0; i < excerpts.size(); ++i) {
    const ContextExcerpt& e = excerpts[i];
    if (i > 0) out.text += "\n\n";
    const std::string label = e.symbol ? fmt::format("  ({})", *e.symbol) : std::string();
    out.text += fmt::format("# {}:{}-{}{}  [{}]\n{}", e.path, e.start, e.end, label, e.reason,
                            e.text);
  }
  out.excerpts = excerpts;
  return out;
}

}  // namespace vireton::repo
