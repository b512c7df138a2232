#include "rovav_support.h"

#include <algorithm>

#include <fmt/format.h>

#include "vireton/repo/rovav/scan.h"

namespace vireton::testing {

repo::Symbol sym(std::string name, repo::SymbolKind kind, std::uint64_t start, std::uint64_t end,
                 std::string path) {
  repo::Symbol s;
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
  f.symbols = std::move(symbols);
  for (const repo::Symbol& s : f.symbols) {
    if (s.kind != repo::SymbolKind::Use) continue;
    std::string import = repo::import_of_use(s.name);
    if (!import.empty()) f.imports.push_back(std::move(import));
  }
  f.line_count = static_cast<std::uint64_t>(std::count(text.begin(), text.end(), '\n')) + 1;
  f.identifier_terms = repo::identifier_terms(text);
  f.path_terms = repo::path_terms_of(f.path);
  f.symbol_terms = repo::symbol_terms_of(f.symbols);
  return f;
}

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

}  // namespace vireton::testing
