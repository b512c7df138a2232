#include "vireton/repo/revivozar/search.h"

#include <algorithm>
#include <bit>
#include <cstdint>
#include <cmath>
#include <optional>
#include <string>

#include "vireton/repo/revivozar/tokenize.h"

namespace vireton::repo {

namespace {

// One query term that some chunk holds, in query order (repeats kept).
struct QueryTerm {
  std::size_t slot;  // position of its id in the sorted distinct ids
  double idf;
};

}  // namespace

std::vector<ChunkHit> search_chunks(const ChunkIndex& index, std::string_view query,
                                    std::size_t limit) {
  std::vector<ChunkHit> hits;
  const std::vector<std::string> terms = tokenize_terms(query);
  const std::span<const Chunk> chunks = index.chunks();
  if (terms.empty() || chunks.empty() || limit == 0) return hits;

  // Terms no chunk holds add nothing anywhere and are dropped.
  std::vector<TermId> term_ids;
  for (const std::string& t : terms) {
    if (const std::optional<TermId> id = index.vocabulary().find(t)) term_ids.push_back(*id);
  }
  if (term_ids.empty()) return hits;
  std::vector<TermId> ids = term_ids;
  std::sort(ids.begin(), ids.end());
  ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
  const auto n_chunks = static_cast<double>(chunks.size());
  std::vector<QueryTerm> known;
  for (const TermId id : term_ids) {
    const auto n = static_cast<double>(index.document_frequency(id));
    const auto slot = static_cast<std::size_t>(std::lower_bound(ids.begin(), ids.end(), id) -
                                               ids.begin());
    known.push_back({slot, std::log((n_chunks - n + 0.5) / (n + 0.5) + 1.0)});
  }

  // Only chunks holding a query term can score above 0. Each query term in
  // query order adds its part to the chunks of its postings, so every
  // chunk's score is summed in the order the formula gives, and no chunk is
  // visited: its count comes with the posting and its length from a table.
  const double avg = std::max(index.average_length(), 1.0);
  const std::span<const std::uint32_t> lengths = index.chunk_lengths();
  std::vector<double> scores(chunks.size(), 0.0);
  std::vector<std::uint64_t> marked((chunks.size() + 63) / 64, 0);
  for (const QueryTerm& q : known) {
    index.for_each_posting(ids[q.slot], [&](std::uint32_t i, std::uint32_t count) {
      const double dl = static_cast<double>(lengths[i]);
      // k1 = 1.2, b = 0.75: 2.2 is k1 + 1 and 0.25 is 1 - b.
      const double norm = (dl / avg * 0.75 + 0.25) * 1.2;
      const double tf = count;
      scores[i] += (tf * 2.2 * q.idf) / (norm + tf);
      marked[i / 64] |= std::uint64_t{1} << (i % 64);
    });
  }
  for (std::size_t word = 0; word < marked.size(); ++word) {
    for (std::uint64_t bits = marked[word]; bits != 0; bits &= bits - 1) {
      const std::size_t i = word * 64 + static_cast<std::size_t>(std::countr_zero(bits));
      if (scores[i] > 0.0) hits.push_back({&chunks[i], scores[i]});
    }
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
