/*
 * Joins the language adapters into one that picks an adapter for each file and merges the ladders
 * of the languages found in a workspace. Questions about a file go through `owner`, which asks the
 * adapters in order and takes the first that handles the path. The ladder and the name come from
 * the detected list instead, which `detect_languages` fills from the same adapter objects. That
 * list is fixed at construction, so markers added later do not change an existing set.
 */
#include "vireton/repo/dededa/language_set.h"

#include <algorithm>

#include "vireton/repo/dededa/go.h"
#include "vireton/repo/dededa/node.h"
#include "vireton/repo/dededa/python.h"
#include "vireton/repo/dededa/rust.h"

namespace vireton::repo {

LanguageSet::LanguageSet(std::vector<SharedLanguageAdapter> adapters,
                         std::vector<SharedLanguageAdapter> detected)
    : adapters_(std::move(adapters)), detected_(std::move(detected)) {
  // Python and Go detected together give the name "python+go".
  for (const auto& a : detected_) {
    if (!name_.empty()) name_ += '+';
    name_ += a->name();
  }
}

std::vector<std::string> LanguageSet::extensions() const {
  // A list kept by hand: `handles` does not read it, so an extension added to an adapter has to be
  // added here as well.
  return {"py", "rs", "go", "js", "jsx", "ts", "tsx", "mjs", "cjs"};
}

bool LanguageSet::detect(const std::filesystem::path& root) const {
  // Asks all held adapters, not just the detected ones, so a set that fell back to Python still
  // answers false for a root without markers.
  return std::any_of(adapters_.begin(), adapters_.end(),
                     [&](const SharedLanguageAdapter& a) { return a->detect(root); });
}

const LanguageAdapter* LanguageSet::owner(const std::filesystem::path& path) const {
  for (const auto& a : adapters_) {
    // The set keeps ownership; the returned pointer must not outlive it.
    if (a->handles(path)) return a.get();
  }
  return nullptr;
}

std::vector<Symbol> LanguageSet::symbols(std::string_view text,
                                         const std::filesystem::path& path) const {
  const LanguageAdapter* a = owner(path);
  return a ? a->symbols(text, path) : std::vector<Symbol>{};
}

bool LanguageSet::syntax_ok(std::string_view text, const std::filesystem::path& path) const {
  const LanguageAdapter* a = owner(path);
  // A file that no adapter handles passes, as there is no rule to judge it by.
  return a ? a->syntax_ok(text, path) : true;
}

bool LanguageSet::handles(const std::filesystem::path& path) const {
  return owner(path) != nullptr;
}

std::vector<LadderTier> LanguageSet::ladder() const {
  struct Named {
    std::string language;
    LadderTier tier;
  };
  std::vector<Named> all;
  for (const auto& a : detected_) {
    std::string language = a->name();
    for (LadderTier& t : a->ladder()) all.push_back({language, std::move(t)});
  }
  // With Python and Go, both ladders start at tier 1 and "go" sorts before "python", so the result
  // is go build 1, ruff 2, go vet 3, mypy 4, go test 5, pytest 6. Cheap checks of each language
  // thus come before any language's tests.
  std::stable_sort(all.begin(), all.end(), [](const Named& x, const Named& y) {
    if (x.tier.tier != y.tier.tier) return x.tier.tier < y.tier.tier;
    return x.language < y.language;
  });
  std::vector<LadderTier> out;
  out.reserve(all.size());
  const bool several = detected_.size() > 1;
  for (size_t i = 0; i < all.size(); ++i) {
    LadderTier t = std::move(all[i].tier);
    t.tier = static_cast<std::uint8_t>(i + 1);
    if (several) t.label = all[i].language + ": " + t.label;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<SharedLanguageAdapter> all_language_adapters(const Host& host) {
  return {std::make_shared<PythonLanguage>(host), std::make_shared<RustLanguage>(),
          std::make_shared<GoLanguage>(), std::make_shared<NodeLanguage>()};
}

std::vector<SharedLanguageAdapter> detected_adapters(const std::filesystem::path& root,
                                                     const Host& host) {
  std::vector<SharedLanguageAdapter> out;
  for (auto& a : all_language_adapters(host)) {
    // Unlike `detect_languages` this has no fallback: a root without markers gives an empty list.
    if (a->detect(root)) out.push_back(std::move(a));
  }
  return out;
}

LanguageSet detect_languages(const std::filesystem::path& root, const Host& host) {
  std::vector<SharedLanguageAdapter> adapters = all_language_adapters(host);
  std::vector<SharedLanguageAdapter> detected;
  for (const auto& a : adapters) {
    if (a->detect(root)) detected.push_back(a);
  }
  // The front adapter is Python only because `all_language_adapters` lists it first; reordering
  // that list would change the fallback.
  if (detected.empty()) detected.push_back(adapters.front());
  return LanguageSet(std::move(adapters), std::move(detected));
}

SharedLanguageAdapter boxed_language_set(const std::filesystem::path& root, const Host& host) {
  return std::make_shared<LanguageSet>(detect_languages(root, host));
}

}  // namespace vireton::repo
