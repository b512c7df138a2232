/*
 * Describes a workspace by looking for known names in its root folder: instruction files,
 * lockfiles and project markers. The probe first collects the names that are present, then hashes
 * them through one Fingerprinter that writes into the same record, and last derives setup and
 * verification recipes from the names. It runs no command; the recipes are text. Two records can
 * be compared to tell whether the environment changed, and a record can be exported to a new file.
 */
#include "vireton/mission/environment.h"

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"

// The build names the processor it targets (see src/CMakeLists.txt), so a
// record kept by a build for another machine never matches a fresh one.
#ifndef VIRETON_ARCHITECTURE
#error "VIRETON_ARCHITECTURE must name the target processor"
#endif
#if !defined(__linux__)
#error "environment discovery names the operating system only for Linux"
#endif

namespace vireton::mission {
namespace {

using records::EnvironmentRecord;
namespace stdfs = std::filesystem;

// Names in this table are treated more gently than the rest: an unusable link or a special file in
// their place costs a note, not the whole probe.
constexpr std::array<std::string_view, 3> kInstructionFiles{"AGENTS.md", "CLAUDE.md",
                                                            "CONTRIBUTING.md"};
// Table order becomes the order of the lists in the record, and same_environment compares those
// lists in order, so reordering a table can make an unchanged workspace look changed.
constexpr std::array<std::string_view, 7> kLockfiles{
    "Cargo.lock", "package-lock.json", "pnpm-lock.yaml", "yarn.lock",
    "poetry.lock", "requirements.txt", "go.sum"};
// "requirements.txt" is also a lockfile, so it appears in both lists of the record. ".git" is
// listed but not hashed.
constexpr std::array<std::string_view, 6> kMarkers{"Cargo.toml", "package.json", "pyproject.toml",
                                                   "requirements.txt", "go.mod", ".git"};

// Files are hashed in pieces of this size, so memory use does not grow with the file.
constexpr std::size_t kReadPiece = 65536;

template <std::size_t N>
bool in_table(const std::array<std::string_view, N>& table, std::string_view name) {
  return std::find(table.begin(), table.end(), name) != table.end();
}

bool listed(const std::vector<std::string>& list, std::string_view name) {
  return std::find(list.begin(), list.end(), name) != list.end();
}

// realpath(3) so that the errno survives into the error.
stdfs::path resolve(const stdfs::path& path, std::string what) {
  // With a null buffer realpath allocates the result with malloc, so it must be released with
  // free.
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) throw os_error(errno, std::move(what));
  return stdfs::path(resolved.get());
}

// An entry counts as present when it resolves to anything at all; a
// dangling link or an entry that cannot be queried does not.
bool present(const stdfs::path& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0;
}

// `path` lies strictly beneath `root`; both canonical.
bool beneath(const stdfs::path& root, const stdfs::path& path) {
  // Compares whole components, not text: "/w/app" contains "/w/app/x" but not "/w/apple". The
  // final test rejects the root itself, where both run out together.
  auto p = path.begin();
  for (const stdfs::path& part : root) {
    if (p == path.end() || *p != part) return false;
    ++p;
  }
  return p != path.end();
}

// Returned, not thrown, so that each caller's own `throw` shows where control ends.
Error not_regular(const std::string& shown) {
  return Error::format("fingerprint input is not a regular file: {}", shown);
}

std::string reading(const std::string& shown) { return fmt::format("reading {}", shown); }

// Hashes one root entry per call into the record it was given. A call ends in one of three ways: a
// hash under the entry's name, a note that it was skipped, or an exception.
class Fingerprinter {
 public:
  Fingerprinter(const stdfs::path& root, EnvironmentRecord& record,
                std::vector<std::string>& notes)
      : root_(root), record_(record), notes_(notes) {}

  void fingerprint(std::string_view name) {
    const stdfs::path joined = root_ / name;
    const std::string shown = joined.string();
    const bool instruction = in_table(kInstructionFiles, name);

    struct stat entry {};
    // lstat sees the link itself, which stat would hide. An entry that vanished since it was
    // listed fails here.
    if (::lstat(joined.c_str(), &entry) != 0) throw os_error(errno, reading(shown));
    stdfs::path source = joined;
    if (S_ISLNK(entry.st_mode)) {
      // Repositories often make one instruction file a link to another;
      // failing on that would fail every run there.
      if (!instruction) throw not_regular(shown);
      std::optional<stdfs::path> target = regular_target_inside(joined);
      if (!target) {
        notes_.push_back(fmt::format(
            "instruction file {} is a symbolic link that does not lead to a regular file "
            "inside the workspace; it was not fingerprinted",
            name));
        return;
      }
      // Only the path to read changes; the hash is still stored under the link's own name.
      source = *target;
    } else if (S_ISDIR(entry.st_mode)) {
      // A folder is refused for instruction names too, unlike the other special entries in the
      // next branch.
      throw not_regular(shown);
    } else if (!S_ISREG(entry.st_mode)) {
      if (!instruction) throw not_regular(shown);
      notes_.push_back(fmt::format(
          "instruction file {} is not a regular file; it was not fingerprinted", name));
      return;
    }

    // The entry may have been swapped since the lstat: a link is refused by
    // O_NOFOLLOW, and O_NONBLOCK keeps a FIFO from waiting for a writer
    // until fstat refuses it.
    UniqueFd fd(::open(source.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd) {
      if (errno == ELOOP) throw not_regular(shown);
      throw os_error(errno, reading(shown));
    }
    struct stat before {};
    if (::fstat(fd.get(), &before) != 0) throw os_error(errno, reading(shown));
    if (!S_ISREG(before.st_mode)) throw not_regular(shown);
    // Measured on the open descriptor, so it is the size of the file that will be read. Only
    // lockfiles may be skipped for size; any other name over the limit ends the probe.
    if (static_cast<std::uint64_t>(before.st_size) > kMaxFingerprintBytes) {
      // A vendored or generated lockfile can be huge; the run should not
      // stop over a fingerprint.
      if (in_table(kLockfiles, name)) {
        notes_.push_back(fmt::format(
            "lockfile {} exceeds the {} byte limit; it is listed without a fingerprint", name,
            kMaxFingerprintBytes));
        return;
      }
      throw Error::format("fingerprint input exceeds the {} byte limit: {}",
                          kMaxFingerprintBytes, shown);
    }
    // O_NONBLOCK was needed only until the descriptor proved to be a regular file; the reads below
    // use ordinary blocking mode.
    set_nonblocking(fd.get(), false);

    Sha256 digest;
    std::string piece(kReadPiece, '\0');
    std::uint64_t total = 0;
    for (;;) {
      const ssize_t got = read_retry(fd.get(), piece.data(), piece.size());
      if (got < 0) throw os_error(errno, reading(shown));
      if (got == 0) break;
      total += static_cast<std::uint64_t>(got);
      // The size check above saw only the size at that moment. Counting the bytes actually read
      // stops a file that keeps growing, before the piece that crosses the limit is hashed.
      if (total > kMaxFingerprintBytes) {
        throw Error::format("fingerprint input grew beyond its {} byte limit: {}",
                            kMaxFingerprintBytes, shown);
      }
      digest.update(std::string_view(piece.data(), static_cast<std::size_t>(got)));
    }

    struct stat after {};
    // Looked up by path, not by descriptor, so a file moved into its place is compared as well as
    // one edited where it stands. A change in size or in modification time, down to the
    // nanosecond, rejects the hash.
    if (::lstat(source.c_str(), &after) != 0) throw os_error(errno, reading(shown));
    if (after.st_size != before.st_size || after.st_mtim.tv_sec != before.st_mtim.tv_sec ||
        after.st_mtim.tv_nsec != before.st_mtim.tv_nsec) {
      throw Error::format("fingerprint input changed while it was read: {}", shown);
    }
    // Stored only after the change check, so the record does not receive the hash of a file seen
    // changing.
    record_.source_hashes[std::string(name)] = digest.finish_text();
  }

 private:
  // The canonical path a link leads to when that is a regular file inside
  // the workspace; nothing for a dangling link, one leading out, or one
  // leading to a folder or a special file.
  std::optional<stdfs::path> regular_target_inside(const stdfs::path& link) const {
    std::unique_ptr<char, decltype(&::free)> resolved(::realpath(link.c_str(), nullptr), &::free);
    if (!resolved) return std::nullopt;
    stdfs::path target(resolved.get());
    // realpath has followed the whole chain of links, so only the final target counts. The
    // comparison works because `root_` is canonical as well.
    if (!beneath(root_, target)) return std::nullopt;
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return target;
  }

  // These are references: the root, the record and the notes must outlive the Fingerprinter.
  const stdfs::path& root_;
  EnvironmentRecord& record_;
  std::vector<std::string>& notes_;
};

// Works from the name lists alone, so they must be filled first. Each kind of project adds its own
// pair: Cargo.toml together with go.mod gives two, Cargo first.
void add_recipes(EnvironmentRecord& r) {
  auto marker = [&](std::string_view name) { return listed(r.workspace_markers, name); };
  auto lockfile = [&](std::string_view name) { return listed(r.lockfiles, name); };
  // Adds to both lists at once, so a setup entry and its verification entry share an index.
  auto add = [&](std::string setup, std::string verification) {
    r.setup_recipe.push_back(std::move(setup));
    r.verification_recipe.push_back(std::move(verification));
  };

  if (marker("Cargo.toml")) {
    if (lockfile("Cargo.lock")) {
      add("cargo fetch --locked (network; writes Cargo cache)", "cargo test --locked");
    } else {
      add("cargo fetch (network; writes Cargo cache; no lockfile was found)", "cargo test");
    }
  }
  if (marker("package.json")) {
    std::string setup;
    // The first match wins: with both package-lock.json and yarn.lock present the recipe is the
    // npm one.
    if (lockfile("package-lock.json")) {
      setup = "npm ci (network; writes node_modules and npm cache)";
    } else if (lockfile("pnpm-lock.yaml")) {
      setup = "pnpm install --frozen-lockfile (network; writes dependency store)";
    } else if (lockfile("yarn.lock")) {
      setup = "yarn install --frozen-lockfile (network; writes node_modules/cache)";
    } else {
      setup = "package manager install (network; lockfile missing, result is not reproducible)";
    }
    add(std::move(setup), "npm test (confirm project script before execution)");
  }
  // One pair even when both files are present.
  if (marker("pyproject.toml") || marker("requirements.txt")) {
    add("create an isolated Python environment and install the declared lock/requirements "
        "(network and cache writes)",
        "pytest (when the project declares it)");
  }
  if (marker("go.mod")) add("go mod download (network; writes module cache)", "go test ./...");
  // Reached when no manifest matched, for example with only ".git" present, so the recipes are not
  // left empty.
  if (r.setup_recipe.empty()) {
    add("no supported package manifest discovered; inspect project instructions before setup",
        "no default verifier inferred; inspect project instructions before verification");
  }
}

}  // namespace

EnvironmentRecord probe_environment(const stdfs::path& root) {
  // The canonical form is required, because link targets are compared with it component by
  // component.
  const stdfs::path canonical =
      resolve(root, fmt::format("cannot fingerprint workspace {}", root.string()));
  struct stat st {};
  // realpath also succeeds for a plain file, so the folder test is separate.
  if (::stat(canonical.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Error::format("workspace is not a directory: {}", canonical.string());
  }

  EnvironmentRecord r;
  r.adapter = "host";
  r.isolation = "none";
  r.os = "linux";
  r.architecture = VIRETON_ARCHITECTURE;
  // A fixed text, so it adds no difference between two probes of the same build.
  r.runtime_versions.emplace("host_runtime_probe", "not run during untrusted workspace discovery");
  for (std::string_view name : kInstructionFiles) {
    if (present(canonical / name)) r.instruction_files.emplace_back(name);
  }
  for (std::string_view name : kLockfiles) {
    if (present(canonical / name)) r.lockfiles.emplace_back(name);
  }
  for (std::string_view name : kMarkers) {
    if (present(canonical / name)) r.workspace_markers.emplace_back(name);
  }

  // Built whole before the first read. A name in two tables
  // ("requirements.txt") is read once: it ends as one entry either way.
  std::vector<std::string> inputs;
  for (const auto* list : {&r.instruction_files, &r.lockfiles, &r.workspace_markers}) {
    for (const std::string& name : *list) {
      // ".git" is normally a folder, which the Fingerprinter would refuse with an error.
      if (name != ".git" && !listed(inputs, name)) inputs.push_back(name);
    }
  }
  // Kept apart from the record because discovery_notes is assigned whole further down, which would
  // erase notes added while hashing.
  std::vector<std::string> skipped;
  Fingerprinter fingerprinter(canonical, r, skipped);
  // The first name that throws ends the probe, so the caller gets a full record or none.
  for (const std::string& name : inputs) fingerprinter.fingerprint(name);

  add_recipes(r);

  r.discovery_notes = {
      "adapter=host: commands run directly on the current machine",
      "isolation=none: discovery does not claim a container, VM, or sandbox",
      "recipes are descriptive and require a separate approved execution capability",
  };
  if (!listed(r.workspace_markers, ".git")) {
    r.discovery_notes.emplace_back("Git metadata was not found at the workspace root");
  }
  r.discovery_notes.insert(r.discovery_notes.end(), skipped.begin(), skipped.end());
  return r;
}

// Recipes and discovery notes are left out, so rewording them does not make a recorded environment
// look changed. A lockfile that outgrows the limit loses its hash and therefore counts as a
// change; while it has none, it is compared by name alone.
bool same_environment(const EnvironmentRecord& fresh, const EnvironmentRecord& recorded) {
  return fresh.adapter == recorded.adapter && fresh.isolation == recorded.isolation &&
         fresh.os == recorded.os && fresh.architecture == recorded.architecture &&
         fresh.runtime_versions == recorded.runtime_versions &&
         fresh.source_hashes == recorded.source_hashes &&
         fresh.instruction_files == recorded.instruction_files &&
         fresh.lockfiles == recorded.lockfiles &&
         fresh.workspace_markers == recorded.workspace_markers;
}

// Runs the full probe again, reading each input; an error from it reaches the caller and is not
// reported as a change.
bool environment_unchanged(const stdfs::path& root, const EnvironmentRecord& recorded) {
  return same_environment(probe_environment(root), recorded);
}

// Splits the target into a parent folder, which must exist, and a final name, and creates the file
// under the resolved parent.
void export_environment(const EnvironmentRecord& record, const stdfs::path& target) {
  // Only an early, clear message: the create-new open below is what
  // guarantees that nothing is replaced.
  if (present(target)) {
    throw Error::format("refusing to overwrite environment export {}", target.string());
  }

  // Trailing separators and "." name nothing, so "out.json/" is "out.json".
  std::vector<stdfs::path> parts(target.begin(), target.end());
  while (!parts.empty() && (parts.back().empty() || parts.back() == ".")) parts.pop_back();
  // "." and an empty path leave no parts, and "/" leaves only the root; neither names a file.
  if (parts.empty() || (parts.size() == 1 && parts.back().has_root_directory())) {
    throw Error("environment export has no parent directory");
  }
  const stdfs::path name = parts.back();
  parts.pop_back();
  stdfs::path parent;
  for (const stdfs::path& part : parts) parent /= part;
  // A bare "out.json" has no parent part and goes to the current folder.
  if (parent.empty()) parent = ".";

  struct stat st {};
  if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    throw Error::format("environment export parent does not exist: {}", parent.string());
  }
  const stdfs::path folder = resolve(parent, fmt::format("resolving {}", parent.string()));
  // ".." as the last part would name a folder, not a file to create.
  if (name == "..") throw Error("environment export needs a file name");
  const stdfs::path file = folder / name;

  // The text is built completely before the file is created, so a failure while serializing leaves
  // no file behind.
  std::string text;
  json::Writer writer(text, json::Style::pretty);
  records::serialize_environment_record_pretty(record, writer);
  text.push_back('\n');
  fs::write_new_file(file, text, fmt::format("creating environment export {}", file.string()));
}

}  // namespace vireton::mission
