/*
 * Scores a repository's files against the terms of a request and looks up which files import a
 * given path. Both work on a GraphStats snapshot taken from the graph, and files are handled as
 * indices into its files list until a path is needed for output. RequestRanking sums three
 * per-field BM25 scores into one list of scored files, which best() then sorts in place and top()
 * turns into paths. The rank_file functions are thin wrappers that build such a ranking for one
 * call. An index means nothing without the snapshot it came from, so each user holds that snapshot
 * while it resolves indices.
 */
#include "vireton/repo/rovav/ranking.h"

#include <algorithm>
#include <cstdint>
#include <limits>


namespace vireton::repo {
namespace {

// Adds each file's BM25 score for the query to `scores` (indexed like
// stats.files). Terms are taken in query order and each file's sum starts
// at 0, so every file's sum is formed in the same order as a per-file loop
// over the query terms would form it.
void accumulate_field(const FieldStats& field, const TermCounts& query, std::vector<double>& scores,
                      std::vector<bool>* touched) {
  const double* const k = field.k.data();
  for (std::size_t i = 0; i < query.size(); ++i) {
    // Only the term's number is used, so a term repeated in the query weighs no more than one
    // named once.
    const std::optional<FieldStats::Term> term = field.find(query.number_at(i));
    if (!term) continue;
    const double idf = term->idf;
    field.for_each_posting(*term, [&](std::uint32_t file, std::uint32_t count) {
      const double tf = static_cast<double>(count);
      // 2.5 is k1 + 1, and k[file] is the file's share of the denominator. With k = 1.5, one
      // occurrence adds idf * 2.5 / 2.5 = idf and three add idf * 7.5 / 4.5, about 1.67 idf, so
      // repeats count for less and less and stay below 2.5 idf.
      scores[file] += idf * tf * 2.5 / (tf + k[file]);
      if (touched) (*touched)[file] = true;
    });
  }
}

// True when `parts` appears as consecutive whole segments: {a, b} is found in {x, a, b} at i = 1,
// but not in {a, x, b}.
bool segments_contain_run(const std::vector<std::string_view>& segments,
                          const std::vector<std::string_view>& parts) {
  // Empty parts must be refused here, since std::equal on an empty range is true and would match
  // any import.
  if (parts.empty() || segments.size() < parts.size()) return false;
  for (std::size_t i = 0; i + parts.size() <= segments.size(); ++i) {
    if (std::equal(parts.begin(), parts.end(), segments.begin() + static_cast<std::ptrdiff_t>(i))) {
      return true;
    }
  }
  return false;
}

}  // namespace

std::map<std::string, double> rank_relevance(const RepoGraph& graph, const TermCounts& query,
                                             TermField field) {
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  std::vector<double> scores(stats->files.size(), 0.0);
  std::vector<bool> touched(stats->files.size(), false);
  accumulate_field(stats->field(field), query, scores, &touched);
  std::map<std::string, double> out;
  for (std::size_t i = 0; i < scores.size(); ++i) {
    if (touched[i] && scores[i] > 0.0) out.emplace(stats->files[i]->path, scores[i]);
  }
  return out;
}

RequestRanking::RequestRanking(const RepoGraph& graph, std::string_view text)
    : stats_(graph.stats()) {
  const TermCounts query = request_identifier_terms(text);
  // Without terms scored_ stays empty, so the other methods return empty results.
  if (query.empty()) return;
  const std::size_t n = stats_->files.size();
  std::vector<double> text_scores(n, 0.0);
  std::vector<double> symbol_scores(n, 0.0);
  std::vector<double> path_scores(n, 0.0);
  accumulate_field(stats_->field(TermField::Identifier), query, text_scores, nullptr);
  accumulate_field(stats_->field(TermField::Symbol), query, symbol_scores, nullptr);
  accumulate_field(stats_->field(TermField::Path), query, path_scores, nullptr);
  scored_.reserve(n);
  for (std::size_t i = 0; i < n; ++i) {
    // With text 1, symbol 2 and path 1 the sum is 1 + 2.5 * 2 + 2 * 1 = 8; a test file then drops
    // to 4.8.
    double score = (text_scores[i] + kSymbolFieldWeight * symbol_scores[i]) +
                   kPathFieldWeight * path_scores[i];
    if (!(score > 0.0)) continue;
    if (stats_->test_path[i]) score *= kTestFileFactor;
    scored_.push_back({static_cast<std::uint32_t>(i), score});
  }
}

std::vector<double> RequestRanking::scores() const {
  std::vector<double> scores;
  scores.reserve(scored_.size());
  for (const FileScore& f : scored_) scores.push_back(f.score);
  return scores;
}

// Reorders scored_ and returns a view into it, so a later best() or top() call can change what an
// earlier span shows.
std::span<const RequestRanking::FileScore> RequestRanking::best(std::size_t limit) {
  // Only the best need their order. Score descending, then path ascending,
  // which is file order.
  const std::size_t kept = std::min(limit, scored_.size());
  std::partial_sort(scored_.begin(), scored_.begin() + static_cast<std::ptrdiff_t>(kept),
                    scored_.end(), [](const FileScore& a, const FileScore& b) {
                      if (a.score != b.score) return a.score > b.score;
                      // partial_sort is not stable and an earlier call may have shuffled scored_,
                      // so ties need this explicit rule to come out the same each time.
                      return a.file < b.file;
                    });
  return {scored_.data(), kept};
}

std::vector<RankedFile> RequestRanking::top(std::size_t limit) {
  std::vector<RankedFile> ranked;
  for (const FileScore& f : best(limit)) {
    ranked.push_back({stats_->files[f.file]->path.str(), f.score});
  }
  return ranked;
}

std::vector<RankedFile> rank_files_top(const RepoGraph& graph, std::string_view text,
                                       std::size_t limit) {
  // The ranking is a temporary, which works because the returned entries hold their own path
  // strings.
  return RequestRanking(graph, text).top(limit);
}

std::vector<RankedFile> rank_files(const RepoGraph& graph, std::string_view text) {
  // best() cuts the limit to the number of scored files, so the maximum sorts them all.
  return rank_files_top(graph, text, std::numeric_limits<std::size_t>::max());
}

std::vector<double> rank_file_scores(const RepoGraph& graph, std::string_view text) {
  return RequestRanking(graph, text).scores();
}

void find_importer_indices(const GraphStats& stats, std::string_view path,
                           std::vector<std::uint32_t>& importers) {
  importers.clear();
  // A file of the graph has its importers listed.
  const auto at = std::lower_bound(
      stats.files.begin(), stats.files.end(), path,
      [](const RepoFile* f, std::string_view p) { return f->path.view() < p; });
  // lower_bound gives the first path not less than the wanted one, so equality must still be
  // checked.
  if (at != stats.files.end() && (*at)->path == path) {
    const std::span<const std::uint32_t> listed =
        stats.importers_of(static_cast<std::uint32_t>(at - stats.files.begin()));
    importers.assign(listed.begin(), listed.end());
    return;
  }
  std::vector<std::string_view> parts;
  module_parts(path, parts);
  // Also keeps parts.back() below from being called on an empty vector.
  if (parts.empty()) return;
  // Only a file whose imports hold the module's last part can match.
  const auto candidates = stats.import_segments.find(parts.back());
  if (candidates == stats.import_segments.end()) return;
  for (const std::uint32_t index : candidates->second) {
    const RepoFile& file = *stats.files[index];
    for (const std::string& import : file.imports) {
      if (segments_contain_run(import_path_segments(import), parts)) {
        importers.push_back(index);
        // One matching import is enough; going on could list the same file twice.
        break;
      }
    }
  }
}

std::vector<std::string> find_importers(const RepoGraph& graph, std::string_view path) {
  const std::shared_ptr<const GraphStats> stats = graph.stats();
  std::vector<std::uint32_t> indices;
  find_importer_indices(*stats, path, indices);
  std::vector<std::string> importers;
  importers.reserve(indices.size());
  for (const std::uint32_t index : indices) importers.push_back(stats->files[index]->path.str());
  return importers;
}

}  // namespace vireton::repo
