#include "vireton/tools/sandbox/python_caches.h"

#include <limits.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "support/toolchains.h"
#include "vireton/base/fs.h"
#include "vireton/base/process.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::TempDir;

// No process has it: pids stop far below (at most 2^22 on Linux).
constexpr pid_t kDeadPid = INT_MAX;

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

// The folder of Debian's standard library: sources installed long before
// any test runs, unchanged since.
stdfs::path standard_library() {
  process::Command ask;
  ask.program = vireton::testing::kSystemPython;
  ask.args = {"-c", "import os; print(os.path.dirname(os.__file__))"};
  ask.env = {{"PATH", "/usr/bin:/bin"}};
  ask.timeout = std::chrono::seconds(60);
  const process::Outcome out = process::run(ask);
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
  const process::Environment env_ = {{"PATH", "/usr/bin:/bin"}, {"TMPDIR", tmp_.path()}};
  stdfs::path library_;
};

// Before each run the workspace's bytecode goes, under the workspace's path
// as given (here through a link) and its real one, whatever its sources'
// times say; so does everything whose source is new, gone or reached
// through a new link, and whatever is no compiled module. Bytecode of
// sources unchanged since before the run that compiled them stays.
TEST_F(SessionCaches, BytecodeOfTheWorkspaceAndOfChangedSourcesIsRemovedBeforeEachRun) {
  TempDir src;
  const stdfs::path workspace = src.path() / "ws";
  stdfs::create_directory_symlink(library_ / "json", workspace);
  src.write("new.py", "x = 1\n");
  stdfs::create_symlink(library_ / "os.py", src.path() / "linked.py");

  SessionPythonCaches caches;
  const stdfs::path bytecode = first_run(caches, workspace).bytecode;
  ASSERT_FALSE(bytecode.empty());
  const stdfs::path os_py = library_ / "os.py";
  const std::vector<stdfs::path> kept = {
      compiled(bytecode, os_py, "os.cpython-311.pyc"),
      compiled(bytecode, os_py, "os.cpython-311.opt-1.pyc"),
      compiled(bytecode, os_py, "os.cpython-311-pytest-7.2.1.pyc"),
  };
  const std::vector<stdfs::path> removed = {
      compiled(bytecode, workspace / "__init__.py", "__init__.cpython-311.pyc"),
      compiled(bytecode, library_ / "json" / "decoder.py", "decoder.cpython-311.pyc"),
      compiled(bytecode, src.path() / "new.py", "new.cpython-311.pyc"),
      compiled(bytecode, src.path() / "gone.py", "gone.cpython-311.pyc"),
      compiled(bytecode, src.path() / "linked.py", "linked.cpython-311.pyc"),
      compiled(bytecode, os_py, "os.cpython-311.pyc.140234"),
      compiled(bytecode, os_py, "os.pyc"),
      compiled(bytecode, os_py, ".pyc"),
      compiled(bytecode, os_py, "notes.txt"),
  };
  for (const auto& file : kept) write_text(file, "compiled");
  for (const auto& file : removed) write_text(file, "compiled");
  const stdfs::path link = compiled(bytecode, os_py, "abc.cpython-311.pyc");
  stdfs::create_symlink(kept[0], link);

  const std::optional<SessionPythonCaches::Use> second = caches.begin_run(env_, workspace);
  ASSERT_TRUE(second.has_value());
  EXPECT_EQ(second->paths().bytecode, bytecode);
  for (const auto& file : kept) EXPECT_TRUE(stdfs::exists(file)) << file;
  for (const auto& file : removed) EXPECT_FALSE(stdfs::exists(file)) << file;
  EXPECT_FALSE(stdfs::exists(stdfs::symlink_status(link))) << link;
  // The sources are what they were.
  EXPECT_TRUE(stdfs::is_regular_file(library_ / "json" / "decoder.py"));
  EXPECT_EQ(src.read("new.py"), "x = 1\n");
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
    write_text(pyc, "compiled");

    ASSERT_TRUE(caches.begin_run(env_, ws.path()).has_value()) << file;
    EXPECT_FALSE(stdfs::exists(paths.mypy)) << file << ": " << text;
    EXPECT_TRUE(stdfs::exists(pyc)) << file;
  }
}

// The folder is made on the first run, named for this process and outside
// the workspace, held by one run at a time, and removed when the session
// goes. Making it removes what dead processes left: only folders of this
// user, named as these are, whose lock nobody holds.
TEST_F(SessionCaches, FolderGoesWithTheSessionAndSweepsWhatDeadProcessesLeft) {
  const auto name = [](pid_t pid, const char* tail) {
    return std::string(kPythonCacheFolderPrefix) + std::to_string(pid) + "-" + tail;
  };
  const std::string swept = name(kDeadPid, "aaaaaa");
  const std::string swept_with_lock = name(kDeadPid, "gggggg");
  const std::string live = name(1, "bbbbbb");
  const std::string held = name(kDeadPid, "cccccc");
  const std::string not_a_folder = name(kDeadPid, "dddddd");
  const std::string other_name = name(kDeadPid, "eeeee");
  const std::string no_pid = std::string(kPythonCacheFolderPrefix) + "x-ffffff";
  tmp_.write(swept + "/bytecode/usr/lib/os.cpython-311.pyc", "compiled");
  tmp_.write(swept_with_lock + "/lock", "");
  tmp_.write(live + "/lock", "");
  tmp_.write(held + "/lock", "");
  tmp_.write(not_a_folder, "");
  tmp_.write(other_name + "/lock", "");
  tmp_.write(no_pid + "/lock", "");
  const std::optional<::vireton::fs::FileLock> holder =
      ::vireton::fs::FileLock::try_lock(tmp_.path() / held / "lock");
  ASSERT_TRUE(holder.has_value());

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
      EXPECT_TRUE(folder.filename().string().starts_with(name(::getpid(), "")));
      EXPECT_EQ(names_in(tmp_.path()),
                (std::set<std::string>{folder.filename(), live, held, not_a_folder, other_name,
                                       no_pid}));
      // One run at a time: another gets none and makes a folder of its own.
      EXPECT_FALSE(caches.begin_run(env_, ws.path()).has_value());
    }
    const std::optional<SessionPythonCaches::Use> again = caches.begin_run(env_, ws.path());
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(again->paths().bytecode.parent_path(), folder);
  }
  EXPECT_FALSE(stdfs::exists(folder));
  EXPECT_EQ(names_in(tmp_.path()),
            (std::set<std::string>{live, held, not_a_folder, other_name, no_pid}));
}

}  // namespace
}  // namespace vireton::tools
