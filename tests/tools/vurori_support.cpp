#include "vurori_support.h"

#include <unistd.h>

#include <cstdlib>

#include "vireton/base/process.h"

namespace vireton::tools::testing {

namespace stdfs = std::filesystem;

bool FakeLanguage::handles(const stdfs::path& path) const {
  const std::string ext = path.extension().string();
  for (const std::string& e : extensions_) {
    if (ext == "." + e) return true;
  }
  return false;
}

stdfs::path write_script(const vireton::testing::TempDir& dir, std::string_view rel,
                         std::string_view body) {
  const stdfs::path p = dir.write(rel, "#!/bin/sh\n" + std::string(body));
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

ScopedEnv::ScopedEnv(std::string name, const std::optional<std::string>& value)
    : name_(std::move(name)) {
  if (const char* old = std::getenv(name_.c_str())) old_ = old;
  if (value) {
    ::setenv(name_.c_str(), value->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

ScopedEnv::~ScopedEnv() {
  if (old_) {
    ::setenv(name_.c_str(), old_->c_str(), 1);
  } else {
    ::unsetenv(name_.c_str());
  }
}

bool system_python_has(const std::string& module) {
  process::Command cmd;
  cmd.program = kSystemPython;
  cmd.args = {"-c", "import " + module};
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  cmd.timeout = std::chrono::seconds(60);
  try {
    return process::run(cmd).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

std::optional<stdfs::path> cargo_folder() {
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const stdfs::path folder(std::string(rest.substr(0, colon)));
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (folder.is_absolute() && ::access((folder / "cargo").c_str(), X_OK) == 0) return folder;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    const stdfs::path folder = stdfs::path(home) / ".cargo" / "bin";
    if (::access((folder / "cargo").c_str(), X_OK) == 0) return folder;
  }
  return std::nullopt;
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
