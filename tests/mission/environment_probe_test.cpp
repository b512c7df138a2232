// Environment discovery on fixture trees: which names are found, what is
// fingerprinted, the recipes and notes, and the failures.

#include <sys/utsname.h>
#include <unistd.h>

#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment_tree.h"
#include "vireton/mission/environment.h"

namespace vireton::mission {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the environment trees

// Runs workspace discovery on small folder trees and compares the whole resulting record, or the
// exact text of the failure, with what a table row expects. A row gives the tree and the parts of
// the record that vary with it; expected_record adds the constant parts and expect_same compares
// the two. Both tables run discovery through probe_with_deadline, so a FIFO that blocks a read
// ends in a failed test after 20 seconds. The recipes and notes are compared as full strings, so
// rewording one in discovery needs the same change here. The other tests cover the platform fields
// and the different ways to name the same root.
const std::string kNoLockNpm =
    "package manager install (network; lockfile missing, result is not reproducible)";
// Expected with or without a lockfile, unlike the cargo verifier, which gains --locked when
// Cargo.lock is present.
const std::string kNpmTest = "npm test (confirm project script before execution)";
// One text serves requirements.txt and pyproject.toml alike; a poetry.lock beside the manifest
// does not change it.
const std::string kPython =
    "create an isolated Python environment and install the declared lock/requirements "
    "(network and cache writes)";
const std::string kPytest = "pytest (when the project declares it)";
// Fills the setup list when no manifest is found, so that list is not empty even for an empty
// folder. In the table it goes together with kNoVerifier.
const std::string kNoSetup =
    "no supported package manifest discovered; inspect project instructions before setup";
const std::string kNoVerifier =
    "no default verifier inferred; inspect project instructions before verification";
// Expected in the rows whose tree has no .git at its root. A .git folder and a .git file both
// suppress it.
const std::string kNoGit = "Git metadata was not found at the workspace root";

// Asks the running kernel for the machine name, the same value discovery has to report. The struct
// starts zeroed, so if uname fails the expectation is recorded and the result is an empty string,
// not garbage.
std::string probe_machine() {
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
  return u.machine;
}

// Rows fill this by position, and neighbouring members share a type. Reordering members, or
// swapping two brace groups in a row, still compiles and shows up only as a failing comparison.
struct Expect {
  std::vector<std::string> instruction_files;
  std::vector<std::string> lockfiles;
  std::vector<std::string> markers;
  // Keyed by the name at the workspace root. A file that is listed but not fingerprinted has no
  // key here, and a name that stands in two lists has a single key.
  std::map<std::string, std::string> hashes;
  std::vector<std::string> setup;
  std::vector<std::string> verification;
  // Notes after the three that every record carries.
  std::vector<std::string> notes;
};

// Builds a full record from a row, so that a row need not repeat the members that are the same for
// any workspace. The evidence hash is left unset, as discovery leaves it.
EnvironmentRecord expected_record(const Expect& e) {
  EnvironmentRecord r;
  r.adapter = "host";
  r.isolation = "none";
  r.os = "linux";
  r.architecture = probe_machine();
  r.runtime_versions = {{"host_runtime_probe", "not run during untrusted workspace discovery"}};
  r.source_hashes = e.hashes;
  r.instruction_files = e.instruction_files;
  r.lockfiles = e.lockfiles;
  r.workspace_markers = e.markers;
  r.setup_recipe = e.setup;
  r.verification_recipe = e.verification;
  r.setup_status = "not_run_requires_explicit_capability";
  r.verification_status = "pending";
  r.discovery_notes = {
      "adapter=host: commands run directly on the current machine",
      "isolation=none: discovery does not claim a container, VM, or sandbox",
      "recipes are descriptive and require a separate approved execution capability",
  };
  // Vectors compare in order, so a row's notes must stand in the order discovery emits them:
  // kNoGit first, then the notes about single files.
  r.discovery_notes.insert(r.discovery_notes.end(), e.notes.begin(), e.notes.end());
  return r;
}

// Compares the varying lists one at a time before the whole record, so a mismatch points at the
// list that differs. The checks are non-fatal, so one run shows the differences in all of them.
void expect_same(const EnvironmentRecord& got, const EnvironmentRecord& want) {
  EXPECT_EQ(got.instruction_files, want.instruction_files);
  EXPECT_EQ(got.lockfiles, want.lockfiles);
  EXPECT_EQ(got.workspace_markers, want.workspace_markers);
  EXPECT_EQ(got.source_hashes, want.source_hashes);
  EXPECT_EQ(got.setup_recipe, want.setup_recipe);
  EXPECT_EQ(got.verification_recipe, want.verification_recipe);
  EXPECT_EQ(got.discovery_notes, want.discovery_notes);
  EXPECT_EQ(got, want);  // the constant members too
}

// The tree is used twice: build_tree creates it, and probe_with_deadline searches it for FIFOs to
// release after a timeout.
struct DiscoveryCase {
  const char* name;
  std::vector<Entry> tree;
  Expect expect;
};

// Covers the trees for which discovery succeeds, including those where a file is listed but gets a
// note in place of a fingerprint. Trees that make discovery throw belong in FailureTable.
TEST(ProbeEnvironment, DiscoveryTable) {
  // Outside every workspace below: a link there must not be followed.
  TempDir elsewhere;
  // The target must exist as a regular file until the loop ends, so elsewhere has to outlive it.
  // If it were gone the link would dangle, and a dangling instruction link counts as absent: the
  // row would then test a different case.
  const std::string outside = elsewhere.write("secret.md", "not the workspace's").string();
  // The bytes that a sparse file of the limit size reads as, 16 * 1024 * 1024 = 16777216 zeros.
  // Hashing this string gives the fingerprint expected for the yarn.lock of exactly that size.
  const std::string zeros_16mib(kMaxFingerprintBytes, '\0');

  // The inner braces follow Expect: instruction files, lockfiles, markers, hashes, setup,
  // verification, notes. Lists come out in discovery's own order and not in creation order:
  // yarn.lock is written before pnpm-lock.yaml but is listed after it. With several node locks npm
  // wins over pnpm, and pnpm over yarn. An oversized requirements.txt is handled as a lockfile, so
  // it yields one note and not the error that an oversized package.json yields.
  const std::vector<DiscoveryCase> cases = {
      {"empty folder", {}, {{}, {}, {}, {}, {kNoSetup}, {kNoVerifier}, {kNoGit}}},
      {"cargo with lockfile and git folder",
       {file("Cargo.toml", "[package]\n"), file("Cargo.lock", "# lock\n"), folder(".git")},
       {{},
        {"Cargo.lock"},
        {"Cargo.toml", ".git"},
        {{"Cargo.lock", fingerprint("# lock\n")}, {"Cargo.toml", fingerprint("[package]\n")}},
        {"cargo fetch --locked (network; writes Cargo cache)"},
        {"cargo test --locked"},
        {}}},
      {"cargo without lockfile",
       {file("Cargo.toml", "[package]\n")},
       {{},
        {},
        {"Cargo.toml"},
        {{"Cargo.toml", fingerprint("[package]\n")}},
        {"cargo fetch (network; writes Cargo cache; no lockfile was found)"},
        {"cargo test"},
        {kNoGit}}},
      {"node with yarn and pnpm locks takes pnpm",
       {file("package.json", "{}"), file("yarn.lock", "y"), file("pnpm-lock.yaml", "p")},
       {{},
        {"pnpm-lock.yaml", "yarn.lock"},
        {"package.json"},
        {{"package.json", fingerprint("{}")},
         {"pnpm-lock.yaml", fingerprint("p")},
         {"yarn.lock", fingerprint("y")}},
        {"pnpm install --frozen-lockfile (network; writes dependency store)"},
        {kNpmTest},
        {kNoGit}}},
      {"node with all three locks takes npm ci",
       {file("package.json", "{}"), file("yarn.lock", "y"), file("pnpm-lock.yaml", "p"),
        file("package-lock.json", "n")},
       {{},
        {"package-lock.json", "pnpm-lock.yaml", "yarn.lock"},
        {"package.json"},
        {{"package.json", fingerprint("{}")},
         {"package-lock.json", fingerprint("n")},
         {"pnpm-lock.yaml", fingerprint("p")},
         {"yarn.lock", fingerprint("y")}},
        {"npm ci (network; writes node_modules and npm cache)"},
        {kNpmTest},
        {kNoGit}}},
      {"node with yarn lock",
       {file("package.json", "{}"), file("yarn.lock", "y")},
       {{},
        {"yarn.lock"},
        {"package.json"},
        {{"package.json", fingerprint("{}")}, {"yarn.lock", fingerprint("y")}},
        {"yarn install --frozen-lockfile (network; writes node_modules/cache)"},
        {kNpmTest},
        {kNoGit}}},
      {"node without lockfile",
       {file("package.json", "{}")},
       {{}, {}, {"package.json"}, {{"package.json", fingerprint("{}")}}, {kNoLockNpm}, {kNpmTest},
        {kNoGit}}},
      {"requirements.txt alone stands in both tables with one fingerprint",
       {file("requirements.txt", "flask\n")},
       {{},
        {"requirements.txt"},
        {"requirements.txt"},
        {{"requirements.txt", fingerprint("flask\n")}},
        {kPython},
        {kPytest},
        {kNoGit}}},
      {"pyproject with poetry lock",
       {file("pyproject.toml", "[tool]\n"), file("poetry.lock", "")},
       {{},
        {"poetry.lock"},
        {"pyproject.toml"},
        {{"poetry.lock", fingerprint("")}, {"pyproject.toml", fingerprint("[tool]\n")}},
        {kPython},
        {kPytest},
        {kNoGit}}},
      {"go module with go.sum",
       {file("go.mod", "module x\n"), file("go.sum", "sum\n")},
       {{},
        {"go.sum"},
        {"go.mod"},
        {{"go.mod", fingerprint("module x\n")}, {"go.sum", fingerprint("sum\n")}},
        {"go mod download (network; writes module cache)"},
        {"go test ./..."},
        {kNoGit}}},
      {"three ecosystems in rule order",
       {file("go.mod", "g"), file("package.json", "n"), file("Cargo.toml", "c")},
       {{},
        {},
        {"Cargo.toml", "package.json", "go.mod"},
        {{"Cargo.toml", fingerprint("c")},
         {"go.mod", fingerprint("g")},
         {"package.json", fingerprint("n")}},
        {"cargo fetch (network; writes Cargo cache; no lockfile was found)", kNoLockNpm,
         "go mod download (network; writes module cache)"},
        {"cargo test", kNpmTest, "go test ./..."},
        {kNoGit}}},
      {"git file is a marker without a fingerprint",
       {file(".git", "gitdir: ../x\n")},
       {{}, {}, {".git"}, {}, {kNoSetup}, {kNoVerifier}, {}}},
      {"instruction files in table order",
       {file("CONTRIBUTING.md", "c"), file("AGENTS.md", "a"), file("CLAUDE.md", "b")},
       {{"AGENTS.md", "CLAUDE.md", "CONTRIBUTING.md"},
        {},
        {},
        {{"AGENTS.md", fingerprint("a")},
         {"CLAUDE.md", fingerprint("b")},
         {"CONTRIBUTING.md", fingerprint("c")}},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit}}},
      {"dangling instruction link is absent",
       {link("CLAUDE.md", "missing.md")},
       {{}, {}, {}, {}, {kNoSetup}, {kNoVerifier}, {kNoGit}}},
      {"instruction link to a sibling is read through its target",
       {file("AGENTS.md", "rules\n"), link("CLAUDE.md", "AGENTS.md")},
       {{"AGENTS.md", "CLAUDE.md"},
        {},
        {},
        {{"AGENTS.md", fingerprint("rules\n")}, {"CLAUDE.md", fingerprint("rules\n")}},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit}}},
      {"instruction link into a subfolder, through a linked folder",
       {file("docs/guide.md", "guide"), link("d", "docs"), link("AGENTS.md", "d/guide.md")},
       {{"AGENTS.md"},
        {},
        {},
        {{"AGENTS.md", fingerprint("guide")}},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit}}},
      {"instruction link leading out of the workspace",
       {link("CLAUDE.md", outside)},
       {{"CLAUDE.md"},
        {},
        {},
        {},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit,
         "instruction file CLAUDE.md is a symbolic link that does not lead to a regular file "
         "inside the workspace; it was not fingerprinted"}}},
      {"instruction link climbing out and back in is still inside",
       {file("AGENTS.md", "x"), link("CLAUDE.md", "../" + std::string("WS") + "/AGENTS.md")},
       {{"AGENTS.md", "CLAUDE.md"},
        {},
        {},
        {{"AGENTS.md", fingerprint("x")}, {"CLAUDE.md", fingerprint("x")}},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit}}},
      {"instruction link to a folder inside",
       {folder("docs"), link("AGENTS.md", "docs")},
       {{"AGENTS.md"},
        {},
        {},
        {},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit,
         "instruction file AGENTS.md is a symbolic link that does not lead to a regular file "
         "inside the workspace; it was not fingerprinted"}}},
      {"instruction file that is a FIFO",
       {fifo("AGENTS.md"), file("CONTRIBUTING.md", "c")},
       {{"AGENTS.md", "CONTRIBUTING.md"},
        {},
        {},
        {{"CONTRIBUTING.md", fingerprint("c")}},
        {kNoSetup},
        {kNoVerifier},
        {kNoGit, "instruction file AGENTS.md is not a regular file; it was not fingerprinted"}}},
      {"lockfile of exactly the limit is fingerprinted",
       {file("package.json", "{}"), sized("yarn.lock", kMaxFingerprintBytes)},
       {{},
        {"yarn.lock"},
        {"package.json"},
        {{"package.json", fingerprint("{}")}, {"yarn.lock", fingerprint(zeros_16mib)}},
        {"yarn install --frozen-lockfile (network; writes node_modules/cache)"},
        {kNpmTest},
        {kNoGit}}},
      {"lockfile over the limit is listed without a fingerprint",
       {file("package.json", "{}"), sized("yarn.lock", kMaxFingerprintBytes + 1)},
       {{},
        {"yarn.lock"},
        {"package.json"},
        {{"package.json", fingerprint("{}")}},
        {"yarn install --frozen-lockfile (network; writes node_modules/cache)"},
        {kNpmTest},
        {kNoGit,
         "lockfile yarn.lock exceeds the 16777216 byte limit; it is listed without a "
         "fingerprint"}}},
      {"oversized requirements.txt is noted once although it is also a marker",
       {sized("requirements.txt", kMaxFingerprintBytes + 1)},
       {{},
        {"requirements.txt"},
        {"requirements.txt"},
        {},
        {kPython},
        {kPytest},
        {kNoGit,
         "lockfile requirements.txt exceeds the 16777216 byte limit; it is listed without a "
         "fingerprint"}}},
  };

  for (const DiscoveryCase& c : cases) {
    // Adds the row's name to any failure reported in this iteration, including those raised inside
    // expect_same.
    SCOPED_TRACE(c.name);
    TempDir parent;
    // The folder name is fixed because one row links to ../WS/AGENTS.md. From inside the root that
    // path climbs to parent and comes back, which works only if the root is called WS.
    const std::filesystem::path root = parent.path() / "WS";
    // Needed for the row without entries: build_tree makes folders only on the way to an entry, so
    // the root would not exist.
    std::filesystem::create_directory(root);
    build_tree(root, c.tree);
    // The helper returns a function, and the trailing call runs it. An exception thrown on the
    // discovery thread is rethrown here by the future.
    const EnvironmentRecord got = probe_with_deadline(root, c.tree)();
    expect_same(got, expected_record(c.expect));
  }
}

// Uses an empty workspace, so no FIFO can block and the probe is called directly, without the
// deadline.
TEST(ProbeEnvironment, RecordsTheBuildsPlatform) {
  TempDir ws;
  const EnvironmentRecord r = probe_environment(ws.path());
  EXPECT_EQ(r.os, "linux");
  // The build's processor, spelled as the platform spells it.
  EXPECT_EQ(r.architecture, probe_machine());
  // Discovery runs no verification, so there is no evidence to hash yet; this matches the pending
  // status in expected_record.
  EXPECT_FALSE(r.verification_evidence_hash.has_value());
}

// The record must depend on the content of the workspace and not on the path used to reach it. The
// first probe is the reference for a repeat, a symbolic link and a relative path.
TEST(ProbeEnvironment, SameWorkspaceHowEverTheRootIsNamed) {
  TempDir parent;
  const std::filesystem::path root = parent.path() / "ws";
  // This also creates root itself, as the parent folder of the first entry.
  build_tree(root, {file("Cargo.toml", "c"), file("AGENTS.md", "a"), folder(".git")});
  std::filesystem::create_directory_symlink(root, parent.path() / "via-link");

  const EnvironmentRecord direct = probe_environment(root);
  EXPECT_EQ(probe_environment(root), direct) << "two discoveries of an unchanged workspace";
  EXPECT_EQ(probe_environment(parent.path() / "via-link"), direct);

  // The working directory belongs to the whole process, so it is saved here and put back before
  // anything is checked.
  const std::filesystem::path cwd = std::filesystem::current_path();
  std::filesystem::current_path(parent.path());
  EnvironmentRecord relative;
  // Capturing the failure as text keeps an exception from skipping the restore on the next line.
  // An empty text means the probe succeeded.
  const std::string error = failure([&] { relative = probe_environment("ws"); });
  std::filesystem::current_path(cwd);
  EXPECT_EQ(error, "");
  EXPECT_EQ(relative, direct);
}

// Marks where discovery stops instead of adding a note. A FIFO as instruction file is noted, but
// as lockfile or marker it fails. An oversized lockfile is noted, but an oversized marker or
// instruction file fails. An instruction link to a folder is noted, but a real folder of that name
// fails.
TEST(ProbeEnvironment, FailureTable) {
  TempDir parent;
  // The messages about a root that is not a directory show the resolved path. Without this step
  // the comparison would break on machines where the temporary folder is itself reached through a
  // link.
  const std::filesystem::path real_parent = std::filesystem::canonical(parent.path());
  build_tree(parent.path(), {file("plain-file", "x"), link("link-to-file", "plain-file")});

  struct Case {
    const char* name;
    std::vector<Entry> tree;
    std::string failure;  // {root} stands for the canonical workspace root
  };
  // Links are treated by role: an instruction file may be a link, while a lockfile link is refused
  // even when its target lies inside the workspace. The error names the entry and not the target,
  // so the oversized big.md is reported as AGENTS.md.
  const std::vector<Case> cases = {
      {"instruction file that is a folder",
       {folder("AGENTS.md")},
       "fingerprint input is not a regular file: {root}/AGENTS.md"},
      {"lockfile that is a link to a file inside",
       {file("real.lock", "x"), link("Cargo.lock", "real.lock")},
       "fingerprint input is not a regular file: {root}/Cargo.lock"},
      {"lockfile that is a FIFO",
       {fifo("yarn.lock")},
       "fingerprint input is not a regular file: {root}/yarn.lock"},
      {"marker that is a folder",
       {folder("go.mod")},
       "fingerprint input is not a regular file: {root}/go.mod"},
      {"marker that is a FIFO",
       {fifo("package.json")},
       "fingerprint input is not a regular file: {root}/package.json"},
      {"marker over the limit",
       {sized("package.json", kMaxFingerprintBytes + 1)},
       "fingerprint input exceeds the 16777216 byte limit: {root}/package.json"},
      {"instruction file over the limit, through a link",
       {sized("big.md", kMaxFingerprintBytes + 1), link("AGENTS.md", "big.md")},
       "fingerprint input exceeds the 16777216 byte limit: {root}/AGENTS.md"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    build_tree(ws.path(), c.tree);
    const std::string root = std::filesystem::canonical(ws.path()).string();
    std::string want = c.failure;
    // Replaces the six characters of {root}: with a root of /tmp/w, "{root}/go.mod" becomes
    // "/tmp/w/go.mod". A row without the placeholder would make replace throw std::out_of_range.
    want.replace(want.find("{root}"), 6, root);
    EXPECT_EQ(failure([&] { probe_with_deadline(ws.path(), c.tree)(); }), want);
  }

  // The root itself: the context shows the root as given, the other
  // failure the resolved path.
  const std::filesystem::path missing = parent.path() / "no-such-dir";
  EXPECT_EQ(failure([&] { probe_environment(missing); }),
            "cannot fingerprint workspace " + missing.string() + ": No such file or directory");
  EXPECT_EQ(failure([&] { probe_environment(parent.path() / "plain-file"); }),
            "workspace is not a directory: " + (real_parent / "plain-file").string());
  // The expected text names plain-file and not link-to-file, because the link has been resolved by
  // the time the message is made.
  EXPECT_EQ(failure([&] { probe_environment(parent.path() / "link-to-file"); }),
            "workspace is not a directory: " + (real_parent / "plain-file").string());
}

}  // namespace
}  // namespace vireton::mission
