#pragma once
// A workspace with a real verification ladder and an executor driven by
// the scripted engine, for runs of the whole step loop.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/executor_fixture.h"
#include "support/temp_dir.h"
#include "vireton/agent/zorid.h"
#include "vireton/engine/mock.h"
#include "vireton/repo/dededa/language.h"

namespace vireton::agent::testing {

// Python files, every text parses unless it holds "BROKEN"; the ladder is
// what the test gives.
class LadderLanguage final : public repo::LanguageAdapter {
 public:
  explicit LadderLanguage(std::vector<repo::LadderTier> tiers) : tiers_(std::move(tiers)) {}
  std::string name() const override { return "ladder"; }
  std::vector<std::string> extensions() const override { return {"py"}; }
  bool detect(const std::filesystem::path&) const override { return true; }
  std::vector<repo::Symbol> symbols(std::string_view, const std::filesystem::path&) const override {
    return {};
  }
  bool syntax_ok(std::string_view text, const std::filesystem::path&) const override {
    return text.find("BROKEN") == std::string_view::npos;
  }
  std::vector<repo::LadderTier> ladder() const override { return tiers_; }
  bool handles(const std::filesystem::path& path) const override {
    return path.extension() == ".py";
  }

 private:
  std::vector<repo::LadderTier> tiers_;
};

// A shell tier: `script` run by /bin/sh in the workspace.
inline repo::LadderTier sh_tier(std::uint8_t n, std::string label, std::string script) {
  return repo::LadderTier(n, std::move(label), "/bin/sh", {"-c", std::move(script)});
}

// Debian's pytest over the workspace, as the Python ladder runs it.
inline repo::LadderTier pytest_tier(std::uint8_t n) {
  repo::LadderTier tier(n, "pytest", "/usr/bin/python3", {"-m", "pytest", "-q"});
  tier.python_isolated = false;
  tier.required = true;
  return tier;
}

inline engine::Response tool_reply(std::vector<engine::Content::ToolUse> uses) {
  engine::Response r;
  for (auto& use : uses) r.content.emplace_back(std::move(use));
  r.stop_reason = engine::StopReason::tool_use();
  return r;
}
inline engine::Response text_reply(std::string text) {
  return engine::Response::from_text(std::move(text));
}
engine::Response verdict_reply(nlohmann::json input);
engine::Content::ToolUse write_call(std::string id, std::string path, std::string content);
engine::Content::ToolUse read_call(std::string id, std::string path);

// An executor over `root` whose engine answers `script` in order.
inline Zorid scripted_executor(const std::filesystem::path& root,
                               std::vector<engine::Response> script,
                               std::vector<repo::LadderTier> tiers, HaltingLimits limits = {}) {
  ExecutorParts parts = parts_for(root, limits);
  parts.engine = std::make_shared<engine::MockEngine>("mock", std::move(script), true);
  parts.symbols = repo::SymbolIndex(root, std::make_shared<LadderLanguage>(std::move(tiers)));
  parts.vurori.baseline_enabled = true;
  Zorid z = executor_new(std::move(parts));
  z.settings.memory = true;
  return z;
}

inline RunInputs inputs_for(const Zorid& z, bool require_action) {
  return RunInputs{z.settings.max_steps, z.settings.target_steps, z.settings.stuck_after, false,
                   require_action};
}

// The journal's events as JSON values, in order.
std::vector<nlohmann::json> journal_events(const mission::Mission& m);

}  // namespace vireton::agent::testing
