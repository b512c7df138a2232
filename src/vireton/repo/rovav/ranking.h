#pragma once
// Ranking the files of a repository graph against a free-text request, and
// the graph's one neighbour relation (who imports a file).
//
// The scoring is Okapi BM25 per field with k1 1.5 and b 0.75, over fields
// that are never empty, each distinct query term counted once. It is not the
// chunk search's BM25 (different constants and term rules) and shares no code
// with it. The per-field statistics come from the graph's cached GraphStats,
// so ranking the same request twice costs one scoring pass each, not a
// rebuild of document frequencies.

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/rovav/graph.h"

namespace vireton::repo {

struct RankedFile {
  std::string path;
  double score = 0.0;  // always > 0

  bool operator==(const RankedFile&) const = default;
};

// Weights of the three fields and the damping of test files.
inline constexpr double kSymbolFieldWeight = 2.5;
inline constexpr double kPathFieldWeight = 2.0;
inline constexpr double kTestFileFactor = 0.6;

// One request's file ranking, scored once: the relevance gate reads the
// spread of its scores and the excerpts its best files, so that a request
// the gate passes is not scored twice.
class RequestRanking {
 public:
  // Scores every file of the graph for `text`, as rank_files does.
  RequestRanking(const RepoGraph& graph, std::string_view text);

  struct FileScore {
    std::uint32_t file;  // index into the statistics' files, which are in path order
    double score;
  };

  // The score of every file that scores, in no given order.
  std::vector<double> scores() const;
  // Every file that scores, in no given order.
  std::span<const FileScore> all() const { return scored_; }
  // The first `limit` entries of rank_files(graph, text).
  std::vector<RankedFile> top(std::size_t limit);
  // The same by the files' indices into the graph's statistics.
  std::span<const FileScore> best(std::size_t limit);

 private:
  std::shared_ptr<const GraphStats> stats_;
  std::vector<FileScore> scored_;
};

// Every file that scores, best first (equal scores by path, byte-wise).
// A text without terms gives an empty list.
std::vector<RankedFile> rank_files(const RepoGraph& graph, std::string_view text);

// The first `limit` entries of rank_files(graph, text), without putting the
// rest in order or naming them.
std::vector<RankedFile> rank_files_top(const RepoGraph& graph, std::string_view text,
                                       std::size_t limit);
// The score of every entry of rank_files(graph, text), in no given order.
std::vector<double> rank_file_scores(const RepoGraph& graph, std::string_view text);

// BM25 of every file that scores in one field, for the query's distinct
// terms (their counts are ignored).
std::map<std::string, double> rank_relevance(const RepoGraph& graph, const TermCounts& query,
                                             TermField field);

// The files whose import paths name the module of `path`, in path order,
// each once, never the file itself.
std::vector<std::string> find_importers(const RepoGraph& graph, std::string_view path);
// The same as indices into stats.files, in `importers` (cleared first).
void find_importer_indices(const GraphStats& stats, std::string_view path,
                           std::vector<std::uint32_t>& importers);

}  // namespace vireton::repo
