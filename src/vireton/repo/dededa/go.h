#pragma once
// Go: a line lister for func and type declarations, no syntax check, and the
// go build/vet/test ladder.

#include <optional>
#include <string>
#include <string_view>

#include "vireton/repo/dededa/language.h"

namespace vireton::repo {

class GoLanguage final : public LanguageAdapter {
 public:
  std::string name() const override { return "go"; }
  std::vector<std::string> extensions() const override { return {"go"}; }
  bool detect(const std::filesystem::path& root) const override;
  std::vector<Symbol> symbols(std::string_view text,
                              const std::filesystem::path& path) const override;
  bool syntax_ok(std::string_view, const std::filesystem::path&) const override {
    return true;
  }
  std::vector<LadderTier> ladder() const override;
  bool handles(const std::filesystem::path& path) const override;
};

// The longest prefix of ASCII letters, digits and "_" (a leading digit is
// accepted); nothing when it is empty. Used by the Go and Node listers.
std::optional<std::string> scan_identifier(std::string_view text);

}  // namespace vireton::repo
