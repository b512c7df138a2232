#include "vireton/repo/revivozar/search.h"

#include <algorithm>
#include <cmath>
#include <optional>
#include <string>

#include "vireton/repo/revivozar/tokenize.h"

namespace vireton::repo {

namespace {

struct QueryTerm {
  TermId id;
  double idf;
};

}  // namespace

std::vector<ChunkHit> search_chunks(const ChunkIndex& index, std::string_view query,
                                    std::size_t limit) {
  std::vector<ChunkHit> hits;
  const std::vector<std::string> terms = tokenize_terms(query);
  const std::vector<Chunk>& chunks = index.chunks();
  if (terms.empty() || chunks.empty() || limit == 0) return hits;

  const auto n_chunks = static_cast<double>(chunks.size());
  // Terms no chunk holds add nothing anywhere; the rest keep query order
  // (and repeats) so that every chunk sums its contributions alike.
  std::vector<QueryTerm> known;
  for (const std::string& t : terms) {
    const std::optional<TermId> id = index.vocabulary().find(t);
    if (!id) continue;
    const auto n = static_cast<double>(index.document_frequency(*id));
    known.push_back({*id, std::log((n_chunks - n + 0.5) / (n + 0.5) + 1.0)});
  }
  if (known.empty()) return hits;

  const double avg = std::max(index.average_length(), 1.0);
  for (const Chunk& chunk : chunks) {
    if (chunk.term_counts.empty()) continue;
    const double dl = static_cast<double>(chunk.length);
    // k1 = 1.2, b = 0.75: 2.2 is k1 + 1 and 0.25 is 1 - b.
    const double norm = (dl / avg * 0.75 + 0.25) * 1.2;
    double score = 0.0;
    for (const QueryTerm& q : known) {
      const std::uint32_t count = count_of(chunk.term_counts, q.id);
      if (count == 0) continue;
      const double tf = count;
      score += (tf * 2.2 * q.idf) / (norm + tf);
    }
    if (score > 0.0) hits.push_back({&chunk, score});
  }

  // Chunks are stored in index order, so their addresses break ties the
  // way a stable sort on the score would.
  const auto better = [](const ChunkHit& a, const ChunkHit& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.chunk < b.chunk;
  };
  if (limit < hits.size()) {
    std::partial_sort(hits.begin(), hits.begin() + static_cast<std::ptrdiff_t>(limit), hits.end(),
                      better);
    hits.resize(limit);
  } else {
    std::sort(hits.begin(), hits.end(), better);
  }
  return hits;
}

}  // namespace vireton::repo
