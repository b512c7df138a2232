/*
 * Picks an installation folder, checks it, runs its server under Node.js and turns the child's
 * exit status into a plain return or a thrown Error. run_field_command gathers the executable's
 * path and the environment into a FieldHost, and run_field_launcher does the rest from that alone.
 * The folder comes from the option, else the environment variable, else a walk upwards from the
 * executable. A folder named by the user must pass the content check or the launch fails, while
 * one found by the walk must also pass the owner and mode test.
 */
#include "vireton/serve/field.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "vireton/app/cli.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"

namespace vireton::serve {

namespace {

namespace stdfs = std::filesystem;

constexpr std::size_t kMaxManifestBytes = std::size_t{4} << 20;
// Counts the executable's own path too. Each entry yields two candidates, so the walk gives at
// most 16, and the share folder may make a 17th.
constexpr std::size_t kMaxChainEntries = 8;
constexpr const char* kNotFound =
    "Vireton Ruzod is not installed beside this binary; extract the vireton-field release and "
    "run `vireton field --dir <path>`, or set VIRETON_FIELD_DIR";

// The path as the system reports it; an error with the system's reason
// otherwise.
stdfs::path canonical_or_throw(const stdfs::path& path, const std::string& what) {
  std::error_code ec;
  stdfs::path canonical = stdfs::canonical(path, ec);
  if (ec) throw Error(ec.message()).context(what);
  return canonical;
}

// "exit code: 3"; a code with its highest bit set in hexadecimal, as such
// codes are status words rather than counts; a signal by its number.
std::string exit_status_text(const process::ExitStatus& status) {
  if (status.exit_code) {
    // The cast to unsigned makes the top bit testable on a negative code: -1073741819 becomes
    // 0xc0000005 and is printed in that form, while 3 stays "exit code: 3".
    const auto code = static_cast<std::uint32_t>(*status.exit_code);
    if ((code & 0x8000'0000U) != 0) return fmt::format("exit code: {:#x}", code);
    return fmt::format("exit code: {}", *status.exit_code);
  }
  if (status.signal) return fmt::format("signal: {}", *status.signal);
  return "an unknown status";
}

// Judges one path by its mode bits and owner. stat follows symbolic links, so the target is what
// counts. Mode 0775 gives a reason because of its group write bit; 0755 goes on to the owner test,
// where this process's effective user and root both pass.
std::optional<std::string> unsafe_reason(const stdfs::path& path, const char* what) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;  // the check names missing files
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0) {
    return fmt::format("{} {} is writable by group or others", what, path.string());
  }
  if (st.st_uid != ::geteuid() && st.st_uid != 0) {
    return fmt::format("{} {} is owned by another user (uid {})", what, path.string(), st.st_uid);
  }
  return std::nullopt;
}

Error executable_unknown(const FieldHost& host) {
  return Error(host.executable_error.empty() ? "the running program's path is unknown"
                                             : host.executable_error)
      .context("cannot locate the vireton executable");
}

}  // namespace

// Checks run from the manifest to the entry point, so the first thing wrong is the one named.
// Links are resolved last, and callers get the canonical path rather than the one they passed in.
stdfs::path check_field_installation(const stdfs::path& folder) {
  const stdfs::path manifest = folder / "package.json";
  std::string text;
  try {
    // Any failure to read ends up under "missing", with the cause kept beneath that context.
    text = fs::read_whole_file(manifest, kMaxManifestBytes);
  } catch (...) {
    throw current_error().context(fmt::format("missing {}", manifest.string()));
  }
  json::Value document;
  try {
    document = json::parse(text);
  } catch (...) {
    throw current_error().context(fmt::format("invalid {}", manifest.string()));
  }
  // A manifest that is valid JSON but not an object, such as a list, leaves this null and is
  // refused as the wrong package.
  const json::Value* name = document.is_object() ? document.find("name") : nullptr;
  if (name == nullptr || !name->is_string() || name->as_string() != "vireton-field") {
    throw Error::format("{} is not the vireton-field package", manifest.string());
  }
  const stdfs::path entry = folder / "server" / "src" / "index.js";
  std::error_code ec;
  if (!stdfs::exists(entry, ec)) {
    throw Error::format("missing Ruzod server entry point: {}", entry.string());
  }
  return canonical_or_throw(folder,
                            fmt::format("cannot resolve Ruzod installation: {}", folder.string()));
}

// For /opt/vireton/bin/vireton the list starts with that path and its `field` child, then
// /opt/vireton/bin and /opt/vireton/bin/field, and so on up to / and /field;
// /opt/vireton/share/vireton/field comes last. Nothing is looked up on disk here, so many entries
// will not exist.
std::vector<stdfs::path> field_candidates(const stdfs::path& executable) {
  std::vector<stdfs::path> candidates;
  stdfs::path entry = executable;
  for (std::size_t taken = 0; taken < kMaxChainEntries && !entry.empty(); ++taken) {
    candidates.push_back(entry);
    candidates.push_back(entry / "field");
    const stdfs::path parent = entry.parent_path();
    // The parent of "/" is "/" itself; without this the root would be added again until the cap is
    // reached. A relative path ends through the empty() test instead.
    if (parent == entry) break;  // the top of the file system
    entry = parent;
  }
  const stdfs::path folder = executable.parent_path();
  // An executable directly in "/" has no folder above its own, so it gets no share entry.
  if (folder.has_parent_path() && folder.parent_path() != folder) {
    candidates.push_back(folder.parent_path() / "share" / "vireton" / "field");
  }
  return candidates;
}

std::optional<std::string> unsafe_installation_reason(const stdfs::path& root) {
  if (auto reason = unsafe_reason(root, "folder")) return reason;
  return unsafe_reason(root / "server" / "src" / "index.js", "server entry point");
}

void run_field_launcher(const std::optional<stdfs::path>& dir, const FieldHost& host) {
  stdfs::path root;
  const std::optional<std::string> env_dir = host.env ? host.env("VIRETON_FIELD_DIR") : std::nullopt;
  // A bad --dir throws here and does not fall through to the variable or the search, so a mistyped
  // path cannot silently start another installation.
  if (dir) {
    try {
      root = check_field_installation(*dir);
    } catch (...) {
      throw current_error().context(fmt::format(
          "--dir does not point to a Vireton Ruzod installation: {}", dir->string()));
    }
  } else if (env_dir && !env_dir->empty()) {
    try {
      root = check_field_installation(*env_dir);
    } catch (...) {
      throw current_error().context(fmt::format(
          "VIRETON_FIELD_DIR does not point to a Vireton Ruzod installation: {}", *env_dir));
    }
  } else {
    if (host.executable.empty()) {
      throw executable_unknown(host);
    }
    // Installations that anyone else could change are passed over: running
    // them would run that person's code as this user.
    std::vector<std::string> unsafe;
    for (const stdfs::path& candidate : field_candidates(host.executable)) {
      stdfs::path found;
      try {
        // A failed check is the normal case during the walk and just moves on to the next
        // candidate.
        found = check_field_installation(candidate);
      } catch (const Error&) {
        continue;
      }
      // Tests the canonical path, the same one that is run later. The reason is kept so that a
      // search ending with nothing can say what it passed over.
      if (auto reason = unsafe_installation_reason(found)) {
        unsafe.push_back(std::move(*reason));
        continue;
      }
      root = std::move(found);
      break;
    }
    if (root.empty()) {
      if (unsafe.empty()) throw Error(kNotFound);
      std::string why = "skipped installations that others could change: ";
      for (std::size_t i = 0; i < unsafe.size(); ++i) {
        if (i != 0) why += "; ";
        why += unsafe[i];
      }
      throw Error(why).context(kNotFound);
    }
  }

  std::error_code ec;
  // This one package folder stands for a finished `npm ci`. With the error code form, a path that
  // cannot be examined counts as not installed.
  if (!stdfs::is_directory(root / "node_modules" / "yaml", ec)) {
    throw Error::format(
        "Ruzod dependencies are not installed in {}; run `npm ci --omit=dev` there first",
        root.string());
  }
  const std::optional<std::string> node_bin = host.env ? host.env("VIRETON_NODE_BIN") : std::nullopt;
  // The search has already tested this, but a folder given by option or variable gets here without
  // it.
  if (host.executable.empty()) {
    throw executable_unknown(host);
  }
  // The child runs in another folder, so it needs an absolute path to the executable.
  const stdfs::path executable =
      canonical_or_throw(host.executable, "cannot resolve the vireton executable");

  std::fputs(fmt::format("Launching Vireton Ruzod from {}\n", root.string()).c_str(), stderr);
  // Flushed before the child starts, so that this line comes ahead of the server's own output.
  std::fflush(stderr);

  process::Command command;
  command.program = node_bin.value_or("node");
  // The script path is relative and resolves against the working directory set next to the
  // installation root.
  command.args = {"--disable-warning=ExperimentalWarning", "server/src/index.js"};
  command.cwd = root;
  // An inherited FIELD_VIRETON_BIN is left out so that the child sees just the value added below.
  for (const auto& pair : host.environment) {
    if (pair.first != "FIELD_VIRETON_BIN") command.env.push_back(pair);
  }
  command.env.emplace_back("FIELD_VIRETON_BIN", executable.string());
  process::ExitStatus status;
  try {
    status = process::run_attached(command);
  } catch (...) {
    throw current_error().context("failed to start Node.js; install Node 20+ or set VIRETON_NODE_BIN");
  }
  if (status.exit_code && *status.exit_code == 0) return;
  throw Error::format("Vireton Ruzod exited with {}", exit_status_text(status));
}

int run_field_command(const app::FrontEndContext& context) {
  const auto* command = std::get_if<app::FieldCommand>(&context.cli.command);
  FieldHost host;
  host.env = context.env;
  std::error_code ec;
  // On failure the path stays empty and the reason is stored; run_field_launcher raises it when it
  // needs the path.
  host.executable = stdfs::read_symlink("/proc/self/exe", ec);
  if (ec) host.executable_error = ec.message();
  host.environment = process::current_environment();
  run_field_launcher(command != nullptr ? command->dir : std::nullopt, host);
  return 0;
}

}  // namespace vireton::serve
