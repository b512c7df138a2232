#pragma once
// JavaScript and TypeScript: a line lister for function and class
// declarations, no syntax check, and the tsc/eslint/npm test ladder with the
// project's locally installed tools.

#include <string>
#include <string_view>

#include "vireton/repo/dededa/language.h"

namespace vireton::repo {

class NodeLanguage final : public LanguageAdapter {
 public:
  std::string name() const override { return "node"; }
  std::vector<std::string> extensions() const override {
    return {"js", "jsx", "ts", "tsx", "mjs", "cjs"};
  }
  bool detect(const std::filesystem::path& root) const override;
  std::vector<Symbol> symbols(std::string_view text,
                              const std::filesystem::path& path) const override;
  bool syntax_ok(std::string_view, const std::filesystem::path&) const override {
    return true;
  }
  std::vector<LadderTier> ladder() const override;
  bool handles(const std::filesystem::path& path) const override;
};

// The project-local path of a Node tool, relative to the workspace root where
// the verifier runs it: node_modules/.bin/<tool> (no ".cmd" wrapper here).
// Whether it exists is the verifier's to find out.
std::string node_tool_path(std::string_view tool);

}  // namespace vireton::repo
