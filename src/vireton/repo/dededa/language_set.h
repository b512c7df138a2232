#pragma once
// The languages of one workspace as one adapter: symbols, syntax checks and
// `handles` come from all four adapters; the ladder only from the languages
// whose project markers the root holds (Python when none).

#include <memory>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/repo/host.h"

namespace vireton::repo {

class LanguageSet final : public LanguageAdapter {
 public:
  LanguageSet(std::vector<SharedLanguageAdapter> adapters,
              std::vector<SharedLanguageAdapter> detected);

  std::string name() const override { return name_; }
  std::vector<std::string> extensions() const override;
  bool detect(const std::filesystem::path& root) const override;
  std::vector<Symbol> symbols(std::string_view text,
                              const std::filesystem::path& path) const override;
  bool syntax_ok(std::string_view text, const std::filesystem::path& path) const override;
  // The detected languages' tiers sorted by tier number, then language name,
  // renumbered from 1; with several languages each label becomes
  // "<language>: <label>".
  std::vector<LadderTier> ladder() const override;
  bool handles(const std::filesystem::path& path) const override;

  const std::vector<SharedLanguageAdapter>& adapters() const { return adapters_; }
  const std::vector<SharedLanguageAdapter>& detected() const { return detected_; }

 private:
  const LanguageAdapter* owner(const std::filesystem::path& path) const;

  std::vector<SharedLanguageAdapter> adapters_;
  std::vector<SharedLanguageAdapter> detected_;
  std::string name_;
};

// Python, Rust, Go and Node, in that order; Python's ladder finds its
// interpreter through the host.
std::vector<SharedLanguageAdapter> all_language_adapters(const Host& host = {});
// The four adapters whose `detect` is true for the root, in the same order.
std::vector<SharedLanguageAdapter> detected_adapters(const std::filesystem::path& root,
                                                     const Host& host = {});
LanguageSet detect_languages(const std::filesystem::path& root, const Host& host = {});
SharedLanguageAdapter boxed_language_set(const std::filesystem::path& root, const Host& host = {});

}  // namespace vireton::repo
