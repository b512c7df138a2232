#include "vireton/repo/rovav/gate.h"

#include <algorithm>
#include <cmath>
#include <limits>
#include <optional>
#include <span>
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

// The rule as stated: at most two scores, or twice their median at most
// their largest.
bool is_concentrated_sorting(std::vector<double> positives) {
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

// The same rule over the scores `for_each` visits (each > 0), decided by
// counting those at most half the largest, as a ranking has a score for
// nearly every file: neither copied nor moved. With half the largest exact,
// twice a value is at most the largest exactly when the value is at most
// that half; of an even count, two middle values above that half sum past
// the largest, two at most it sum to at most it, and otherwise they are the
// largest at most it and the smallest above it.
template <typename ForEach>
bool is_concentrated(ForEach for_each) {
  std::size_t n = 0;
  double max = 0.0;
  for_each([&](double s) {
    ++n;
    max = std::max(max, s);
  });
  if (n == 0) return false;
  if (n <= 2) return true;
  const double half = max * 0.5;
  if (!std::isfinite(max) || half < std::numeric_limits<double>::min()) {
    std::vector<double> positives;
    positives.reserve(n);
    for_each([&](double s) { positives.push_back(s); });
    return is_concentrated_sorting(std::move(positives));
  }
  std::size_t at_most_half = 0;
  double below = 0.0;
  double above = std::numeric_limits<double>::infinity();
  for_each([&](double s) {
    if (s <= half) {
      ++at_most_half;
      below = std::max(below, s);
    } else {
      above = std::min(above, s);
    }
  });
  const std::size_t middle = n / 2;  // the upper middle value's place in order
  if (at_most_half > middle) return true;
  if (n % 2 == 1 || at_most_half < middle) return false;
  const double median = (below + above) * 0.5;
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

namespace {

// specificity_score, leaving in `ranking` the files ranked for the request
// when it ranked them: for the request as written, unless it was not valid
// UTF-8 and the repaired text was ranked instead.
GateVerdict score_request(const RelevanceGate& gate, std::string_view request,
                          const std::vector<ContextExcerpt>* retrieved,
                          std::optional<RequestRanking>& ranking) {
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

  bool concentrated = false;
  if (retrieved != nullptr) {
    concentrated = is_concentrated([&](auto&& f) {
      for (const ContextExcerpt& e : *retrieved) {
        if (e.score > 0.0) f(e.score);
      }
    });
  } else {
    // Only the scores matter here, not their files or order.
    const std::span<const RequestRanking::FileScore> scored =
        ranking.emplace(*gate.graph(), request).all();
    concentrated = is_concentrated([&](auto&& f) {
      for (const RequestRanking::FileScore& s : scored) {
        if (s.score > 0.0) f(s.score);
      }
    });
  }
  if (concentrated) {
    v.reasons.emplace_back("retrieval concentrated");
    score += kConcentrationBonus;
  }
  v.score = std::min(1.0, std::max(0.0, score));
  v.needs_context = v.score >= gate.threshold();
  return v;
}

}  // namespace

GateVerdict specificity_score(const RelevanceGate& gate, std::string_view request,
                              const std::vector<ContextExcerpt>* retrieved) {
  std::optional<RequestRanking> ranking;
  return score_request(gate, request, retrieved, ranking);
}

RequestContext context_for_request(const RelevanceGate& gate, std::string_view request,
                                   std::uint64_t budget, std::uint64_t hops) {
  RequestContext out;
  std::optional<RequestRanking> ranking;
  out.verdict = score_request(gate, request, nullptr, ranking);
  if (!out.verdict.needs_context) return out;
  // A repaired request's ranking is not the one of the request as written.
  if (ranking && utf8::is_valid(request)) {
    out.excerpts = relevant_context(*gate.graph(), request, budget, hops, *ranking);
  } else {
    out.excerpts = relevant_context(*gate.graph(), request, budget, hops);
  }
  return out;
}

}  // namespace vireton::repo
