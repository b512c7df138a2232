#pragma once
// Hand-built repository graphs for the graph, ranking, excerpt and gate
// tests: records made the way the scan makes them, from a path, a text and
// a symbol list, without touching the disk.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "vireton/repo/rovav/graph.h"

namespace vireton::testing {

repo::Symbol sym(std::string name, repo::SymbolKind kind, std::uint64_t start, std::uint64_t end,
                 std::string path);

// A record with the scan's term maps, line count and symbols' excerpt
// lengths for `text`; the digest is left empty.
repo::RepoFile make_file(std::string path, std::string_view text,
                         std::vector<repo::Symbol> symbols = {});

// A file whose identifier field is exactly `terms` (other fields empty).
repo::RepoFile field_file(std::string path, repo::TermCounts identifier,
                          repo::TermCounts symbol = {}, repo::TermCounts path_terms = {});

// The files that import `path`'s module, found the plain way: every file
// of the graph in path order, each import path cut and searched for the
// module's parts. The indexed lookup must agree.
std::vector<std::string> reference_importers(const repo::RepoGraph& graph, std::string_view path);

// Checks the graph's statistics against counts made afresh from its files:
// every term's frequency, idf and postings, lengths and length factors,
// definitions and import segments.
void expect_stats_as_counted(const repo::RepoGraph& graph);

// A term's postings in a field: (file index, count) pairs, as ranking
// reads them.
std::vector<std::pair<std::uint32_t, std::uint32_t>> postings_of(const repo::FieldStats& field,
                                                                 const repo::FieldStats::Term& term);

// `count` lines "line N" (from 1), joined with "\n", with a final break.
std::string numbered_lines(std::uint64_t count);

}  // namespace vireton::testing
