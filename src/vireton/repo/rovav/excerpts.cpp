#include "vireton/repo/rovav/excerpts.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <iterator>
#include <limits>
#include <memory>
#include <optional>
#include <set>
#include <span>
#include <string_view>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/lines.h"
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
// The most ranked files a call examines.
constexpr std::size_t kRankedFiles = 24;
constexpr std::size_t kSymbolsPerFile = 3;
constexpr std::uint64_t kOpeningLines = 60;
// GraphStats::smallest_excerpt_bytes of a file without symbols to show.
constexpr std::uint32_t kNoSymbol = std::numeric_limits<std::uint32_t>::max();

std::string join_lines(const std::vector<std::string_view>& lines, std::uint64_t first,
                       std::uint64_t last) {
  std::string out;
  for (std::uint64_t i = first; i <= last; ++i) {
    if (i > first) out += '\n';
    out.append(lines[i - 1]);
  }
  return out;
}

// `path` lies at or below `root` (both canonical); an empty root holds
// nothing.
bool inside(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (root.empty()) return false;
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    if (r->empty() && std::next(r) == root.end()) break;
    if (p == path.end() || *p != *r) return false;
  }
  return true;
}

// The path of the file an open descriptor names, as the kernel has it.
std::optional<std::filesystem::path> opened_path(int fd) {
  const std::string link = fmt::format("/proc/self/fd/{}", fd);
  std::string target(256, '\0');
  for (;;) {
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) return std::nullopt;
    if (static_cast<std::size_t>(n) < target.size()) {
      target.resize(static_cast<std::size_t>(n));
      return std::filesystem::path(std::move(target));
    }
    target.resize(target.size() * 2);
  }
}

std::string bm25_reason(double score, std::string_view path) {
  return fmt::format("bm25 {:.2f} in {}", score, path);
}

// How well the lines of one file match the task terms. An identifier never
// spans a line break, so the term counts of a line range are the sums of its
// lines' counts; each line is scanned at most once, and only when some range
// covers it (line-lister symbols cover one line each). When the ranges
// overlap a lot (nested Rust items) prefix sums make each range O(1).
class BodyScorer {
 public:
  BodyScorer(const TermCounts& task, const std::vector<std::string_view>& lines,
             std::uint64_t covered_lines)
      : task_(task), lines_(lines), per_line_(lines.size()) {
    if (covered_lines <= lines.size()) return;
    dot_prefix_.assign(lines.size() + 1, 0);
    total_prefix_.assign(lines.size() + 1, 0);
    for (std::size_t i = 0; i < lines.size(); ++i) {
      const LineCounts& c = line(i);
      dot_prefix_[i + 1] = dot_prefix_[i] + c.dot;
      total_prefix_[i + 1] = total_prefix_[i] + c.terms;
    }
  }

  // dot / sqrt(total) over lines first..last (1-based, inclusive, within
  // the file); 0 when the range has no terms.
  double score(std::uint64_t first, std::uint64_t last) {
    std::uint64_t dot = 0;
    std::uint64_t total = 0;
    if (!total_prefix_.empty()) {
      dot = dot_prefix_[last] - dot_prefix_[first - 1];
      total = total_prefix_[last] - total_prefix_[first - 1];
    } else {
      for (std::uint64_t i = first; i <= last; ++i) {
        const LineCounts& c = line(i - 1);
        dot += c.dot;
        total += c.terms;
      }
    }
    if (total == 0) return 0.0;
    return static_cast<double>(dot) / std::sqrt(static_cast<double>(total));
  }

 private:
  struct Contribution {
    std::uint64_t dot = 0;    // sum of the task counts of its terms
    std::uint64_t terms = 0;  // number of its terms that count
  };
  struct LineCounts {
    bool done = false;
    std::uint64_t dot = 0;
    std::uint64_t terms = 0;
  };

  const LineCounts& line(std::size_t index) {
    LineCounts& c = per_line_[index];
    if (c.done) return c;
    for_each_identifier(lines_[index], [&](std::string_view ident) {
      if (ident.size() < 3) return;
      const Contribution& k = contribution(ident);
      c.dot += k.dot;
      c.terms += k.terms;
    });
    c.done = true;
    return c;
  }

  const Contribution& contribution(std::string_view ident) {
    auto it = memo_.find(ident);
    if (it != memo_.end()) return it->second;
    Contribution c;
    const std::string lowered = ascii::lower(ident);
    if (!is_stop_word(lowered)) {
      for (const std::string& term : name_terms(ident)) {
        if (is_stop_word(term)) continue;
        ++c.terms;
        auto t = task_.find(term);
        if (t != task_.end()) c.dot += t->second;
      }
    }
    return memo_.emplace(ident, c).first->second;
  }

  const TermCounts& task_;
  const std::vector<std::string_view>& lines_;
  std::vector<LineCounts> per_line_;
  std::vector<std::uint64_t> dot_prefix_;
  std::vector<std::uint64_t> total_prefix_;
  std::unordered_map<std::string_view, Contribution> memo_;
};

// False only when no task term can be among the name's terms. For an
// ASCII name every term is a piece of the name lowered by ASCII rules, so a
// task term that is not a substring of that cannot match; this spares
// cutting thousands of names (a file of constants) into terms.
bool may_share_terms(std::string_view name, const TermCounts& task) {
  std::string lowered(name);
  for (char& ch : lowered) {
    const auto u = static_cast<unsigned char>(ch);
    if (u >= 0x80) return true;
    ch = ascii::to_lower(ch);
  }
  for (const auto& [term, count] : task) {
    (void)count;
    if (lowered.find(term) != std::string::npos) return true;
  }
  return false;
}

struct ExcerptCandidate {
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
    collector.add_excerpt(file.path.str(), 1, std::min<std::uint64_t>(file.line_count, kOpeningLines),
                          file_score, bm25_reason(file_score, file.path), std::nullopt);
    return;
  }
  const std::vector<std::string_view>& lines = collector.load_lines(file.path.str());
  // A body is lines start_line..min(end_line, lines) when start_line − 1 is
  // below that end (a start of 0, never produced, counts as no body).
  const auto body_end = [&](const Symbol& s) -> std::optional<std::uint64_t> {
    const std::uint64_t last = std::min<std::uint64_t>(s.end_line, lines.size());
    if (s.start_line >= 1 && s.start_line - 1 < last) return last;
    return std::nullopt;
  };
  std::uint64_t covered = 0;
  for (const SymbolItem& item : candidates) {
    if (auto last = body_end(*item.symbol)) covered += *last - item.symbol->start_line + 1;
  }
  BodyScorer body(task, lines, covered);
  std::vector<ExcerptCandidate> scored;
  scored.reserve(candidates.size());
  for (const SymbolItem& item : candidates) {
    const Symbol& s = *item.symbol;
    std::uint64_t named = 0;
    if (may_share_terms(s.name, task)) {
      for (const std::string& term : name_terms(s.name)) {
        auto t = task.find(term);
        if (t != task.end()) named += t->second;
      }
    }
    double score = 3.0 * static_cast<double>(named);
    if (auto last = body_end(s)) score += body.score(s.start_line, *last);
    scored.push_back({item, score});
  }
  std::stable_sort(scored.begin(), scored.end(), [](const ExcerptCandidate& a, const ExcerptCandidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.item.symbol->start_line < b.item.symbol->start_line;
  });
  std::size_t taken = 0;
  for (const ExcerptCandidate& c : scored) {
    if (!(c.score > 0.0) || taken == kSymbolsPerFile) break;
    ++taken;
    collector.add_excerpt(file.path.str(), c.item.symbol->start_line, c.item.symbol->end_line,
                          file_score, bm25_reason(file_score, file.path), symbol_label(c.item));
  }
}

// Best first; equal scores by path, then by first line.
std::vector<ContextExcerpt> by_score(std::vector<ContextExcerpt> excerpts) {
  std::stable_sort(excerpts.begin(), excerpts.end(),
                   [](const ContextExcerpt& a, const ContextExcerpt& b) {
                     if (a.score != b.score) return a.score > b.score;
                     if (a.path != b.path) return a.path < b.path;
                     return a.start < b.start;
                   });
  return excerpts;
}

}  // namespace

ExcerptCollector::ExcerptCollector(std::filesystem::path root, std::uint64_t budget,
                                   std::size_t max_excerpts)
    : root_(std::move(root)), budget_(budget), max_excerpts_(max_excerpts) {
  std::error_code ec;
  canonical_root_ = std::filesystem::canonical(root_, ec);
  if (ec) canonical_root_.clear();
}

const std::vector<std::string_view>& ExcerptCollector::load_lines(const std::string& path) {
  auto [it, inserted] = line_cache_.try_emplace(path);
  FileLines& entry = it->second;
  if (!inserted) return entry.lines;
  try {
    // The graph's paths were regular files inside the workspace when they
    // were scanned; one that has since become a link leading outside it is
    // not read, so an excerpt never shows a file from beyond the workspace.
    // Where the opened file really lies is asked of the open descriptor,
    // so the file checked is the file read, and its path is resolved once
    // rather than component by component.
    const std::filesystem::path full = root_ / path;
    const UniqueFd probe(::open(full.c_str(), O_PATH | O_CLOEXEC));
    if (!probe) return entry.lines;
    const std::optional<std::filesystem::path> real = opened_path(probe.get());
    if (!real || !inside(*real, canonical_root_)) return entry.lines;
    const std::string what = fmt::format("reading {}", full.string());
    const UniqueFd fd = fs::reopen_checked(probe.get(), O_RDONLY | O_NONBLOCK, what);
    // A file above the cap is refused by its size before it is read.
    std::string text = fs::read_whole_descriptor(fd.get(), kMaxExcerptFileBytes, what);
    if (utf8::is_valid(text)) {
      entry.text = std::move(text);
      entry.lines = split_lines_dropping_ends(entry.text);
    }
  } catch (const Error&) {
    // A file that cannot be read has no lines.
  }
  return entry.lines;
}

bool ExcerptCollector::add_excerpt(std::string path, std::uint64_t start, std::uint64_t end,
                                   double score, std::string reason,
                                   std::optional<std::string> symbol) {
  if (start == 0 || !accepts_more()) return false;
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
  for (const auto& [file, symbol] : stats->definitions(name)) {
    out.push_back(symbol_item_at(*stats->files[file], symbol));
  }
  return out;
}

namespace {

// The paths excerpts start from, each once, in order of first appearance:
// files of the statistics by their index, other paths (a symbol may name a
// path the graph has no record of) by numbers from the files' count up,
// the same for the whole call, so that lists of them compare as the paths.
class SeedList {
 public:
  explicit SeedList(const GraphStats& stats) : stats_(stats), taken_(stats.files.size(), false) {}

  void add_file(std::uint32_t file) {
    if (taken_[file]) return;
    taken_[file] = true;
    seeds_.push_back(file);
  }
  void add_path(std::string_view path) {
    const auto at = std::lower_bound(
        stats_.files.begin(), stats_.files.end(), path,
        [](const RepoFile* f, std::string_view p) { return f->path.view() < p; });
    if (at != stats_.files.end() && (*at)->path == path) {
      add_file(static_cast<std::uint32_t>(at - stats_.files.begin()));
      return;
    }
    const auto [it, added] = other_numbers_.try_emplace(path, others_.size());
    if (added) {
      others_.push_back(path);
      other_taken_.push_back(false);
    }
    if (other_taken_[it->second]) return;
    other_taken_[it->second] = true;
    seeds_.push_back(static_cast<std::uint32_t>(taken_.size() + it->second));
  }
  // The list, leaving this one empty.
  std::vector<std::uint32_t> take() {
    for (const std::uint32_t seed : seeds_) {
      if (seed < taken_.size()) {
        taken_[seed] = false;
      } else {
        other_taken_[seed - taken_.size()] = false;
      }
    }
    return std::exchange(seeds_, {});
  }

  // The index of a seed's file, or nothing for another path.
  std::optional<std::uint32_t> file_of(std::uint32_t seed) const {
    if (seed < taken_.size()) return seed;
    return std::nullopt;
  }
  std::string_view path_of(std::uint32_t seed) const {
    return seed < taken_.size() ? stats_.files[seed]->path.view() : others_[seed - taken_.size()];
  }

 private:
  const GraphStats& stats_;
  std::vector<std::uint32_t> seeds_;
  std::vector<bool> taken_;
  std::vector<std::string_view> others_;
  std::vector<bool> other_taken_;
  std::unordered_map<std::string_view, std::size_t> other_numbers_;
};

// relevant_context, taking the best files from `ranking` when given, else
// ranking the files when it comes to them.
std::vector<ContextExcerpt> gather(const RepoGraph& graph, std::string_view task,
                                   std::uint64_t budget, std::uint64_t hops,
                                   RequestRanking* ranking) {
  ExcerptCollector collector(graph.root(), budget);
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  SeedList seeds(*stats);

  // Definitions the task names. Once the collector accepts nothing more,
  // nothing later can change the result, so the call ends there: a name
  // defined in thousands of files costs the few definitions that fill it.
  // A definition the scan found too long for what is left of the budget is
  // refused without reading its file, or its record: once the budget is
  // nearly used, thousands of long definitions cost little each.
  std::unordered_set<std::string_view> names_seen;
  for_each_identifier(task, [&](std::string_view name) {
    if (!collector.accepts_more() || !names_seen.insert(name).second) return;
    std::optional<std::string> reason;
    std::size_t place = 0;
    for (const auto& [file, symbol] : stats->definitions(name, place)) {
      if (!collector.accepts_more()) return;
      const bool room = collector.has_room_for(stats->definition_excerpt_bytes[place++]);
      if (!room && stats->definitions_in_own_files) {
        seeds.add_file(file);
        continue;
      }
      const RepoFile& record = *stats->files[file];
      const Symbol& s = record.symbols[symbol];
      if (room) {
        if (!reason) reason = fmt::format("exact symbol match: {}", name);
        collector.add_excerpt(s.path.str(), s.start_line, s.end_line, kNamedScore, *reason,
                              symbol_label(symbol_item_at(record, symbol)));
      }
      if (s.path == record.path) {
        seeds.add_file(file);
      } else {
        seeds.add_path(s.path);
      }
    }
  });
  // The ranked files and the hops end at once when the budget is reached or
  // the collector is full.
  const auto done = [&] { return collector.full() || collector.used() >= budget; };
  if (done()) return by_score(collector.take_excerpts());

  // The best-ranked files.
  const TermCounts task_terms = request_identifier_terms(task);
  std::optional<RequestRanking> own;
  if (ranking == nullptr) ranking = &own.emplace(graph, task);
  for (const RequestRanking::FileScore& ranked : ranking->best(kRankedFiles)) {
    if (done()) break;
    seeds.add_file(ranked.file);
    // A file whose symbols are all too long for what is left is not read
    // to choose among them.
    const std::uint32_t smallest = stats->smallest_excerpt_bytes[ranked.file];
    if (smallest != kNoSymbol && !collector.has_room_for(smallest)) continue;
    add_ranked_file(collector, *stats->files[ranked.file], ranked.score, task_terms);
  }

  // Files that import what was found, hop by hop. An importer none of whose
  // symbols the scan found short enough for what is left is passed over
  // without reading its record.
  std::vector<std::uint32_t> frontier = seeds.take();
  // The frontiers repeat in a cycle once imports loop back; a frontier met
  // again with nothing accepted in between can add nothing new, which ends
  // the walk even when a huge number of hops was asked for.
  std::set<std::vector<std::uint32_t>> idle_frontiers;
  std::size_t accepted_before = collector.excerpts().size();
  std::vector<std::uint32_t> found;
  for (std::uint64_t hop = 0; hop < hops && !frontier.empty() && !done(); ++hop) {
    if (collector.excerpts().size() != accepted_before) {
      idle_frontiers.clear();
      accepted_before = collector.excerpts().size();
    }
    if (!idle_frontiers.insert(frontier).second) break;
    for (const std::uint32_t seed : frontier) {
      if (done()) break;
      std::span<const std::uint32_t> importers;
      if (const std::optional<std::uint32_t> file = seeds.file_of(seed)) {
        importers = stats->importers_of(*file);
      } else {
        find_importer_indices(*stats, seeds.path_of(seed), found);
        importers = found;
      }
      std::optional<std::string> reason;
      // What the last hop finds starts nothing.
      const bool last_hop = hop + 1 == hops;
      for (const std::uint32_t importer : importers) {
        if (done()) break;
        if (collector.has_room_for(stats->smallest_excerpt_bytes[importer])) {
          const RepoFile& file = *stats->files[importer];
          std::vector<SymbolItem> items;  // made when first needed
          for (std::size_t k = 0; k < file.symbols.size(); ++k) {
            const Symbol& s = file.symbols[k];
            if (s.kind == SymbolKind::Use || !collector.has_room_for(s.excerpt_bytes)) {
              continue;
            }
            if (!reason) reason = fmt::format("one hop from {}", seeds.path_of(seed));
            if (items.empty()) items = symbol_items(file);
            collector.add_excerpt(file.path.str(), s.start_line, s.end_line, kHopScore, *reason,
                                  symbol_label(items[k]));
          }
        }
        if (!last_hop) seeds.add_file(importer);
      }
    }
    frontier = seeds.take();
  }
  return by_score(collector.take_excerpts());
}

}  // namespace

std::vector<ContextExcerpt> relevant_context(const RepoGraph& graph, std::string_view task,
                                             std::uint64_t budget, std::uint64_t hops) {
  return gather(graph, task, budget, hops, nullptr);
}

std::vector<ContextExcerpt> relevant_context(const RepoGraph& graph, std::string_view task,
                                             std::uint64_t budget, std::uint64_t hops,
                                             RequestRanking& ranking) {
  return gather(graph, task, budget, hops, &ranking);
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
