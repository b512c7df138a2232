#include "vireton/repo/rovav/gate.h"

#include <algorithm>
#include <unordered_set>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/thread.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/regex.h"
#include "vireton/repo/rovav/ranking.h"
#include "vireton/repo/unicode.h"

namespace vireton::repo {
namespace {

constexpr double kBaseScore = 0.75;
constexpr double kAnchorScore = 0.95;
constexpr double kFileBonus = 0.2;
constexpr double kNamesBonus = 0.2;
constexpr double kGeneralityPenalty = -0.45;
constexpr double kIndefinitePenalty = -0.22;
constexpr double kGeneralCap = 0.3;
constexpr double kConcentrationBonus = 0.05;

// Each list is tried in order and only "does any match" matters, so one
// alternation per list answers the same in a single pass.
std::string alternation(std::initializer_list<std::string_view> patterns) {
  std::string out;
  for (std::string_view p : patterns) {
    if (!out.empty()) out += '|';
    out += "(?:";
    out += p;
    out += ')';
  }
  return out;
}

struct Patterns {
  Regex anchor{alternation({
      R"(\bwhich file\b)", R"(\bwhat file\b)", R"(\bwhich module\b)", R"(\bwhere is\b)",
      R"(\bwhere do(?:es)?\b)", R"(\bthis (?:repo|repository|codebase|project|crate)\b)",
      R"(\bour\b)", R"(\bwe (?:use|do|have|handle|call)\b)", R"(\bin the code\b)",
      R"(\bdefined? in\b)", R"(\bimplemented? in\b)", R"(\bthe codebase\b)"})};
  Regex generality{alternation({R"(\bin general\b)", R"(\bgenerally\b)", R"(\bconceptually\b)",
                                R"(\bin theory\b)", R"(\bexplain the concept\b)",
                                R"(\btypically\b)", R"(\busually\b)", R"(\bas a concept\b)",
                                R"(\bwhat does .{1,40} mean\b)"})};
  Regex filename{R"((?i)\b\w+\.(?:rs|py|toml|md|json|ya?ml|txt|cfg|ini|lock)\b)"};
  Regex indefinite{
      R"((?i)\b(?:in|for|with|within)\s+an?\s+\w+[\w-]*\s+(?:layer|model|network|system|transformer|architecture|module)\b)"};
};

// Compiled once per process on first use.
const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// The patterns are plain and the subject is valid UTF-8, so matching cannot
// fail short of running out of memory; scoring must not fail, so such a
// failure counts as no match.
bool matches(const Regex& re, std::string_view text) {
  try {
    return re.is_match(text);
  } catch (const Error&) {
    return false;
  }
}

bool is_concentrated(std::vector<double> positives) {
  if (positives.empty()) return false;
  if (positives.size() <= 2) return true;
  // The middle values and the largest, as sorting would place them, without
  // sorting every score.
  const std::size_t n = positives.size();
  const auto middle = positives.begin() + static_cast<std::ptrdiff_t>(n / 2);
  std::nth_element(positives.begin(), middle, positives.end());
  const double upper = *middle;
  const double median =
      n % 2 == 1 ? upper : (*std::max_element(positives.begin(), middle) + upper) * 0.5;
  const double max = *std::max_element(middle, positives.end());
  return median > 0.0 && 2.0 * median <= max;
}

}  // namespace

RelevanceGate::RelevanceGate(std::shared_ptr<const RepoGraph> graph, double threshold)
    : graph_(std::move(graph)), threshold_(threshold) {
  if (!graph_) throw Error("a relevance gate needs a repository graph");
}

const NameIndex& RelevanceGate::names() const {
  std::call_once(names_once_, [this] { names_ = build_name_index(*graph_); });
  return names_;
}

void RelevanceGate::prepare() const {
  (void)patterns();
  (void)names();
}

void RelevanceGate::prepare_in_background() {
  if (preparing_.joinable()) return;
  preparing_ = run_beside([this] { prepare(); });
}

std::vector<std::string> extract_name_candidates(const RelevanceGate& gate,
                                                 std::string_view request) {
  const NameIndex& names = gate.names();
  std::vector<std::string> candidates;
  std::unordered_set<std::string_view> seen;
  for_each_identifier(request, [&](std::string_view word) {
    if (word.size() < 4) return;
    if (!seen.insert(word).second) return;
    const std::size_t files = names.path_count(to_lower(word));
    if (files >= 1 && files <= 3) {
      candidates.emplace_back(word);
    }
  });
  return candidates;
}

std::vector<std::string> select_proper_names(const std::vector<std::string>& candidates,
                                             std::string_view lowered_request) {
  std::vector<std::string> proper;
  for (const std::string& c : candidates) {
    if (c.empty() || c[0] < 'A' || c[0] > 'Z') continue;
    if (lowered_request.starts_with(to_lower(c))) continue;
    proper.push_back(c);
  }
  return proper;
}

GateVerdict specificity_score(const RelevanceGate& gate, std::string_view request,
                              const std::vector<ContextExcerpt>* retrieved) {
  const Patterns& p = patterns();
  // The patterns run in UTF mode, which refuses invalid UTF-8.
  std::string repaired;
  if (!utf8::is_valid(request)) {
    repaired = utf8::decode_lossy(request);
    request = repaired;
  }
  GateVerdict v;
  const std::string lowered = to_lower(request);
  double score = kBaseScore;

  const bool anchored = matches(p.anchor, lowered);
  if (anchored) {
    v.reasons.emplace_back("asks about this codebase");
    score = kAnchorScore;
  }
  const bool names_file = matches(p.filename, request);
  if (names_file) {
    v.reasons.emplace_back("names a file");
    score += kFileBonus;
  }
  const std::vector<std::string> candidates = extract_name_candidates(gate, request);
  if (!candidates.empty()) {
    std::string listed;
    for (std::size_t i = 0; i < candidates.size() && i < 3; ++i) {
      if (i > 0) listed += ", ";
      listed += candidates[i];
    }
    v.reasons.push_back(fmt::format("names {}", listed));
    score += kNamesBonus;
  }
  const bool general = matches(p.generality, lowered);
  if (general) {
    v.reasons.emplace_back("generality phrasing");
    score += kGeneralityPenalty;
  }
  const bool indefinite = matches(p.indefinite, request);
  if (indefinite) {
    v.reasons.emplace_back("indefinite framing (a category, not this instance)");
    score += kIndefinitePenalty;
  }
  const std::vector<std::string> proper = select_proper_names(candidates, lowered);
  if (!anchored && !names_file && (general || indefinite) && proper.empty()) {
    v.reasons.emplace_back("no anchor, filename or proper name to override it");
    v.score = std::min(score, kGeneralCap);
    v.needs_context = false;
    return v;
  }
  if (!proper.empty()) v.reasons.push_back(fmt::format("proper name: {}", proper.front()));

  std::vector<double> positives;
  if (retrieved != nullptr) {
    for (const ContextExcerpt& e : *retrieved) {
      if (e.score > 0.0) positives.push_back(e.score);
    }
  } else {
    // Only the scores matter here, not their files or order.
    for (const double file_score : rank_file_scores(*gate.graph(), request)) {
      if (file_score > 0.0) positives.push_back(file_score);
    }
  }
  if (is_concentrated(std::move(positives))) {
    v.reasons.emplace_back("retrieval concentrated");
    score += kConcentrationBonus;
  }
  v.score = std::min(1.0, std::max(0.0, score));
  v.needs_context = v.score >= gate.threshold();
  return v;
}

}  // namespace vireton::repo
