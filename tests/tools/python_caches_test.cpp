#include "vireton/tools/sandbox/python_caches.h"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/owned_temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::TempDir;

// No process has it: pids stop far below (at most 2^22 on Linux).
constexpr pid_t kDeadPid = INT_MAX;

// Python 3.11's magic number, then the flags of a module Python trusts by
// its source's time, and that time and size.
const std::string kTimestampHeader = std::string("\xa7\x0d\r\n", 4) + std::string(4, '\0') +
                                     std::string("\x10\x20\x30\x40\x05\x00\x00\x00", 8);
// ...of one checked against its source's hash, and the hash.
const std::string kCheckedHeader = std::string("\xa7\x0d\r\n\x03\x00\x00\x00", 8) +
                                   std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
// ...of one Python takes unchecked.
const std::string kUncheckedHeader = std::string("\xa7\x0d\r\n\x01\x00\x00\x00", 8) +
                                     std::string("\x01\x02\x03\x04\x05\x06\x07\x08", 8);
// What a module Python would trust without the source's bytes becomes: a
// header that asks for a check against a hash no source has, and no code.
const std::string kSeed = std::string("\xa7\x0d\r\n\x03", 5) + std::string(11, '\0');

std::string read_text(const stdfs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

void write_text(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

std::set<std::string> names_in(const stdfs::path& folder) {
  std::set<std::string> names;
  for (const auto& e : stdfs::directory_iterator(folder)) names.insert(e.path().filename());
  return names;
}

// Every file under `root` (links as links) with its bytes, by relative path.
std::map<std::string, std::string> files_under(const stdfs::path& root) {
  std::map<std::string, std::string> files;
  for (const auto& e : stdfs::recursive_directory_iterator(root)) {
    if (e.is_symlink() || !e.is_directory()) {
      files[e.path().lexically_relative(root).string()] =
          e.is_symlink() ? "-> " + stdfs::read_symlink(e.path()).string() : read_text(e.path());
    }
  }
  return files;
}

EnvLookup tmpdir_lookup(const stdfs::path& tmp) {
  return [tmp](std::string_view name) -> std::optional<std::string> {
    if (name == "TMPDIR") return tmp.string();
    return std::nullopt;
  };
}

// Debian's python3 with `args` and `more` beside its PATH.
process::Outcome run_python(std::vector<std::string> args, const process::Environment& more = {}) {
  process::Command python;
  python.program = vireton::testing::kSystemPython;
  python.args = std::move(args);
  python.env = {{"PATH", "/usr/bin:/bin"}};
  python.env.insert(python.env.end(), more.begin(), more.end());
  python.timeout = std::chrono::seconds(60);
  return process::run(python);
}

// The folder of Debian's standard library: sources installed long before
// any test runs, unchanged since.
stdfs::path standard_library() {
  const process::Outcome out = run_python({"-c", "import os; print(os.path.dirname(os.__file__))"});
  EXPECT_EQ(out.exit_code, 0) << out.err;
  std::string folder = out.out;
  while (!folder.empty() && folder.back() == '\n') folder.pop_back();
  return folder;
}

// Where Python, with the prefix `bytecode`, keeps the module compiled from
// `source`, under the file name `name`.
stdfs::path compiled(const stdfs::path& bytecode, const stdfs::path& source,
                     const std::string& name) {
  return bytecode / source.parent_path().relative_path() / name;
}

constexpr const char* kClockBehind =
    "the standard library changed later than this clock's now: the clock was set back";

bool later(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec > b.tv_sec || (a.tv_sec == b.tv_sec && a.tv_nsec > b.tv_nsec);
}

// The latest status change of any entry on the way to each of `sources`,
// by the path as given and by its real one.
struct timespec latest_change_on_the_way(const std::vector<stdfs::path>& sources) {
  struct timespec latest {};
  const auto see = [&latest](const stdfs::path& source) {
    stdfs::path at = "/";
    struct stat st {};
    EXPECT_EQ(::lstat(at.c_str(), &st), 0);
    if (later(st.st_ctim, latest)) latest = st.st_ctim;
    for (const stdfs::path& part : source.relative_path()) {
      at /= part;
      EXPECT_EQ(::lstat(at.c_str(), &st), 0) << at;
      if (later(st.st_ctim, latest)) latest = st.st_ctim;
    }
  };
  for (const stdfs::path& source : sources) {
    see(source);
    see(stdfs::canonical(source));
  }
  return latest;
}

// Dates the last run given the cache folder `folder` a minute after every
// entry on the way to `sources` last changed, to the nanosecond: they had
// settled when it began, whatever else changed on this machine meanwhile
// (the root folder does whenever an entry is made in it). Returns when
// they last changed: what changes after that has not settled. Nothing
// when that is later than now (a clock set back since): nothing made now
// could be shown to have changed after them.
std::optional<struct timespec> date_last_run_after(const stdfs::path& folder,
                                                   const std::vector<stdfs::path>& sources) {
  const struct timespec latest = latest_change_on_the_way(sources);
  struct timespec now {};
  EXPECT_EQ(::clock_gettime(CLOCK_REALTIME, &now), 0);
  if (later(latest, now)) return std::nullopt;
  struct timespec begun = latest;
  begun.tv_sec += 60;
  if (++begun.tv_nsec == 1'000'000'000) {
    begun.tv_nsec = 0;
    ++begun.tv_sec;
  }
  const struct timespec times[2] = {begun, begun};
  EXPECT_EQ(::utimensat(AT_FDCWD, (folder / kRunBegunFile).c_str(), times, AT_SYMLINK_NOFOLLOW), 0);
  return latest;
}

// Changes the status of `path` (a link itself) after `since` (past),
// keeping its times, as a copy that keeps them does last. The file
// system's clock moves in ticks: a change in the tick of `since` is done
// again.
void restamp_after(const stdfs::path& path, const struct timespec& since) {
  struct stat st {};
  do {
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    ASSERT_EQ(::lstat(path.c_str(), &st), 0) << path;
  } while (!later(st.st_ctim, since));
}

class SessionCaches : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(stdfs::exists(vireton::testing::kSystemPython)) << "Debian's python3 is missing";
    library_ = standard_library();
    ASSERT_TRUE(stdfs::is_regular_file(library_ / "os.py")) << library_;
    ASSERT_TRUE(stdfs::is_regular_file(library_ / "json" / "decoder.py")) << library_;
  }

  // The first run makes the folder: nothing is cleaned yet.
  PythonCachePaths first_run(SessionPythonCaches& caches, const stdfs::path& workspace) {
    const std::optional<SessionPythonCaches::Use> use = caches.begin_run(env_, workspace);
    EXPECT_TRUE(use.has_value());
    return use ? use->paths() : PythonCachePaths{};
  }

  TempDir tmp_;
  const EnvLookup env_ = tmpdir_lookup(tmp_.path());
  stdfs::path library_;
};

// Before each run the workspace's bytecode goes, under the workspace's path
// as given (here through a link) and its real one, whatever it holds; so do
// pytest's rewritten modules and whatever is no compiled module. A module
// Python checks against its source's hash stays as it is; one it would
// trust by the source's time, or unchecked, becomes a seed.
TEST_F(SessionCaches, BytecodeIsCheckedBySourceHashesOrRemovedBeforeEachRun) {
  TempDir src;
  const stdfs::path workspace = src.path() / "ws";
  stdfs::create_directory_symlink(library_ / "json", workspace);

  SessionPythonCaches caches;
  const stdfs::path bytecode = first_run(caches, workspace).bytecode;
  ASSERT_FALSE(bytecode.empty());
  const stdfs::path os_py = library_ / "os.py";
  struct File {
    stdfs::path path;
    std::string before;
    std::optional<std::string> after;  // none: removed
  };
  const std::vector<File> files = {
      {compiled(bytecode, os_py, "os.cpython-311.pyc"), kCheckedHeader + "code",
       kCheckedHeader + "code"},
      {compiled(bytecode, os_py, "os.cpython-311.opt-1.pyc"), kTimestampHeader + "code", kSeed},
      {compiled(bytecode, src.path() / "gone.py", "gone.cpython-311.pyc"),
       kTimestampHeader + "code", kSeed},
      {compiled(bytecode, os_py, "abc.cpython-311.pyc"), kUncheckedHeader + "code", kSeed},
      {compiled(bytecode, os_py, "stat.cpython-311.pyc"), kSeed, kSeed},
      {compiled(bytecode, workspace / "__init__.py", "__init__.cpython-311.pyc"),
       kCheckedHeader + "code", std::nullopt},
      {compiled(bytecode, library_ / "json" / "decoder.py", "decoder.cpython-311.pyc"),
       kCheckedHeader + "code", std::nullopt},
      {compiled(bytecode, os_py, "os.cpython-311-pytest-7.2.1.pyc"), kTimestampHeader + "code",
       std::nullopt},
      {compiled(bytecode, os_py, "io.cpython-311.pyc"), kCheckedHeader.substr(0, 15),
       std::nullopt},
      {compiled(bytecode, os_py, "re.cpython-311.pyc"), "no magic number here", std::nullopt},
      {compiled(bytecode, os_py, "os.cpython-311.pyc.140234"), kCheckedHeader, std::nullopt},
      {compiled(bytecode, os_py, "os.pyc"), kCheckedHeader, std::nullopt},
      {compiled(bytecode, os_py, ".pyc"), kCheckedHeader, std::nullopt},
      {compiled(bytecode, os_py, "notes.txt"), "notes", std::nullopt},
  };
  for (const File& f : files) write_text(f.path, f.before);
  const stdfs::path link = compiled(bytecode, os_py, "glob.cpython-311.pyc");
  stdfs::create_symlink(files[1].path, link);
  const stdfs::path fifo = compiled(bytecode, os_py, "fifo.cpython-311.pyc");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);

  // Given with a trailing separator, as a user may type it.
  const std::optional<SessionPythonCaches::Use> second = caches.begin_run(env_, workspace / "");
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->paths().bytecode, bytecode);
  for (const File& f : files) {
    if (f.after) {
      EXPECT_EQ(read_text(f.path), *f.after) << f.path;
    } else {
      EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(f.path))) << f.path;
    }
  }
  for (const stdfs::path& p : {link, fifo}) {
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(p))) << p;
  }
  // The sources are what they were.
  EXPECT_TRUE(stdfs::is_regular_file(library_ / "json" / "decoder.py"));
}

// A module that a hard link (made by a run, say) shares with a file
// elsewhere is replaced under its name, never written to: the file
// elsewhere keeps its bytes.
TEST_F(SessionCaches, AFileLinkedFromElsewhereIsReplacedNotWritten) {
  TempDir ws;
  TempDir elsewhere;
  SessionPythonCaches caches;
  const PythonCachePaths paths = first_run(caches, ws.path());
  ASSERT_FALSE(paths.bytecode.empty());
  const stdfs::path pyc = compiled(paths.bytecode, library_ / "os.py", "os.cpython-311.pyc");
  const stdfs::path entry = paths.mypy / "3.11" / "os.meta.json";
  const std::string pyc_text = kTimestampHeader + "code";
  const std::string entry_text = R"({"id": "os", "mtime": 1})";
  const stdfs::path kept_pyc = elsewhere.write("kept.pyc", pyc_text);
  const stdfs::path kept_entry = elsewhere.write("kept.json", entry_text);
  stdfs::create_directories(pyc.parent_path());
  stdfs::create_directories(entry.parent_path());
  stdfs::create_hard_link(kept_pyc, pyc);
  stdfs::create_hard_link(kept_entry, entry);

  ASSERT_TRUE(caches.begin_run(env_, ws.path()).has_value());
  EXPECT_EQ(read_text(pyc), kSeed);
  EXPECT_EQ(read_text(entry), R"({"id": "os", "mtime": 18446744073709551615})");
  EXPECT_EQ(read_text(kept_pyc), pyc_text);
  EXPECT_EQ(read_text(kept_entry), entry_text);
}

// A link planted in place of the bytecode or the mypy folder, or of a
// folder inside them, is removed as a link: nothing under what it names is
// deleted or rewritten, and the next run writes inside the cache folder.
TEST_F(SessionCaches, LinksPlantedInTheCachesLeadNowhere) {
  TempDir ws;
  TempDir victim;
  const std::map<std::string, std::string> victim_files = {
      {"keep.txt", "mine"},
      {"x.cpython-311.pyc", kTimestampHeader + "code"},
      {"3.11/calc.meta.json", R"({"id": "calc", "mtime": 1})"},
      {ws.path().relative_path().string() + "/calc.cpython-311.pyc", kTimestampHeader + "code"},
  };
  for (const auto& [file, text] : victim_files) write_text(victim.path() / file, text);
  const std::vector<std::pair<const char*, const char*>> plants = {
      {"bytecode", ""},
      {"mypy", ""},
      {"bytecode/usr", "bytecode"},
      {"mypy/3.11", "mypy"},
  };
  for (const auto& [plant, parent] : plants) {
    SessionPythonCaches caches;
    const PythonCachePaths paths = first_run(caches, ws.path());
    ASSERT_FALSE(paths.bytecode.empty());
    const stdfs::path folder = paths.bytecode.parent_path();
    if (*parent != '\0') stdfs::create_directories(folder / parent);
    stdfs::create_directory_symlink(victim.path(), folder / plant);

    const std::optional<SessionPythonCaches::Use> next = caches.begin_run(env_, ws.path());
    ASSERT_TRUE(next.has_value()) << plant;
    EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(folder / plant))) << plant;
    EXPECT_EQ(files_under(victim.path()), victim_files) << plant;
  }
}

// mypy compares an entry's content hash with its source's only when the
// recorded time differs from the source's, so every entry is given a time
// no source has, its number replaced in place; everything else stays as
// mypy wrote it.
TEST_F(SessionCaches, MypyEntriesAreGivenATimeNoSourceHas) {
  TempDir ws;
  SessionPythonCaches caches;
  const stdfs::path mypy = first_run(caches, ws.path()).mypy;
  ASSERT_FALSE(mypy.empty());
  const std::string unmatched = "18446744073709551615";
  struct Entry {
    const char* file;
    std::string before;
    std::string after;
  };
  const std::vector<Entry> entries = {
      {"3.11/builtins.meta.json",
       R"({"id": "builtins", "path": "/typeshed/stdlib/builtins.pyi", "mtime": 1677000000, )"
       R"("size": 77000, "hash": "ab12", "data_mtime": 1700000000, "dependencies": []})",
       R"({"id": "builtins", "path": "/typeshed/stdlib/builtins.pyi", "mtime": )" + unmatched +
           R"(, "size": 77000, "hash": "ab12", "data_mtime": 1700000000, "dependencies": []})"},
      {"3.11/pkg/calc.meta.json",
       "{\n  \"data_mtime\": 7,\n  \"id\": \"pkg.calc\",\n  \"mtime\": -5,\n  \"size\": 3\n}",
       "{\n  \"data_mtime\": 7,\n  \"id\": \"pkg.calc\",\n  \"mtime\": " + unmatched +
           ",\n  \"size\": 3\n}"},
      {"3.11/os.meta.json", R"({"id": "os", "mtime": 18446744073709551615})",
       R"({"id": "os", "mtime": 18446744073709551615})"},
  };
  const std::vector<std::pair<const char*, const char*>> others = {
      {"3.11/builtins.data.json", R"({"mtime": 3})"},
      {"3.11/@plugins_snapshot.json", "{}"},
      {"3.11/missing_stubs", ""},
      {"CACHEDIR.TAG", "Signature: 8a477f597d28d172789f06886806bc55\n"},
      {".gitignore", "*\n"},
  };
  for (const Entry& e : entries) write_text(mypy / e.file, e.before);
  for (const auto& [file, text] : others) write_text(mypy / file, text);

  ASSERT_TRUE(caches.begin_run(env_, ws.path()).has_value());
  for (const Entry& e : entries) EXPECT_EQ(read_text(mypy / e.file), e.after) << e.file;
  for (const auto& [file, text] : others) EXPECT_EQ(read_text(mypy / file), text) << file;
}

// An entry of a file outside the workspace, named by its absolute path,
// that settled before the last run began keeps the time and size mypy
// recorded, when they are the file's: any later change of the file gives
// it another time. Every other entry gets a time no source has: one whose
// time is not the file's, one named by a relative path (the workspace's of
// whichever run wrote it), one of a file in the workspace, one reached
// through a link made since.
TEST_F(SessionCaches, MypyEntriesOfSettledFilesOutsideTheWorkspaceKeepTheirTime) {
  TempDir fresh;
  const stdfs::path workspace = library_ / "json";
  stdfs::create_directory_symlink(library_, fresh.path() / "lib");
  SessionPythonCaches caches;
  const PythonCachePaths paths = first_run(caches, workspace);
  const stdfs::path& mypy = paths.mypy;
  ASSERT_FALSE(mypy.empty());
  // The entry mypy writes for `path`, named `named` (the path itself
  // unless given), its time shifted by `shift` seconds.
  const auto entry = [](const stdfs::path& path, std::int64_t shift, std::string named = {}) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return fmt::format(R"({{"id": "m", "path": "{}", "mtime": {}, "size": {}, "hash": "ab"}})",
                       named.empty() ? path.string() : named, st.st_mtim.tv_sec + shift,
                       st.st_size);
  };
  const auto unmatched = [](std::string text) {
    const std::size_t at = text.find("\"mtime\": ") + 9;
    return text.replace(at, text.find(',', at) - at, "18446744073709551615");
  };
  struct Row {
    const char* file;
    std::string before;
    bool kept;
  };
  const std::vector<Row> rows = {
      {"3.11/os.meta.json", entry(library_ / "os.py", 0), true},
      {"3.11/abc.meta.json", entry(library_ / "abc.py", 1), false},
      {"3.11/stat.meta.json", entry(library_ / "stat.py", 0, "stat.py"), false},
      {"3.11/json/decoder.meta.json", entry(workspace / "decoder.py", 0), false},
      {"3.11/glob.meta.json", entry(fresh.path() / "lib" / "glob.py", 0), false},
  };
  for (const Row& r : rows) write_text(mypy / r.file, r.before);
  const std::optional<struct timespec> settled_at =
      date_last_run_after(paths.folder, {library_ / "os.py", library_ / "glob.py"});
  if (!settled_at) GTEST_SKIP() << kClockBehind;
  restamp_after(fresh.path() / "lib", *settled_at);

  ASSERT_TRUE(caches.begin_run(env_, workspace).has_value());
  for (const Row& r : rows) {
    EXPECT_EQ(read_text(mypy / r.file), r.kept ? r.before : unmatched(r.before)) << r.file;
  }
}

// A seeded session starts from a copy of the seed's caches, cleaned as
// before any run: mypy's entries get a time no source has, a module Python
// would take by its source's time becomes a seed (and one of a folder that
// is gone goes), anything that is not a regular file or folder is left
// out, and what a run writes into the copy, in place or anew, reaches
// neither the seed nor another session seeded from it. A mypy cache
// holding what mypy does not write is not used.
TEST_F(SessionCaches, ASeededSessionStartsFromACleanedCopyOfTheSeed) {
  TempDir ws;
  TempDir seed;
  TempDir elsewhere;
  const std::string meta = R"({"id": "builtins", "mtime": 1677000000, "hash": "ab12"})";
  write_text(seed.path() / "mypy" / "3.11" / "builtins.meta.json", meta);
  write_text(seed.path() / "mypy" / "3.11" / "builtins.data.json", R"({"names": {}})");
  write_text(seed.path() / "mypy" / ".gitignore", "*\n");
  write_text(elsewhere.path() / "secret", "kept");
  stdfs::create_symlink(elsewhere.path() / "secret",
                        seed.path() / "mypy" / "3.11" / "os.data.json");
  const stdfs::path os_py = library_ / "os.py";
  write_text(compiled(seed.path() / "bytecode", os_py, "os.cpython-311.pyc"),
             kTimestampHeader + "code");
  write_text(compiled(seed.path() / "bytecode", os_py, "abc.cpython-311.pyc"),
             kCheckedHeader + "code");
  write_text(compiled(seed.path() / "bytecode", elsewhere.path() / "gone" / "m.py",
                      "m.cpython-311.pyc"),
             kCheckedHeader + "code");
  const std::map<std::string, std::string> seeded = files_under(seed.path());

  SessionPythonCaches first(seed.path());
  const PythonCachePaths caches = first_run(first, ws.path());
  ASSERT_FALSE(caches.mypy.empty());
  EXPECT_EQ(files_under(caches.mypy),
            (std::map<std::string, std::string>{
                {".gitignore", "*\n"},
                {"3.11/builtins.data.json", R"({"names": {}})"},
                {"3.11/builtins.meta.json",
                 R"({"id": "builtins", "mtime": 18446744073709551615, "hash": "ab12"})"}}));
  const std::string lib = library_.relative_path().string();
  EXPECT_EQ(files_under(caches.bytecode),
            (std::map<std::string, std::string>{
                {lib + "/os.cpython-311.pyc", kSeed},
                {lib + "/abc.cpython-311.pyc", kCheckedHeader + "code"}}));
  // Written through the copy, as a run may.
  std::ofstream(caches.mypy / "3.11" / "builtins.data.json", std::ios::in | std::ios::out)
      << "PLANTED";
  write_text(caches.mypy / "3.11" / "planted.data.json", "{}");
  EXPECT_EQ(files_under(seed.path()), seeded);
  SessionPythonCaches second(seed.path());
  const PythonCachePaths again = first_run(second, ws.path());
  EXPECT_NE(again.folder, caches.folder);
  EXPECT_EQ(read_text(again.mypy / "3.11" / "builtins.data.json"), R"({"names": {}})");
  EXPECT_FALSE(stdfs::exists(again.mypy / "3.11" / "planted.data.json"));

  write_text(seed.path() / "mypy" / "3.11" / "cache.db", "SQLite format 3");
  SessionPythonCaches unknown(seed.path());
  const PythonCachePaths emptied = first_run(unknown, ws.path());
  EXPECT_FALSE(stdfs::exists(emptied.mypy));
  EXPECT_EQ(read_text(elsewhere.path() / "secret"), "kept");
}

// Debian's mypy, in `folder` with its cache `mypy`, checking `module`
// (written empty); what it logged, with -v.
std::string mypy_log(const stdfs::path& folder, const stdfs::path& mypy, const std::string& module,
                     bool verbose) {
  write_text(folder / module, "");
  process::Command check;
  check.program = vireton::testing::kSystemPython;
  check.args = {"-m", "mypy", module};
  if (verbose) check.args.emplace_back("-v");
  check.cwd = folder;
  check.env = {{"PATH", "/usr/bin:/bin"},
               {"MYPY_CACHE_DIR", mypy.string()},
               {"PYTHONDONTWRITEBYTECODE", "1"}};
  check.timeout = std::chrono::seconds(120);
  const process::Outcome out = process::run(check);
  EXPECT_EQ(out.exit_code, 0) << out.out << out.err;
  return out.err;
}

// Gives every data file of the mypy cache `mypy` a time long past, and its
// entry that time, as a cache written long before would have them.
constexpr const char* kAgeMypyCache = R"py(import glob, json, os, sys
for meta in glob.glob(os.path.join(sys.argv[1], "*", "*.meta.json")):
    with open(meta) as f:
        entry = json.load(f)
    entry["data_mtime"] = 1000000000
    with open(meta, "w") as f:
        json.dump(entry, f)
    os.utime(meta[:-len(".meta.json")] + ".data.json", (1000000000, 1000000000))
)py";

// mypy's cache warmed on one module and seeded into a session stays warm
// for another: mypy takes builtins' entry as the seed holds it, its data
// file's time kept, once it has checked the source's hash.
TEST_F(SessionCaches, ASeedOfMypysCacheKeepsItWarm) {
  TempDir seed;
  TempDir ws;
  (void)mypy_log(seed.path(), seed.path() / "mypy", "warm_up.py", false);
  process::Command age;
  age.program = vireton::testing::kSystemPython;
  age.args = {"-c", kAgeMypyCache, (seed.path() / "mypy").string()};
  age.env = {{"PATH", "/usr/bin:/bin"}};
  age.timeout = std::chrono::seconds(60);
  const process::Outcome aged = process::run(age);
  ASSERT_EQ(aged.exit_code, 0) << aged.err;
  if (HasFailure()) return;
  SessionPythonCaches caches(seed.path());
  const PythonCachePaths paths = first_run(caches, ws.path());
  std::istringstream log(mypy_log(ws.path(), paths.mypy, "calc.py", true));
  std::string said;
  for (std::string line; std::getline(log, line);) {
    if (line.find(" for builtins") != std::string::npos) said += line + "\n";
  }
  EXPECT_THAT(said, ::testing::HasSubstr("Updating mtime for builtins:"));
  EXPECT_THAT(said, ::testing::Not(::testing::HasSubstr("abandoned")));
}

// A mypy cache holding anything that is not an entry as mypy 1.x writes it
// or its bookkeeping is emptied: its entries could be trusted by time in a
// way this does not know. The bytecode is kept.
TEST_F(SessionCaches, AMypyCacheWithAnythingUnknownIsEmptied) {
  const std::vector<std::pair<const char*, const char*>> cases = {
      {"3.11/cache.db", "SQLite format 3"},
      {"3.11/calc.meta.json", "not JSON"},
      {"3.11/calc.meta.json", R"({"id": "calc", "mtime": 1.5})"},
      {"3.11/calc.meta.json", R"({"id": "calc", "mtime": "1"})"},
      {"3.11/calc.meta.json", R"({"id": "calc", "mtime": 1, "mtime": 2})"},
      {"3.11/calc.meta.json", R"({"id": "calc"})"},
      {"3.11/calc.meta.json", R"([1])"},
      {"3.11/calc.meta.json.a1b2c3", R"({"id": "calc", "mtime": 1})"},
      {"3.11/@deps.meta.json", R"({"snapshot": {}, "deps_meta": {}})"},
  };
  const stdfs::path os_py = library_ / "os.py";
  for (const auto& [file, text] : cases) {
    TempDir ws;
    SessionPythonCaches caches;
    const PythonCachePaths paths = first_run(caches, ws.path());
    ASSERT_FALSE(paths.mypy.empty());
    write_text(paths.mypy / "3.11/builtins.meta.json", R"({"id": "builtins", "mtime": 1})");
    write_text(paths.mypy / file, text);
    const stdfs::path pyc = compiled(paths.bytecode, os_py, "os.cpython-311.pyc");
    write_text(pyc, kCheckedHeader + "code");

    ASSERT_TRUE(caches.begin_run(env_, ws.path()).has_value()) << file;
    EXPECT_FALSE(stdfs::exists(paths.mypy)) << file << ": " << text;
    EXPECT_EQ(read_text(pyc), kCheckedHeader + "code") << file;
  }
}

// Real Python, between two runs of a session: a source folder outside the
// workspace is swapped by a rename for one whose module has the same size
// and modification time, and whose status changed long before the first
// run (a link to the standard library's json folder). The second run runs
// the module on disk, and a third, finding Python's own hash-checked
// module, neither compiles nor rewrites it again.
TEST_F(SessionCaches, AFolderSwappedByARenameIsJudgedByTheFilesOnDisk) {
  const stdfs::path real = library_ / "json" / "decoder.py";
  const std::string real_text = read_text(real);
  std::string stale_text = "MARK = 'stale'\n#";
  ASSERT_LT(stale_text.size(), real_text.size());
  stale_text.resize(real_text.size(), '#');
  stale_text.back() = '\n';
  struct stat st {};
  ASSERT_EQ(::stat(real.c_str(), &st), 0);

  TempDir src;
  TempDir ws;
  const stdfs::path lib = src.path() / "lib";
  const stdfs::path module = src.write("lib/decoder.py", stale_text);
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, module.c_str(), times, 0), 0);

  SessionPythonCaches caches;
  const auto run = [&](bool expect_written) {
    const std::optional<SessionPythonCaches::Use> use = caches.begin_run(env_, ws.path());
    EXPECT_TRUE(use.has_value());
    if (!use) return std::string();
    process::Command python;
    python.program = vireton::testing::kSystemPython;
    python.args = {"-c",
                   "import sys; sys.path.insert(0, sys.argv[1]); import decoder; "
                   "print(getattr(decoder, 'MARK', 'on disk'))",
                   lib.string()};
    python.env = {{"PATH", "/usr/bin:/bin"},
                  {"PYTHONPYCACHEPREFIX", use->paths().bytecode.string()}};
    python.timeout = std::chrono::seconds(60);
    const stdfs::path pyc = compiled(use->paths().bytecode, lib / "decoder.py",
                                     "decoder.cpython-311.pyc");
    struct stat before {};
    const bool existed = ::stat(pyc.c_str(), &before) == 0;
    const process::Outcome out = process::run(python);
    EXPECT_EQ(out.exit_code, 0) << out.err;
    struct stat after {};
    EXPECT_EQ(::stat(pyc.c_str(), &after), 0) << pyc;
    const bool written = !existed || before.st_ino != after.st_ino;
    EXPECT_EQ(written, expect_written) << out.out;
    return out.out;
  };
  EXPECT_EQ(run(true), "stale\n");
  stdfs::rename(lib, src.path() / "lib.old");
  stdfs::create_directory_symlink(library_ / "json", src.path() / "lib.new");
  stdfs::rename(src.path() / "lib.new", lib);
  EXPECT_EQ(run(true), "on disk\n");
  EXPECT_EQ(run(false), "on disk\n");
}

// A module a run compiled from a source that had settled before the run
// began (every entry on the way to it unchanged since) is checked by the
// hash of those bytes from then on, its code kept: the next run neither
// compiles nor rewrites it. One reached through a link made since, or
// copied with its times kept, still compiles again, as does one whose
// source changed after the run within the same second and size.
TEST_F(SessionCaches, ModulesSettledBeforeTheRunAreCheckedByTheHashOfWhatItCompiled) {
  TempDir ws;
  TempDir fresh;
  const stdfs::path settled = library_ / "colorsys.py";
  const stdfs::path linked = fresh.path() / "linked";
  stdfs::create_directory_symlink(library_ / "json", linked);
  struct stat st {};
  ASSERT_EQ(::stat(settled.c_str(), &st), 0);
  const stdfs::path copied = fresh.write("copied/palette.py", read_text(settled));
  const struct timespec times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, copied.c_str(), times, 0), 0);
  const stdfs::path edited = fresh.write("edited/shade.py", "SHADE = 'old'\n");

  SessionPythonCaches caches;
  struct Module {
    stdfs::path source;
    std::string name;
    bool keeps_code;
  };
  const std::vector<Module> modules = {
      {settled, "colorsys", true},
      {linked / "scanner.py", "scanner", false},
      {copied, "palette", false},
      {edited, "shade", false},
  };
  const auto run = [&](const PythonCachePaths& paths) {
    const process::Outcome out =
        run_python({"-c",
                    "import sys; sys.path[:0] = sys.argv[1:]\n"
                    "import colorsys, scanner, palette, shade\nprint(shade.SHADE)",
                    linked.string(), copied.parent_path().string(), edited.parent_path().string()},
                   {{"PYTHONPYCACHEPREFIX", paths.bytecode.string()}});
    EXPECT_EQ(out.exit_code, 0) << out.err;
    return out.out;
  };
  const auto pyc_of = [](const PythonCachePaths& paths, const Module& m) {
    return compiled(paths.bytecode, m.source, m.name + ".cpython-311.pyc");
  };
  const PythonCachePaths paths = first_run(caches, ws.path());
  ASSERT_FALSE(paths.bytecode.empty());
  EXPECT_EQ(run(paths), "old\n");
  std::map<std::string, std::string> first;
  for (const Module& m : modules) first[m.name] = read_text(pyc_of(paths, m));
  const std::optional<struct timespec> settled_at = date_last_run_after(paths.folder, {settled});
  if (!settled_at) GTEST_SKIP() << kClockBehind;
  restamp_after(linked, *settled_at);
  restamp_after(copied, *settled_at);
  // Same size, same second: Python's own check by time would not see it.
  ASSERT_EQ(::stat(edited.c_str(), &st), 0);
  write_text(edited, "SHADE = 'new'\n");
  const struct timespec edited_times[2] = {st.st_atim, st.st_mtim};
  ASSERT_EQ(::utimensat(AT_FDCWD, edited.c_str(), edited_times, 0), 0);
  restamp_after(edited, *settled_at);

  ASSERT_TRUE(caches.begin_run(env_, ws.path()).has_value());
  const process::Outcome hashed = run_python(
      {"-c",
       "import importlib.util, sys\n"
       "print(importlib.util.source_hash(open(sys.argv[1], 'rb').read()).hex())",
       settled.string()});
  ASSERT_EQ(hashed.exit_code, 0) << hashed.err;
  std::map<const Module*, ino_t> inodes;
  for (const Module& m : modules) {
    const std::string now = read_text(pyc_of(paths, m));
    if (!m.keeps_code) {
      EXPECT_EQ(now, kSeed) << m.name;
      continue;
    }
    ASSERT_GT(first[m.name].size(), 16u) << m.name;
    EXPECT_EQ(now.substr(0, 4), first[m.name].substr(0, 4)) << m.name;
    EXPECT_EQ(now.substr(4, 4), std::string("\x03\0\0\0", 4)) << m.name;
    std::string hex;
    for (const char c : now.substr(8, 8)) {
      hex += fmt::format("{:02x}", static_cast<unsigned char>(c));
    }
    EXPECT_EQ(hex + "\n", hashed.out) << m.name;
    EXPECT_EQ(now.substr(16), first[m.name].substr(16)) << m.name;
    ASSERT_EQ(::stat(pyc_of(paths, m).c_str(), &st), 0);
    inodes[&m] = st.st_ino;
  }
  EXPECT_EQ(run(paths), "new\n");
  for (const auto& [m, inode] : inodes) {
    ASSERT_EQ(::stat(pyc_of(paths, *m).c_str(), &st), 0);
    EXPECT_EQ(st.st_ino, inode) << m->name << " was compiled again";
  }
}

// The folder is made in this program's temporary folder on the first run,
// held by one run at a time, and removed when the session goes. Making it
// removes what killed processes left: only folders whose mark names a
// process that is gone and that nobody holds.
TEST_F(SessionCaches, FolderGoesWithTheSessionAndSweepsOnlyWhatGoneOwnersLeft) {
  const std::optional<std::string> init = ::vireton::fs::owner_mark(1);
  ASSERT_TRUE(init.has_value()) << "/proc cannot be read";
  const std::size_t start_at = init->find("\nstart ") + 7;
  const std::size_t start_end = init->find('\n', start_at);
  const std::string init_start = init->substr(start_at, start_end - start_at);
  const auto with = [&](const std::string& what, const std::string& value) {
    std::string mark = *init;
    if (what == "pid") mark.replace(4, init->find('\n') - 4, value);
    if (what == "start") mark.replace(start_at, start_end - start_at, value);
    if (what == "boot") mark.replace(start_end + 6, mark.size() - start_end - 7, value);
    return mark;
  };
  const std::string prefix(kPythonCacheFolderPrefix);
  const std::string dead = std::to_string(kDeadPid);
  struct Folder {
    std::string name;
    std::optional<std::string> mark;  // none: no mark file
    bool swept;
  };
  const std::vector<Folder> folders = {
      {prefix + dead + "-aaaaaa", with("pid", dead), true},
      {prefix + "1-bbbbbb", with("start", init_start + "1"), true},
      {prefix + "1-cccccc", with("boot", "00000000-0000-0000-0000-000000000000"), true},
      {prefix + "1-dddddd", init, false},
      {prefix + "40000-backup", std::nullopt, false},
      {prefix + dead + "-eeeeee", "pid " + dead + "\n", false},
      {prefix + dead + "-ffffff", std::nullopt, false},
      {prefix + dead + "-gggggg", with("pid", dead), false},
  };
  for (const Folder& f : folders) {
    tmp_.write(f.name + "/bytecode/usr/lib/os.cpython-311.pyc", "compiled");
    if (f.mark) tmp_.write(f.name + "/" + std::string(::vireton::fs::kOwnerMarkFile), *f.mark);
  }
  // The mark of the last is held; the one before has a lock file of an
  // older layout, but no mark.
  tmp_.write(folders[6].name + "/lock", "");
  const std::optional<::vireton::fs::FileLock> holder = ::vireton::fs::FileLock::try_lock(
      tmp_.path() / folders[7].name / std::string(::vireton::fs::kOwnerMarkFile));
  ASSERT_TRUE(holder.has_value());
  // A mark that is a link to a dead owner's, and a folder that is a link to
  // a dead owner's folder: neither is taken for a mark or a folder.
  TempDir elsewhere;
  elsewhere.write("gone/" + std::string(::vireton::fs::kOwnerMarkFile), with("pid", dead));
  const std::string linked_mark = prefix + dead + "-hhhhhh";
  stdfs::create_directory(tmp_.path() / linked_mark);
  stdfs::create_symlink(elsewhere.path() / "gone" / std::string(::vireton::fs::kOwnerMarkFile),
                        tmp_.path() / linked_mark / std::string(::vireton::fs::kOwnerMarkFile));
  const std::string linked_folder = prefix + dead + "-iiiiii";
  stdfs::create_directory_symlink(elsewhere.path() / "gone", tmp_.path() / linked_folder);

  std::set<std::string> left = {linked_mark, linked_folder};
  for (const Folder& f : folders) {
    if (!f.swept) left.insert(f.name);
  }
  TempDir ws;
  stdfs::path folder;
  {
    SessionPythonCaches caches;
    {
      const std::optional<SessionPythonCaches::Use> use = caches.begin_run(env_, ws.path());
      ASSERT_TRUE(use.has_value());
      folder = use->paths().bytecode.parent_path();
      EXPECT_EQ(use->paths().mypy, folder / "mypy");
      EXPECT_EQ(folder.parent_path(), tmp_.path());
      EXPECT_TRUE(folder.filename().string().starts_with(prefix + std::to_string(::getpid()) + "-"));
      EXPECT_EQ(stdfs::status(folder).permissions(), stdfs::perms::owner_all);
      EXPECT_EQ(read_text(folder / std::string(::vireton::fs::kOwnerMarkFile)),
                ::vireton::fs::owner_mark(::getpid()).value_or("?"));
      std::set<std::string> now = left;
      now.insert(folder.filename());
      EXPECT_EQ(names_in(tmp_.path()), now);
      // One run at a time: another gets none and makes a folder of its own.
      EXPECT_FALSE(caches.begin_run(env_, ws.path()).has_value());
    }
    const std::optional<SessionPythonCaches::Use> again = caches.begin_run(env_, ws.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->paths().bytecode.parent_path(), folder);
  }
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(names_in(tmp_.path()), left);
  EXPECT_EQ(read_text(tmp_.path() / (prefix + "40000-backup") / "bytecode/usr/lib/os.cpython-311.pyc"),
            "compiled");
  EXPECT_EQ(read_text(elsewhere.path() / "gone" / std::string(::vireton::fs::kOwnerMarkFile)),
            with("pid", dead));
}

EnvLookup lookup_of(std::map<std::string, std::string> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    const auto found = vars.find(std::string(name));
    if (found == vars.end()) return std::nullopt;
    return found->second;
  };
}

// Where the caches of a workspace are kept: the folder VIRETON_CACHE_DIR
// names, else one per workspace in the user's cache folder; nowhere
// without one, nor where the workspace (through a link too) holds it.
TEST(KeptCachesPlaceOf, AWorkspaceIsTheUsersCacheFolderOrTheOneNamed) {
  TempDir ws;
  TempDir home;
  stdfs::create_directory_symlink(ws.path(), home.path() / "into-ws");
  const std::string key = sha256_hex(stdfs::canonical(ws.path()).string()).substr(0, 32);
  const std::string h = home.path().string();
  struct Case {
    std::map<std::string, std::string> env;
    std::optional<stdfs::path> folder;
  };
  const std::vector<Case> cases = {
      {{{"VIRETON_CACHE_DIR", h + "/suite/"}, {"XDG_CACHE_HOME", h + "/x"}}, h + "/suite"},
      {{{"VIRETON_CACHE_DIR", "relative"}, {"XDG_CACHE_HOME", h + "/x"}},
       h + "/x/vireton/python/" + key},
      {{{"XDG_CACHE_HOME", ""}, {"HOME", h}}, h + "/.cache/vireton/python/" + key},
      {{{"XDG_CACHE_HOME", "cache"}}, std::nullopt},
      {{}, std::nullopt},
      {{{"HOME", ws.path().string()}}, std::nullopt},
      {{{"XDG_CACHE_HOME", h + "/into-ws/cache"}}, std::nullopt},
      {{{"VIRETON_CACHE_DIR", h + "/into-ws"}}, std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<KeptCachesPlace> place =
        kept_python_caches_place(lookup_of(c.env), ws.path());
    EXPECT_EQ(place ? std::optional(place->path()) : std::nullopt, c.folder)
        << (c.env.empty() ? "no variables" : c.env.begin()->first + "=" + c.env.begin()->second);
  }
}

class KeptCaches : public SessionCaches {
 protected:
  std::shared_ptr<KeptPythonCaches> open_kept() {
    const std::optional<KeptCachesPlace> place = kept_python_caches_place(
        lookup_of({{"XDG_CACHE_HOME", home_.path().string()}}), ws_.path());
    EXPECT_TRUE(place.has_value());
    return place ? KeptPythonCaches::open(*place) : nullptr;
  }

  TempDir home_;
  TempDir ws_;
};

// Each run holds a slot of its own while it lasts; a run that finds every
// slot held gets none. A slot let go is cleaned for its next run as a
// session's caches are, whichever process it is, and keeps nothing of a
// project that is gone.
TEST_F(KeptCaches, EachRunHoldsASlotOfItsOwnCleanedForIt) {
  const std::shared_ptr<KeptPythonCaches> kept = open_kept();
  ASSERT_NE(kept, nullptr);
  EXPECT_EQ(kept->path().parent_path().parent_path(), home_.path() / "vireton");
  std::vector<KeptPythonCaches::Run> runs;
  std::set<stdfs::path> folders;
  for (int i = 0; i < kKeptPythonCacheSlots; ++i) {
    std::optional<KeptPythonCaches::Run> run = KeptPythonCaches::begin_run(kept, ws_.path());
    ASSERT_TRUE(run.has_value()) << i;
    folders.insert(run->paths().folder);
    EXPECT_EQ(run->paths().bytecode, run->paths().folder / "bytecode");
    EXPECT_EQ(run->paths().mypy, run->paths().folder / "mypy");
    runs.push_back(std::move(*run));
  }
  EXPECT_EQ(folders.size(), static_cast<std::size_t>(kKeptPythonCacheSlots));
  // Another process's view of the same folder.
  const std::shared_ptr<KeptPythonCaches> again = open_kept();
  ASSERT_NE(again, nullptr);
  EXPECT_FALSE(KeptPythonCaches::begin_run(again, ws_.path()).has_value());

  const stdfs::path bytecode = runs.front().paths().bytecode;
  const stdfs::path mypy = runs.front().paths().mypy;
  const stdfs::path os_py = library_ / "os.py";
  write_text(compiled(bytecode, os_py, "os.cpython-311.pyc"), kTimestampHeader + "code");
  write_text(compiled(bytecode, os_py, "abc.cpython-311.pyc"), kCheckedHeader + "code");
  write_text(compiled(bytecode, stdfs::canonical(ws_.path()) / "calc.py", "calc.cpython-311.pyc"),
             kCheckedHeader + "code");
  write_text(mypy / "3.11" / "calc.meta.json", R"({"id": "calc", "mtime": 1700000000})");
  // Of a project removed since.
  const stdfs::path gone = home_.path() / "gone" / "project";
  write_text(compiled(bytecode, gone / "m.py", "m.cpython-311.pyc"), kCheckedHeader + "code");
  runs.erase(runs.begin());
  const std::optional<KeptPythonCaches::Run> next = KeptPythonCaches::begin_run(again, ws_.path());
  ASSERT_TRUE(next.has_value());
  EXPECT_EQ(next->paths().bytecode, bytecode);
  EXPECT_EQ(read_text(compiled(bytecode, os_py, "os.cpython-311.pyc")), kSeed);
  EXPECT_EQ(read_text(compiled(bytecode, os_py, "abc.cpython-311.pyc")), kCheckedHeader + "code");
  EXPECT_FALSE(stdfs::exists(bytecode / stdfs::canonical(ws_.path()).relative_path()));
  EXPECT_FALSE(stdfs::exists(bytecode / home_.path().relative_path() / "gone"));
  EXPECT_EQ(read_text(mypy / "3.11" / "calc.meta.json"),
            R"({"id": "calc", "mtime": 18446744073709551615})");
}

// Together the kept caches of all workspaces stay within their bound: the
// least recently used go first, but never one a run is using, nor the
// caches of the run that finds them over it.
TEST_F(KeptCaches, AllWorkspacesTogetherStayWithinTheBound) {
  const stdfs::path all = home_.path() / "vireton" / "python";
  const auto kept_as = [&](const std::string& name, std::uint64_t bytes, std::time_t used) {
    write_text(all / name / "format", std::string(kKeptPythonCachesFormat));
    write_text(all / name / "slot-0" / "size", std::to_string(bytes));
    const struct timespec times[2] = {{used, 0}, {used, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (all / name / "slot-0" / "size").c_str(), times, 0), 0);
    stdfs::permissions(all / name, stdfs::perms::owner_all);
    stdfs::permissions(all / name / "slot-0", stdfs::perms::owner_all);
  };
  const std::uint64_t half = kKeptPythonCachesBytes / 2;
  kept_as("in-use", half, 1000);
  kept_as("old", half, 2000);
  kept_as("newer", half, 3000);
  stdfs::permissions(all, stdfs::perms::owner_all);
  stdfs::permissions(all.parent_path(), stdfs::perms::owner_all);
  const std::optional<fs::FileLock> user = fs::FileLock::try_lock(all / "in-use" / "users");
  ASSERT_TRUE(user.has_value());
  // Its run records its size, which has changed.
  const std::shared_ptr<KeptPythonCaches> kept = open_kept();
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(KeptPythonCaches::begin_run(kept, ws_.path()).has_value());
  EXPECT_EQ(names_in(all), (std::set<std::string>{"in-use", "newer", kept->path().filename()}));
}

// Where grading's bytecode is kept: a folder per interpreter, beside the
// kept caches, whose key changes with the interpreter's path and with the
// file it leads to; nowhere without a cache folder or an interpreter that
// can be told.
TEST(KeptGradingPlaceOf, EachInterpreterHasAFolderOfItsOwn) {
  TempDir home;
  TempDir bin;
  const stdfs::path python = bin.path() / "python3";
  write_text(python, "an interpreter");
  stdfs::create_symlink(python, bin.path() / "python");
  const std::string h = home.path().string();
  const auto key_of = [](const std::optional<KeptCachesPlace>& place) {
    return place ? place->path().filename().string() : std::string();
  };
  const EnvLookup xdg = lookup_of({{"XDG_CACHE_HOME", h + "/x"}});
  const std::string key = key_of(kept_grading_bytecode_place(xdg, python));
  ASSERT_EQ(key.size(), 32U);
  struct Case {
    std::map<std::string, std::string> env;
    stdfs::path interpreter;
    std::optional<stdfs::path> folder;
  };
  const std::vector<Case> cases = {
      {{{"VIRETON_CACHE_DIR", h + "/suite/"}, {"XDG_CACHE_HOME", h + "/x"}}, python,
       h + "/suite/grading/" + key},
      {{{"XDG_CACHE_HOME", h + "/x"}}, python, h + "/x/vireton/grading/" + key},
      {{{"HOME", h}}, python, h + "/.cache/vireton/grading/" + key},
      {{}, python, std::nullopt},
      {{{"HOME", h}}, "python3", std::nullopt},
      {{{"HOME", h}}, bin.path() / "gone", std::nullopt},
  };
  for (const Case& c : cases) {
    const std::optional<KeptCachesPlace> place =
        kept_grading_bytecode_place(lookup_of(c.env), c.interpreter);
    EXPECT_EQ(place ? std::optional(place->path()) : std::nullopt, c.folder) << c.interpreter;
  }
  // Another path to the same file, and the same path to another build.
  EXPECT_NE(key_of(kept_grading_bytecode_place(xdg, bin.path() / "python")), key);
  const struct timespec later[2] = {{UTIME_OMIT, 0}, {1'800'000'000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, python.c_str(), later, 0), 0);
  EXPECT_NE(key_of(kept_grading_bytecode_place(xdg, python)), key);
}

class KeptGrading : public ::testing::Test {
 protected:
  void SetUp() override { write_text(python_, "an interpreter"); }

  std::optional<KeptCachesPlace> place_of(const stdfs::path& interpreter) const {
    return kept_grading_bytecode_place(lookup_of({{"XDG_CACHE_HOME", home_.path().string()}}),
                                       interpreter);
  }
  std::unique_ptr<KeptGradingBytecode> open_for(const stdfs::path& interpreter) const {
    const std::optional<KeptCachesPlace> place = place_of(interpreter);
    EXPECT_TRUE(place.has_value());
    return place ? KeptGradingBytecode::open(*place, interpreter) : nullptr;
  }

  TempDir home_;
  TempDir bin_;
  const stdfs::path python_ = bin_.path() / "python3";
  const stdfs::path all_ = home_.path() / "vireton" / "grading";
};

// Only what this program wrote, as recorded once the probe and the warm-up
// ended, is there for the next eval, in the probe's bytecode and in the
// warmed mypy caches alike: a file written after that, one rewritten in
// place, a link and whatever lies there with no record at all are removed
// before the next probe runs.
TEST_F(KeptGrading, OnlyWhatThisProgramWroteIsKept) {
  struct Folder {
    const char* name;
    stdfs::path (*of)(const KeptGradingBytecode&);
    const char* record;
  };
  const Folder folders[] = {
      {"the probe's bytecode", [](const KeptGradingBytecode& k) { return k.bytecode(); },
       "written"},
      {"the warmed mypy caches", [](const KeptGradingBytecode& k) { return k.mypy_seed(); },
       "seed-written"},
  };
  for (const Folder& f : folders) {
    SCOPED_TRACE(f.name);
    stdfs::remove_all(all_);
    const std::unique_ptr<KeptGradingBytecode> probed = open_for(python_);
    ASSERT_NE(probed, nullptr);
    const stdfs::path kept = f.of(*probed);
    EXPECT_EQ(kept.parent_path().parent_path(), all_);
    EXPECT_TRUE(stdfs::is_empty(kept));
    const stdfs::path lib = kept / "usr" / "lib" / "python3.11";
    write_text(lib / "os.cpython-311.pyc", kTimestampHeader + "os");
    write_text(lib / "json" / "decoder.cpython-311.pyc", kTimestampHeader + "decoder");
    write_text(lib / "abc.cpython-311.pyc", kTimestampHeader + "abc");
    probed->record();

    // Another process, the same size in place, then beside them.
    std::ofstream(lib / "abc.cpython-311.pyc", std::ios::in | std::ios::out) << "PLANTED";
    write_text(lib / "json" / "encoder.cpython-311.pyc", kTimestampHeader + "planted");
    stdfs::create_symlink(lib / "os.cpython-311.pyc", lib / "re.cpython-311.pyc");
    const std::unique_ptr<KeptGradingBytecode> next = open_for(python_);
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(f.of(*next), kept);
    const std::map<std::string, std::string> written = {
        {"usr/lib/python3.11/os.cpython-311.pyc", kTimestampHeader + "os"},
        {"usr/lib/python3.11/json/decoder.cpython-311.pyc", kTimestampHeader + "decoder"}};
    EXPECT_EQ(files_under(kept), written);

    stdfs::remove(kept.parent_path() / f.record);
    EXPECT_NE(open_for(python_), nullptr);
    EXPECT_TRUE(files_under(kept).empty());
  }
}

// A folder kept another way (another version of the program), another
// user's or one others may enter is set aside, never entered, and made
// anew; so is the folder VIRETON_CACHE_DIR names when it is not the kept
// caches' own, which stays theirs to use for the verifier's.
TEST_F(KeptGrading, FoldersNotTheProgramsOwnAreSetAside) {
  const std::optional<KeptCachesPlace> place = place_of(python_);
  ASSERT_TRUE(place.has_value());
  const stdfs::path folder = place->path();
  write_text(folder / "format", "vireton grading bytecode 0\n");
  write_text(folder / "bytecode" / "os.cpython-311.pyc", kTimestampHeader + "planted");
  ASSERT_NE(open_for(python_), nullptr);
  EXPECT_EQ(read_text(folder / "format"), kKeptGradingBytecodeFormat);
  EXPECT_TRUE(stdfs::is_empty(folder / "bytecode"));
  EXPECT_EQ(names_in(all_), (std::set<std::string>{folder.filename()}));

  stdfs::permissions(folder, stdfs::perms::group_exec, stdfs::perm_options::add);
  write_text(folder / "bytecode" / "os.cpython-311.pyc", kTimestampHeader + "planted");
  ASSERT_NE(open_for(python_), nullptr);
  EXPECT_EQ(stdfs::status(folder).permissions(), stdfs::perms::owner_all);
  EXPECT_TRUE(stdfs::is_empty(folder / "bytecode"));

  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(folder.c_str(), 65534, 65534), 0);
    struct stat st {};
    ASSERT_NE(open_for(python_), nullptr);
    ASSERT_EQ(::stat(folder.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0U);
  }

  TempDir named;
  const EnvLookup suite = lookup_of({{"VIRETON_CACHE_DIR", (named.path() / "suite").string()}});
  write_text(named.path() / "suite" / "notes", "the user's own");
  stdfs::permissions(named.path() / "suite", stdfs::perms::owner_all);
  const std::optional<KeptCachesPlace> in_suite = kept_grading_bytecode_place(suite, python_);
  ASSERT_TRUE(in_suite.has_value());
  ASSERT_NE(KeptGradingBytecode::open(*in_suite, python_), nullptr);
  EXPECT_EQ(read_text(named.path() / "suite" / "format"), kKeptPythonCachesFormat);
  EXPECT_FALSE(stdfs::exists(named.path() / "suite" / "notes"));
  bool aside = false;
  for (const auto& e : stdfs::directory_iterator(named.path())) {
    aside = aside || (e.path().filename().string().starts_with("suite.set-aside-") &&
                      read_text(e.path() / "notes") == "the user's own");
  }
  EXPECT_TRUE(aside) << "the user's folder was not left beside";
  TempDir ws;
  const std::optional<KeptCachesPlace> verifiers = kept_python_caches_place(suite, ws.path());
  ASSERT_TRUE(verifiers.has_value());
  const std::shared_ptr<KeptPythonCaches> kept = KeptPythonCaches::open(*verifiers);
  ASSERT_NE(kept, nullptr);
  ASSERT_TRUE(KeptPythonCaches::begin_run(kept, ws.path()).has_value());
  EXPECT_TRUE(stdfs::is_directory(in_suite->path() / "bytecode"));
}

// The kept bytecode of all interpreters stays within its bound: that of
// an interpreter that is gone goes, then the least recently used, never
// one in use.
TEST_F(KeptGrading, AllInterpretersTogetherStayWithinTheBound) {
  const auto kept_as = [&](const std::string& name, const stdfs::path& interpreter,
                           std::uint64_t bytes, std::time_t used) {
    write_text(all_ / name / "format", std::string(kKeptGradingBytecodeFormat));
    write_text(all_ / name / "interpreter", interpreter.string());
    write_text(all_ / name / "size", std::to_string(bytes));
    const struct timespec times[2] = {{used, 0}, {used, 0}};
    EXPECT_EQ(::utimensat(AT_FDCWD, (all_ / name / "size").c_str(), times, 0), 0);
    stdfs::permissions(all_ / name, stdfs::perms::owner_all);
  };
  const std::uint64_t half = kKeptGradingBytecodeBytes / 2;
  kept_as("gone", bin_.path() / "venv" / "python3", 1, 4000);
  kept_as("in-use", python_, half, 1000);
  kept_as("old", python_, half, 2000);
  // Room for the bytecode recorded below.
  kept_as("newer", python_, half - (std::uint64_t{1} << 20), 3000);
  stdfs::permissions(all_, stdfs::perms::owner_all);
  stdfs::permissions(all_.parent_path(), stdfs::perms::owner_all);
  const std::optional<fs::FileLock> user = fs::FileLock::try_lock(all_ / "in-use" / "users");
  ASSERT_TRUE(user.has_value());
  const std::unique_ptr<KeptGradingBytecode> kept = open_for(python_);
  ASSERT_NE(kept, nullptr);
  write_text(kept->bytecode() / "os.cpython-311.pyc", kTimestampHeader + "os");
  kept->record();
  EXPECT_EQ(names_in(all_),
            (std::set<std::string>{"in-use", "newer", kept->bytecode().parent_path().filename()}));
}

}  // namespace
}  // namespace vireton::tools
