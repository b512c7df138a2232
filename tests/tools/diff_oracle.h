#pragma once
// Test-side reference for the differ: an independent line splitter, a
// quadratic dynamic-programming LCS and random texts mixing line endings.

#include <algorithm>
#include <cstddef>
#include <random>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::tools::difftest {

// Lines with their terminators ("\n", "\r\n", lone "\r"), written apart
// from the product's splitter on purpose.
inline std::vector<std::string> oracle_lines(std::string_view text) {
  std::vector<std::string> lines;
  std::string current;
  for (std::size_t i = 0; i < text.size(); ++i) {
    current += text[i];
    const bool cr_then_lf = text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n';
    if ((text[i] == '\n' || text[i] == '\r') && !cr_then_lf) {
      lines.push_back(current);
      current.clear();
    }
  }
  if (!current.empty()) lines.push_back(current);
  return lines;
}

inline std::size_t lcs_length(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
  for (std::size_t i = a.size(); i-- > 0;) {
    for (std::size_t j = b.size(); j-- > 0;) {
      t[i][j] = a[i] == b[j] ? t[i + 1][j + 1] + 1 : std::max(t[i + 1][j], t[i][j + 1]);
    }
  }
  return t[0][0];
}

// Fewest lines deleted plus inserted to turn `a` into `b`.
inline std::size_t edit_distance(std::string_view a, std::string_view b) {
  const auto la = oracle_lines(a);
  const auto lb = oracle_lines(b);
  return la.size() + lb.size() - 2 * lcs_length(la, lb);
}

// A text of up to `max_lines` lines drawn from a few bodies, so that equal
// lines (and ties between shortest scripts) are common. Endings mix LF,
// CRLF and lone CR; the last line may have none.
inline std::string random_text(std::mt19937& rng, std::size_t max_lines) {
  static const char* const kBodies[] = {"a", "b", "c", "", "fn x() {", "}", "  return 1;"};
  static const char* const kEnds[] = {"\n", "\n", "\r\n", "\r"};
  std::uniform_int_distribution<std::size_t> count(0, max_lines);
  std::uniform_int_distribution<std::size_t> body(0, std::size(kBodies) - 1);
  std::uniform_int_distribution<std::size_t> end(0, std::size(kEnds) - 1);
  std::string text;
  const std::size_t n = count(rng);
  for (std::size_t i = 0; i < n; ++i) {
    text += kBodies[body(rng)];
    if (i + 1 < n || rng() % 3 != 0) text += kEnds[end(rng)];
  }
  return text;
}

// `base` with a few lines replaced, removed or added, so the two texts share
// most lines, as staged edits do.
inline std::string random_edit(std::mt19937& rng, std::string_view base) {
  std::vector<std::string> lines = oracle_lines(base);
  const std::size_t edits = rng() % 5;
  for (std::size_t e = 0; e < edits; ++e) {
    const std::size_t at = lines.empty() ? 0 : rng() % (lines.size() + 1);
    const std::string piece = random_text(rng, 3);
    switch (rng() % 3) {
      case 0:
        if (at < lines.size()) lines.erase(lines.begin() + static_cast<std::ptrdiff_t>(at));
        break;
      case 1:
        if (at < lines.size()) lines[at] = piece.empty() ? "z\n" : piece;
        break;
      default:
        lines.insert(lines.begin() + static_cast<std::ptrdiff_t>(at), piece);
        break;
    }
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

}  // namespace vireton::tools::difftest
