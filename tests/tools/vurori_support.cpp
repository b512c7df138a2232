#include "vurori_support.h"

#include <unistd.h>

#include <cstdlib>

#include "vireton/base/process.h"

namespace vireton::tools::testing {

namespace stdfs = std::filesystem;

bool FakeLanguage::handles(const stdfs::path& path) const {
  // `extension()` keeps its dot while `extensions_` holds bare names, so "a.rs" gives ".rs" and
  // matches "rs". A file without an extension matches nothing.
  const std::string ext = path.extension().string();
  for (const std::string& e : extensions_) {
    if (ext == "." + e) return true;
  }
  return false;
}

stdfs::path write_script(const vireton::testing::TempDir& dir, std::string_view rel,
                         std::string_view body) {
  const stdfs::path p = dir.write(rel, "#!/bin/sh\n" + std::string(body));
  // Replaces the whole mode with 0750. Without the execute bits the script could not be started by
  // its path.
  stdfs::permissions(p, stdfs::perms::owner_all | stdfs::perms::group_read |
                            stdfs::perms::group_exec);
  return p;
}

repo::LadderTier fake_tier(std::uint8_t n, std::string label, std::string program,
                           std::vector<std::string> args) {
  return repo::LadderTier(n, std::move(label), std::move(program), std::move(args));
}

Vurori vurori_for(const stdfs::path& root, bool census_enabled) {
  return make_vurori(root, verifier_sandbox_policy(), census_enabled);
}

process::Environment environment_with(const std::map<std::string, std::string>& changes) {
  process::Environment out;
  for (const auto& [name, value] : changes) out.emplace_back(name, value);
  // Inherited variables are added only when `changes` does not name them, so a changed value never
  // competes with the old one. A variable can be overridden this way but not removed.
  for (auto& [name, value] : process::current_environment()) {
    if (!changes.contains(name)) out.emplace_back(std::move(name), std::move(value));
  }
  return out;
}

std::string path_with(const stdfs::path& folder) {
  const char* path = std::getenv("PATH");
  return folder.string() + ":" + (path != nullptr ? path : "/usr/bin:/bin");
}

std::vector<std::string> labels(const VerificationReport& report) {
  std::vector<std::string> out;
  for (const VerdictTier& t : report.tiers) out.push_back(t.label);
  return out;
}

}  // namespace vireton::tools::testing
