#pragma once
// Shared pieces of the verification tests: a language adapter with chosen
// tiers, stand-in verifier scripts, and environments for the
// verifiers' sandbox.

#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/base/process.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools::testing {

// Handles files by extension; a text holding "BROKEN" does not parse.
class FakeLanguage final : public repo::LanguageAdapter {
 public:
  FakeLanguage(std::vector<repo::LadderTier> tiers, std::vector<std::string> extensions)
      : tiers_(std::move(tiers)), extensions_(std::move(extensions)) {}

  std::string name() const override { return "fake"; }
  std::vector<std::string> extensions() const override { return extensions_; }
  bool detect(const std::filesystem::path&) const override { return true; }
  std::vector<repo::Symbol> symbols(std::string_view, const std::filesystem::path&) const override {
    return {};
  }
  bool syntax_ok(std::string_view text, const std::filesystem::path&) const override {
    return text.find("BROKEN") == std::string_view::npos;
  }
  std::vector<repo::LadderTier> ladder() const override { return tiers_; }
  bool handles(const std::filesystem::path& path) const override;

 private:
  std::vector<repo::LadderTier> tiers_;
  std::vector<std::string> extensions_;
};

// Writes an executable /bin/sh script with `body` and returns its path.
std::filesystem::path write_script(const vireton::testing::TempDir& dir, std::string_view rel,
                                   std::string_view body);

// A tier of the fake ladder running `program` with `args`.
repo::LadderTier fake_tier(std::uint8_t n, std::string label, std::string program,
                           std::vector<std::string> args = {});

// A verification context for `root` as the system builds one.
Vurori vurori_for(const std::filesystem::path& root, bool census_enabled = false);

// This test program's environment with `changes` set, for a verifier's
// sandbox to pick from.
process::Environment environment_with(const std::map<std::string, std::string>& changes);

// PATH with `folder` in front.
std::string path_with(const std::filesystem::path& folder);

// The labels of a report's tiers, in order.
std::vector<std::string> labels(const VerificationReport& report);

}  // namespace vireton::tools::testing
