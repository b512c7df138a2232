#include "vireton/repo/rovav/vocabulary.h"

#include <algorithm>
#include <unordered_map>
#include <unordered_set>

#include "vireton/base/ascii.h"
#include "vireton/repo/terms.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

}  // namespace

std::vector<std::string_view> identifier_matches(std::string_view text) {
  std::vector<std::string_view> out;
  for_each_identifier(text, [&](std::string_view m) { out.push_back(m); });
  return out;
}

const std::vector<std::string_view>& stop_words() {
  static const std::vector<std::string_view> words = [] {
    std::vector<std::string_view> w;
    std::string_view rest = kStopWordsText;
    while (!rest.empty()) {
      const std::size_t space = rest.find(' ');
      const std::string_view word = rest.substr(0, space);
      if (!word.empty()) w.push_back(word);
      if (space == std::string_view::npos) break;
      rest.remove_prefix(space + 1);
    }
    std::sort(w.begin(), w.end());
    w.erase(std::unique(w.begin(), w.end()), w.end());
    return w;
  }();
  return words;
}

bool is_stop_word(std::string_view term) {
  // Every stop word is 2 to 8 bytes long.
  if (term.size() < 2 || term.size() > 8) return false;
  const auto& words = stop_words();
  return std::binary_search(words.begin(), words.end(), term);
}

std::vector<std::string> name_terms(std::string_view name) {
  std::vector<std::string> terms;
  terms.push_back(to_lower(name));
  std::size_t pos = 0;
  while (pos <= name.size()) {
    std::size_t underscore = name.find('_', pos);
    if (underscore == std::string_view::npos) underscore = name.size();
    const std::string_view part = name.substr(pos, underscore - pos);
    if (!part.empty()) {
      for (std::string& word : split_identifier_words(part)) {
        if (word.size() < 3) continue;
        if (std::find(terms.begin(), terms.end(), word) != terms.end()) continue;
        terms.push_back(std::move(word));
      }
    }
    pos = underscore + 1;
  }
  return terms;
}

TermCounts identifier_terms(std::string_view text) {
  // Identifiers repeat a lot within one text: count them first and cut each
  // distinct one into terms once. The sums are the same in any order.
  std::unordered_map<std::string_view, std::uint64_t> occurrences;
  for_each_identifier(text, [&](std::string_view m) {
    if (m.size() >= 3) ++occurrences[m];
  });
  TermCounts counts;
  for (const auto& [ident, n] : occurrences) {
    if (is_stop_word(ascii::lower(ident))) continue;
    for (std::string& term : name_terms(ident)) {
      if (is_stop_word(term)) continue;
      counts[std::move(term)] += n;
    }
  }
  return counts;
}

bool is_test_path(std::string_view path) {
  std::size_t pos = 0;
  for (;;) {
    const std::size_t slash = path.find('/', pos);
    if (slash == std::string_view::npos) break;
    const std::string lowered = to_lower(path.substr(pos, slash - pos));
    if (lowered == "test" || lowered == "tests" || lowered == "benches" || lowered == "fixtures") {
      return true;
    }
    pos = slash + 1;
  }
  const std::string last = to_lower(path.substr(pos));
  const std::size_t dot = last.rfind('.');
  const std::string_view stem =
      dot == std::string::npos ? std::string_view(last) : std::string_view(last).substr(0, dot);
  return stem == "tests" || stem.starts_with("test_") || stem.ends_with("_test");
}

std::vector<std::string> dedup_keep_first(std::vector<std::string> list) {
  std::unordered_set<std::string> seen;
  std::vector<std::string> out;
  out.reserve(list.size());
  for (std::string& s : list) {
    if (seen.insert(s).second) out.push_back(std::move(s));
  }
  return out;
}

}  // namespace vireton::repo
