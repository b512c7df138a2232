/*
 * Finds cargo and asks the installed toolchains what they offer. Both probes, for clippy and for a
 * Python module, run a child process under a 60-second limit and look only at its exit code; an
 * exception from the run counts as a plain "no", so a caller sees one kind of absence. The clippy
 * probe takes the folder that the cargo search yields.
 */
#include "support/toolchains.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "support/build_paths.h"
#include "vireton/base/process.h"

namespace vireton::testing {

std::filesystem::path go_build_cache() {
  // The effective user id is part of the name, so two users sharing one build folder get separate
  // caches.
  return std::filesystem::path(build_dir()) / "tests" / ("go-cache-" + std::to_string(::geteuid()));
}

std::optional<std::filesystem::path> cargo_folder() {
  const auto has_cargo = [](const std::filesystem::path& folder) {
    return ::access((folder / "cargo").c_str(), X_OK) == 0;
  };
  if (const char* path = std::getenv("PATH")) {
    std::string_view rest = path;
    while (!rest.empty()) {
      const std::size_t colon = rest.find(':');
      const std::filesystem::path folder(std::string(rest.substr(0, colon)));
      // For "/a:/b" the first round tests "/a" and leaves "/b"; with no colon left, the whole rest
      // was the entry and the loop ends.
      rest = colon == std::string_view::npos ? std::string_view() : rest.substr(colon + 1);
      if (folder.is_absolute() && has_cargo(folder)) return folder;
    }
  }
  if (const char* home = std::getenv("HOME")) {
    const std::filesystem::path folder = std::filesystem::path(home) / ".cargo" / "bin";
    if (has_cargo(folder)) return folder;
  }
  return std::nullopt;
}

bool cargo_has_clippy(const std::filesystem::path& folder) {
  process::Command cmd;
  cmd.program = (folder / "cargo").string();
  cmd.args = {"clippy", "--version"};
  // rustup's cargo needs HOME (or RUSTUP_HOME) to find its toolchain.
  cmd.env = process::current_environment();
  for (auto& [name, value] : cmd.env) {
    // cargo runs `cargo clippy` as a separate cargo-clippy program, so its own folder comes first.
    // Only an existing PATH entry is rewritten; none is added.
    if (name == "PATH") value = folder.string() + ":/usr/bin:/bin";
  }
  cmd.timeout = std::chrono::seconds(60);
  try {
    return process::run(cmd).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

int rustc_error_count(std::string_view text, int errors) {
  return errors + (text.find("error: aborting due to") != std::string_view::npos ? 1 : 0);
}

bool system_python_has(const std::string& module) {
  process::Command cmd;
  cmd.program = kSystemPython;
  // find_spec gives None for a missing top-level module, so sys.exit gets True and exits with 1; a
  // found one exits with 0. The name travels as an argument and needs no quoting.
  cmd.args = {"-c",
              "import importlib.util, sys\n"
              "sys.exit(importlib.util.find_spec(sys.argv[1]) is None)",
              module};
  cmd.env = {{"PATH", "/usr/bin:/bin"}};
  cmd.timeout = std::chrono::seconds(60);
  try {
    return process::run(cmd).exit_code == 0;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace vireton::testing
