/*
 * Builds repository records by hand and recounts a graph's statistics with plain loops and ordered
 * maps, so that the indexed answers can be compared with slow but simple ones. Records come either
 * from a text and symbols, with the repo functions deriving the rest, or straight from given term
 * counts. The recount numbers files by their position in the graph's own walk and uses that index
 * for postings, definitions and importers alike. Import paths are cut by one shared helper, so the
 * importer search and the segment check follow the same rule.
 */
#include "rovav_support.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <map>
#include <optional>
#include <set>
#include <span>

#include <fmt/core.h>

#include "vireton/repo/rovav/scan.h"

namespace vireton::testing {

repo::Symbol sym(std::string name, repo::SymbolKind kind, std::uint64_t start, std::uint64_t end,
                 std::string path) {
  repo::Symbol s;
  // Copied before the name is moved from on the next line; in the other order the signature would
  // read a moved-from string.
  s.signature = name;
  s.name = std::move(name);
  s.kind = kind;
  s.start_line = start;
  s.end_line = end;
  s.path = std::move(path);
  return s;
}

repo::RepoFile make_file(std::string path, std::string_view text,
                         std::vector<repo::Symbol> symbols) {
  repo::RepoFile f;
  f.path = std::move(path);
  f.language = "rs";
  // Works on the parameter, so it has to run before the symbols are moved into the record. The
  // later steps read f.path and f.symbols for the same reason.
  repo::note_excerpt_bytes(text, symbols);
  f.symbols = std::move(symbols);
  for (const repo::Symbol& s : f.symbols) {
    if (s.kind != repo::SymbolKind::Use) continue;
    std::string import = repo::import_of_use(s.name);
    if (!import.empty()) f.imports.push_back(std::move(import));
  }
  // Counts breaks plus one, so an empty text has 1 line and "a\n" has 2.
  f.line_count = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  f.identifier_terms = repo::identifier_terms(text);
  f.path_terms = repo::path_terms_of(f.path);
  f.symbol_terms = repo::symbol_terms_of(f.symbols);
  return f;
}

// Symbols, imports and line count are not set here, so such a record adds terms to a graph but no
// definitions or import segments.
repo::RepoFile field_file(std::string path, repo::TermCounts identifier, repo::TermCounts symbol,
                          repo::TermCounts path_terms) {
  repo::RepoFile f;
  f.path = std::move(path);
  f.identifier_terms = std::move(identifier);
  f.symbol_terms = std::move(symbol);
  f.path_terms = std::move(path_terms);
  return f;
}

std::string numbered_lines(std::uint64_t count) {
  std::string out;
  for (std::uint64_t i = 1; i <= count; ++i) out += fmt::format("line {}\n", i);
  return out;
}

namespace {

// Keeps empty pieces: "::a" gives "" and "a", and an empty text gives one empty piece. The
// separator must not be empty, or the position would never advance and the loop would not end.
std::vector<std::string> split_plain(std::string_view text, std::string_view sep) {
  std::vector<std::string> out;
  std::size_t pos = 0;
  for (;;) {
    const std::size_t at = text.find(sep, pos);
    out.emplace_back(text.substr(pos, at == std::string_view::npos ? at : at - pos));
    if (at == std::string_view::npos) return out;
    pos = at + sep.size();
  }
}

std::string trim_plain(std::string s) {
  const auto space = [](unsigned char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  while (!s.empty() && space(static_cast<unsigned char>(s.back()))) s.pop_back();
  std::size_t start = 0;
  while (start < s.size() && space(static_cast<unsigned char>(s[start]))) ++start;
  return s.substr(start);
}

// Names inside braces are not counted: "crate::net::{a, b}" is cut to "crate::net::", splits into
// "crate", "net" and "", and leaves just "net". Without a brace, find gives npos and the whole
// path is kept.
std::vector<std::string> plain_segments(std::string_view import) {
  std::vector<std::string> out;
  for (std::string piece : split_plain(import.substr(0, import.find('{')), "::")) {
    piece = trim_plain(std::move(piece));
    if (!piece.empty() && piece != "self" && piece != "crate" && piece != "super") {
      out.push_back(std::move(piece));
    }
  }
  return out;
}

}  // namespace

std::vector<std::string> reference_importers(const repo::RepoGraph& graph, std::string_view path) {
  const std::size_t dot = path.rfind('.');
  std::vector<std::string> parts;
  // Both "src/net.rs" and "src/net/mod.rs" come down to the single part "net", the second once
  // "mod" is dropped below.
  for (std::string& piece : split_plain(dot == std::string_view::npos ? path : path.substr(0, dot), "/")) {
    if (!piece.empty() && piece != "src") parts.push_back(std::move(piece));
  }
  if (parts.empty() || parts.back() == "main" || parts.back() == "lib") return {};
  if (parts.back() == "mod") parts.pop_back();
  // Reached by a path such as "src/mod.rs". An empty list would match at the first position of any
  // import, and every other file with an import would be listed.
  if (parts.empty()) return {};
  std::vector<std::string> out;
  for (const auto& [other, file] : graph.files()) {
    if (other == path) continue;
    bool imports = false;
    for (const std::string& import : file.imports) {
      const std::vector<std::string> segments = plain_segments(import);
      // The parts may match as an unbroken run anywhere: "net", "tcp" is found in
      // "crate::net::tcp::Stream". The bound is written as a sum because subtracting sizes would
      // wrap around when the import is shorter than the module path.
      for (std::size_t i = 0; !imports && i + parts.size() <= segments.size(); ++i) {
        imports = std::equal(parts.begin(), parts.end(), segments.begin() + static_cast<std::ptrdiff_t>(i));
      }
    }
    if (imports) out.push_back(other.str());
  }
  return out;
}

std::vector<std::pair<std::uint32_t, std::uint32_t>> postings_of(const repo::FieldStats& field,
                                                                 const repo::FieldStats::Term& term) {
  std::vector<std::pair<std::uint32_t, std::uint32_t>> out;
  field.for_each_posting(term, [&](std::uint32_t file, std::uint32_t count) {
    out.emplace_back(file, count);
  });
  return out;
}

// A failed ASSERT returns from this function only; the calling test goes on.
void expect_stats_as_counted(const repo::RepoGraph& graph) {
  const std::shared_ptr<const repo::GraphStats> stats = graph.stats();
  std::vector<const repo::RepoFile*> files;
  for (const auto& [path, file] : graph.files()) files.push_back(&file);
  // Compared by address, so the statistics must point at the graph's own records in walk order.
  // Every file index below relies on this order.
  ASSERT_EQ(stats->files, files);
  const double n_files = static_cast<double>(std::max<std::size_t>(files.size(), 1));
  for (const repo::TermField field :
       {repo::TermField::Identifier, repo::TermField::Symbol, repo::TermField::Path}) {
    SCOPED_TRACE(static_cast<int>(field));
    const repo::FieldStats& got = stats->field(field);
    std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint64_t>>> postings;
    std::vector<std::uint64_t> lengths;
    for (std::size_t i = 0; i < files.size(); ++i) {
      std::uint64_t length = 0;
      for (const auto& [term, tf] : repo::field_of(*files[i], field)) {
        // Files are visited by rising index, so each term's list is sorted by file. A term with
        // count 0 still gets a posting and counts towards document frequency.
        postings[std::string(term)].emplace_back(static_cast<std::uint32_t>(i), tf);
        length += tf;
      }
      lengths.push_back(length);
    }
    // With the lookups of each expected term below, equal counts also rule out extra terms.
    ASSERT_EQ(got.term_count, postings.size());
    // Terms the other fields hold, and one no file holds: looked up by
    // text or by number, a term outside this field has no statistics.
    std::set<std::string> elsewhere = {"no file holds this term"};
    for (const repo::RepoFile* file : files) {
      for (const repo::TermField other :
           {repo::TermField::Identifier, repo::TermField::Symbol, repo::TermField::Path}) {
        for (const auto& [term, tf] : repo::field_of(*file, other)) {
          if (!postings.contains(std::string(term))) elsewhere.emplace(term);
        }
      }
    }
    for (const std::string& term : elsewhere) {
      ASSERT_FALSE(got.find(term)) << term;
      const std::uint32_t number = repo::term_table::find(term);
      if (number != repo::term_table::kNoTerm) {
        ASSERT_FALSE(got.find(number)) << term;
      }
    }
    for (const auto& [term, want] : postings) {
      const std::optional<repo::FieldStats::Term> found = got.find(term);
      ASSERT_TRUE(found) << term;
      const std::optional<repo::FieldStats::Term> by_number =
          got.find(repo::term_table::find(term));
      ASSERT_TRUE(by_number) << term;
      ASSERT_EQ(by_number->document_frequency, found->document_frequency) << term;
      ASSERT_EQ(postings_of(got, *by_number), postings_of(got, *found)) << term;
      const repo::FieldStats::Term& t = *found;
      ASSERT_EQ(t.document_frequency, want.size()) << term;
      const double n = static_cast<double>(want.size());
      // Compared exactly, not within a tolerance. With 3 files and a term in 1 of them this is
      // log(2.5 / 1.5 + 1), about 0.98; the added 1 keeps it positive even for a term in all 3.
      ASSERT_EQ(t.idf, std::log((n_files - n + 0.5) / (n + 0.5) + 1.0)) << term;
      const std::vector<std::pair<std::uint32_t, std::uint32_t>> listed = postings_of(got, t);
      ASSERT_EQ(listed.size(), want.size()) << term;
      for (std::size_t k = 0; k < want.size(); ++k) {
        ASSERT_EQ(listed[k].first, want[k].first) << term;
        // A count past 32 bits scores as the largest that fits.
        ASSERT_EQ(listed[k].second, std::min<std::uint64_t>(want[k].second, 0xFFFFFFFFu)) << term;
      }
    }
    std::uint64_t total = 0;
    std::uint64_t non_empty = 0;
    for (const std::uint64_t l : lengths) {
      total += l;
      non_empty += l > 0 ? 1 : 0;
    }
    // Files with an empty field don't lower the average: lengths 4, 0 and 2 average 3, giving
    // factors 1.875, 0 and 1.125 below. When every field is empty, 1.0 avoids dividing zero by
    // zero.
    const double average =
        non_empty == 0 ? 1.0 : static_cast<double>(total) / static_cast<double>(non_empty);
    ASSERT_EQ(got.average_length, average);
    ASSERT_EQ(got.k.size(), lengths.size());
    for (std::size_t i = 0; i < lengths.size(); ++i) {
      const double k =
          lengths[i] == 0 ? 0.0 : 1.5 * (0.25 + 0.75 * static_cast<double>(lengths[i]) / average);
      ASSERT_EQ(got.k[i], k) << files[i]->path;
    }
  }
  std::map<std::string, std::vector<std::pair<std::uint32_t, std::uint32_t>>> definitions;
  std::map<std::string, std::vector<std::uint32_t>> segments;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const auto file = static_cast<std::uint32_t>(i);
    for (std::size_t j = 0; j < files[i]->symbols.size(); ++j) {
      const repo::Symbol& s = files[i]->symbols[j];
      if (s.kind != repo::SymbolKind::Use) {
        // The index counts Use symbols too, although they are skipped, so it points into the
        // record's full symbol list.
        definitions[s.name].emplace_back(file, static_cast<std::uint32_t>(j));
      }
    }
    for (const std::string& import : files[i]->imports) {
      for (const std::string& segment : plain_segments(import)) {
        std::vector<std::uint32_t>& holders = segments[segment];
        // Checking the last holder is enough to list a file once, since files come in rising
        // order.
        if (holders.empty() || holders.back() != file) holders.push_back(file);
      }
    }
  }
  ASSERT_EQ(stats->definition_hashes.size(), definitions.size());
  // The last start is the total number of definitions, so the starts need an entry even when
  // nothing is defined.
  ASSERT_EQ(stats->all_definitions.size(), stats->definition_starts.back());
  for (const auto& [name, want] : definitions) {
    // Receives where the name's run begins, which the excerpt lengths, kept in a parallel array,
    // are indexed by below.
    std::size_t first = 0;
    const std::span<const repo::GraphStats::SymbolAt> got = stats->definitions(name, first);
    ASSERT_EQ(std::vector(got.begin(), got.end()), want) << name;
    // Each with the length its record knows for its excerpt.
    for (std::size_t k = 0; k < want.size(); ++k) {
      const repo::RepoFile& record = *files[want[k].first];
      ASSERT_EQ(stats->definition_excerpt_bytes[first + k],
                record.symbols[want[k].second].excerpt_bytes)
          << name;
    }
  }
  bool own_files = true;
  for (std::size_t i = 0; i < files.size(); ++i) {
    // Stays at this largest value for a file that defines nothing, and the statistics are expected
    // to hold the same.
    std::uint32_t smallest = 0xFFFFFFFFu;
    for (std::size_t j = 0; j < files[i]->symbols.size(); ++j) {
      const repo::Symbol& s = files[i]->symbols[j];
      if (s.kind == repo::SymbolKind::Use) continue;
      smallest = std::min(smallest, s.excerpt_bytes);
      // A symbol carries its own path, which may differ from its record's; one such definition
      // makes the flag false for the whole graph.
      own_files = own_files && s.path == files[i]->path;
    }
    ASSERT_EQ(stats->smallest_excerpt_bytes[i], smallest) << files[i]->path;
    // Who imports each file is listed as the walk over every file finds.
    const std::span<const std::uint32_t> importers =
        stats->importers_of(static_cast<std::uint32_t>(i));
    std::vector<std::string> named;
    for (const std::uint32_t importer : importers) named.push_back(files[importer]->path.str());
    ASSERT_EQ(named, reference_importers(graph, files[i]->path)) << files[i]->path;
  }
  ASSERT_EQ(stats->definitions_in_own_files, own_files);
  // Names only used, or never met, are defined nowhere.
  for (const repo::RepoFile* file : files) {
    for (const repo::Symbol& s : file->symbols) {
      if (!definitions.contains(s.name)) {
        ASSERT_TRUE(stats->definitions(s.name).empty()) << s.name;
      }
    }
  }
  ASSERT_TRUE(stats->definitions("no symbol has this name").empty());
  ASSERT_EQ(stats->import_segments.size(), segments.size());
  for (const auto& [segment, want] : segments) {
    const auto it = stats->import_segments.find(segment);
    ASSERT_NE(it, stats->import_segments.end()) << segment;
    ASSERT_EQ(std::vector(it->second.begin(), it->second.end()), want) << segment;
  }
}

}  // namespace vireton::testing
