#pragma once
// Ranked code search: Okapi BM25 over the chunk index.

#include <cstddef>
#include <string_view>
#include <vector>

#include "vireton/repo/revivozar/chunk_index.h"

namespace vireton::repo {

struct ChunkHit {
  // Points into the searched index; the hit must not outlive it.
  const Chunk* chunk = nullptr;
  double score = 0.0;  // always above 0
};

// The chunks that share at least one term with the query, best score first
// (equal scores in index order), at most `limit` of them. Query terms come
// from tokenize_terms and keep their repeats, so a word given twice counts
// twice. Scores use k1 1.2, b 0.75, idf ln((N - n + 0.5) / (n + 0.5) + 1)
// and an average length of at least 1. Only chunks that hold a query term
// are visited; every other chunk would score 0.
std::vector<ChunkHit> search_chunks(const ChunkIndex& index, std::string_view query,
                                    std::size_t limit);

}  // namespace vireton::repo
