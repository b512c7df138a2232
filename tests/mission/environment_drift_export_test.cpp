// Drift between a kept environment record and the workspace, and the
// create-only export of a record.

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "environment_tree.h"
#include "vireton/base/json/parse.h"
#include "vireton/mission/environment.h"

namespace vireton::mission {
namespace {

using namespace testing;  // NOLINT(google-build-using-namespace): the environment trees
namespace stdfs = std::filesystem;

// Checks two things about environment records: whether a kept record still matches its workspace,
// and how a record is exported to a new file. Records come from `probe_environment` on small
// temporary trees. The drift tests vary one side at a time, first the folder under a fixed record,
// then the record over a fixed folder. The export tests compare exact text, read the file back
// into a record, and check which targets are refused. This shared tree holds a manifest, a
// lockfile, an instruction file and a Git folder, so that each kind has something to change.
const std::vector<Entry> kWorkspace = {
    file("Cargo.toml", "[package]\n"), file("Cargo.lock", "# v1\n"), file("AGENTS.md", "rules\n"),
    folder(".git")};

void set_mtime(const stdfs::path& p, time_t seconds) {
  // The first entry is the access time and the second the modification time; both are set to the
  // same second.
  const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0) << p;
}

TEST(EnvironmentUnchanged, WorkspaceChangesTable) {
  struct Case {
    const char* name;
    std::function<void(const stdfs::path&)> change;
    bool unchanged;
  };
  // What counts is the content and presence of the files discovery knows. An empty CLAUDE.md is
  // drift because it is new, while a source file is not tracked at all. `build_tree` works on the
  // tree already there, so each change touches just the entry it names.
  const std::vector<Case> cases = {
      {"nothing", [](const stdfs::path&) {}, true},
      {"only a modification time", [](const stdfs::path& r) { set_mtime(r / "Cargo.lock", 1000); },
       true},
      {"lockfile content edited",
       [](const stdfs::path& r) { build_tree(r, {file("Cargo.lock", "# v2\n")}); }, false},
      {"instruction file edited",
       [](const stdfs::path& r) { build_tree(r, {file("AGENTS.md", "new rules\n")}); }, false},
      {"CLAUDE.md added", [](const stdfs::path& r) { build_tree(r, {file("CLAUDE.md", "")}); },
       false},
      {"lockfile removed", [](const stdfs::path& r) { stdfs::remove(r / "Cargo.lock"); }, false},
      {".git folder removed", [](const stdfs::path& r) { stdfs::remove_all(r / ".git"); }, false},
      {"a file no table names added",
       [](const stdfs::path& r) { build_tree(r, {file("src/main.rs", "fn main() {}")}); }, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    build_tree(ws.path(), kWorkspace);
    // Has to be probed before the change, or the record would already include it.
    const EnvironmentRecord recorded = probe_environment(ws.path());
    c.change(ws.path());
    EXPECT_EQ(environment_unchanged(ws.path(), recorded), c.unchanged);
  }
}

TEST(EnvironmentUnchanged, RecordedMembersTable) {
  TempDir ws;
  build_tree(ws.path(), kWorkspace);
  // One workspace and one record serve the whole table, since the cases edit copies and never
  // touch the folder.
  const EnvironmentRecord fresh = probe_environment(ws.path());

  struct Case {
    const char* name;
    std::function<void(EnvironmentRecord&)> edit;
    bool unchanged;
  };
  const std::vector<Case> cases = {
      {"recipes, statuses, evidence and notes differ",
       [](EnvironmentRecord& r) {
         // These six members hold advice and results, not the identity of the environment. They
         // are changed together, so a single one that counted would fail the case.
         r.setup_recipe = {"make"};
         r.verification_recipe.clear();
         r.setup_status = "done";
         r.verification_status = "passed";
         r.verification_evidence_hash = "sha256:00";
         r.discovery_notes = {"other"};
       },
       true},
      {"adapter", [](EnvironmentRecord& r) { r.adapter = "docker"; }, false},
      {"isolation", [](EnvironmentRecord& r) { r.isolation = "vm"; }, false},
      {"os of another build", [](EnvironmentRecord& r) { r.os = "windows"; }, false},
      {"architecture of another build",
       [](EnvironmentRecord& r) { r.architecture = r.architecture + "-other"; }, false},
      {"runtime versions",
       [](EnvironmentRecord& r) { r.runtime_versions["rustc"] = "1.80"; }, false},
      {"a fingerprint", [](EnvironmentRecord& r) { r.source_hashes["Cargo.lock"] = "sha256:0"; },
       false},
      {"an extra fingerprint",
       [](EnvironmentRecord& r) { r.source_hashes["go.sum"] = "sha256:0"; }, false},
      {"markers in another order",
       [](EnvironmentRecord& r) {
         // This is a change only because the tree yields at least two different markers. With a
         // single marker the swap would do nothing and the record would still match.
         std::swap(r.workspace_markers.front(), r.workspace_markers.back());
       },
       false},
      {"an instruction file more",
       [](EnvironmentRecord& r) { r.instruction_files.push_back("CLAUDE.md"); }, false},
      {"a lockfile fewer", [](EnvironmentRecord& r) { r.lockfiles.clear(); }, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh copy per case keeps one edit from carrying over into the next.
    EnvironmentRecord recorded = fresh;
    c.edit(recorded);
    EXPECT_EQ(environment_unchanged(ws.path(), recorded), c.unchanged);
  }
}

TEST(EnvironmentUnchanged, ARootThatBecameAFileFailsInsteadOfAnswering) {
  TempDir parent;
  // The root sits one level below the temporary folder so that the test can delete it and put a
  // file in its place.
  const stdfs::path root = parent.path() / "ws";
  build_tree(root, kWorkspace);
  const EnvironmentRecord recorded = probe_environment(root);
  stdfs::remove_all(root);
  build_tree(parent.path(), {file("ws", "now a file")});
  // An exception is expected, not `false`: a root that cannot be probed is a different answer from
  // one that has drifted. The path in the message is the canonical one.
  EXPECT_EQ(failure([&] { environment_unchanged(root, recorded); }),
            "workspace is not a directory: " + stdfs::canonical(root).string());
}

// Asks the running kernel, for example "x86_64" or "aarch64", so the expected export is not tied
// to one architecture. It uses EXPECT because ASSERT cannot be used in a function that returns a
// value.
std::string machine() {
  struct utsname u {};
  EXPECT_EQ(::uname(&u), 0);
  return u.machine;
}

// Runs `f` with the working folder set to `dir`, restoring it afterwards.
void in_folder(const stdfs::path& dir, const std::function<void()>& f) {
  // The working folder belongs to the whole process. Without the restore, later relative paths
  // would resolve inside a temporary folder that is about to be deleted.
  const stdfs::path cwd = stdfs::current_path();
  stdfs::current_path(dir);
  try {
    f();
  } catch (...) {
    // Restored here as well, so an exception from `f` does not leave the process in `dir`.
    stdfs::current_path(cwd);
    throw;
  }
  stdfs::current_path(cwd);
}

TEST(ExportEnvironment, WritesTheIndentedRecordAndALineFeed) {
  TempDir ws;
  TempDir out;
  // An empty workspace gives the smallest record: empty lists, an empty object and the fallback
  // recipes.
  const EnvironmentRecord record = probe_environment(ws.path());
  export_environment(record, out.path() / "env.json");

  // Members keep a fixed order instead of being sorted, empty containers stay on one line, and an
  // unset hash is written as null. The line break before the closing delimiter is the final line
  // feed of the file.
  const std::string want = R"({
  "adapter": "host",
  "isolation": "none",
  "os": "linux",
  "architecture": ")" + machine() + R"(",
  "runtime_versions": {
    "host_runtime_probe": "not run during untrusted workspace discovery"
  },
  "source_hashes": {},
  "instruction_files": [],
  "lockfiles": [],
  "workspace_markers": [],
  "setup_recipe": [
    "no supported package manifest discovered; inspect project instructions before setup"
  ],
  "verification_recipe": [
    "no default verifier inferred; inspect project instructions before verification"
  ],
  "setup_status": "not_run_requires_explicit_capability",
  "verification_status": "pending",
  "verification_evidence_hash": null,
  "discovery_notes": [
    "adapter=host: commands run directly on the current machine",
    "isolation=none: discovery does not claim a container, VM, or sandbox",
    "recipes are descriptive and require a separate approved execution capability",
    "Git metadata was not found at the workspace root"
  ]
}
)";
  const std::string text = out.read("env.json");
  EXPECT_EQ(text, want);
  EXPECT_EQ(records::read_environment_record(json::parse(text)), record);

  // The same record twice gives the same bytes.
  export_environment(record, out.path() / "again.json");
  EXPECT_EQ(out.read("again.json"), text);
}

TEST(ExportEnvironment, RoundTripsADiscoveredRecord) {
  TempDir ws;
  // Fills the lists and fingerprints that the empty workspace above leaves blank, so that they go
  // through the round trip too.
  build_tree(ws.path(), kWorkspace);
  TempDir out;
  const EnvironmentRecord record = probe_environment(ws.path());
  export_environment(record, out.path() / "env.json");
  EXPECT_EQ(records::read_environment_record(json::parse(out.read("env.json"))), record);
}

TEST(ExportEnvironment, NeverReplacesAnything) {
  TempDir out;
  build_tree(out.path(), {file("existing.json", "keep me"), folder("folder"),
                          link("link.json", "existing.json"), link("dangling.json", "gone.json")});
  const EnvironmentRecord record = probe_environment(out.path() / "folder");
  // The dangling-link failure names the target through its canonical parent, whereas the early
  // refusals repeat the path as given.
  const std::string real = stdfs::canonical(out.path()).string();

  struct Case {
    const char* name;
    stdfs::path target;
    std::string failure;
  };
  const std::vector<Case> cases = {
      {"a file", out.path() / "existing.json",
       "refusing to overwrite environment export " + (out.path() / "existing.json").string()},
      {"a folder", out.path() / "folder",
       "refusing to overwrite environment export " + (out.path() / "folder").string()},
      {"a link to a file", out.path() / "link.json",
       "refusing to overwrite environment export " + (out.path() / "link.json").string()},
      // The early check follows links; the create-new open still refuses.
      {"a dangling link", out.path() / "dangling.json",
       "creating environment export " + real + "/dangling.json: File exists"},
  };
  // The cases share one tree, and the checks after the loop look at what is left once the four
  // attempts are over.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(failure([&] { export_environment(record, c.target); }), c.failure);
  }
  EXPECT_EQ(out.read("existing.json"), "keep me");
  EXPECT_TRUE(stdfs::is_symlink(out.path() / "link.json"));
  EXPECT_TRUE(stdfs::is_symlink(out.path() / "dangling.json"));
  // A create without the exclusive flag would follow the link and make this file; an exclusive one
  // fails with "File exists" even when the link leads nowhere.
  EXPECT_FALSE(stdfs::exists(out.path() / "gone.json")) << "wrote through a dangling link";
  EXPECT_TRUE(stdfs::is_empty(out.path() / "folder"));
}

TEST(ExportEnvironment, TargetPathTable) {
  struct Case {
    const char* name;
    std::string target;        // relative to the working folder
    std::string failure;       // "" when the export succeeds
    std::string written;       // the file expected afterwards, relative
  };
  // "env.json" and the empty path both have an empty parent, yet the first is accepted and the
  // second refused. For "sub/trailing.json/" the standard path type gives an empty file name, so
  // the separator has to be dropped to find the real target.
  const std::vector<Case> cases = {
      {"bare file name goes to the working folder", "env.json", "", "env.json"},
      {"relative path into an existing folder", "sub/env.json", "", "sub/env.json"},
      {"trailing separator names the file", "sub/trailing.json/", "", "sub/trailing.json"},
      {"parent through \"..\"", "sub/../up.json", "", "up.json"},
      {"missing parent", "nowhere/env.json",
       "environment export parent does not exist: nowhere", ""},
      {"parent is a file", "plain/env.json", "environment export parent does not exist: plain",
       ""},
      {"empty path", "", "environment export has no parent directory", ""},
      {"the root", "/", "refusing to overwrite environment export /", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    // "sub" is the parent that exists, and "plain" is a parent that exists but is no folder.
    build_tree(dir.path(), {folder("sub"), file("plain", "")});
    const EnvironmentRecord record = probe_environment(dir.path() / "sub");
    std::string error;
    // The failure text is carried out by reference, so the checks below run with the working
    // folder already restored.
    in_folder(dir.path(), [&] { error = failure([&] { export_environment(record, c.target); }); });
    EXPECT_EQ(error, c.failure);
    // Refused cases name no file, so there is nothing to read back.
    if (!c.written.empty()) {
      EXPECT_EQ(records::read_environment_record(json::parse(dir.read(c.written))), record);
    }
  }
}

}  // namespace
}  // namespace vireton::mission
