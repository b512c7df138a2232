#include "vireton/tools/sandbox/sandbox.h"

#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <cstddef>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/python_attempt.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/python_caches.h"

namespace vireton::tools {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAreArray;
using ::testing::HasSubstr;

const std::string kProbe = ::vireton::testing::probe_path();
const std::string kFffd = "\xEF\xBF\xBD";

SandboxPolicy offline_policy() { return SandboxPolicy{{}, true, std::nullopt}; }

SandboxOutput run_probe(const std::vector<std::string>& args,
                        std::chrono::milliseconds timeout = 10s) {
  return sandbox_run_in_job(offline_policy(), kProbe, args, "/", timeout);
}

// ---------------------------------------------------------------------------
// Which names pass.

TEST(EnvNameAllowed, FollowsTheAllowlistWithSecretsRefusedFirst) {
  struct Case {
    const char* name;
    bool allowed;
  };
  const Case cases[] = {
      // Tools' own folders and settings.
      {"PATH", true}, {"HOME", true}, {"USER", true}, {"LANG", true},
      {"LC_ALL", true}, {"lc_ctype", true}, {"TERM", true}, {"TMPDIR", true},
      {"TMP", true}, {"TEMP", true}, {"XDG_CACHE_HOME", true}, {"XDG_RUNTIME_DIR", true},
      {"GOCACHE", true}, {"GOPATH", true}, {"GOMODCACHE", true}, {"GOROOT", true},
      {"GOFLAGS", true}, {"CARGO_HOME", true}, {"CARGO_TARGET_DIR", true},
      {"RUSTUP_HOME", true}, {"RUST_BACKTRACE", true}, {"RUSTFLAGS", true},
      {"RUSTC", true}, {"RUSTDOC", true}, {"npm_config_cache", true},
      // Compared upper-cased, so letter case does not matter.
      {"Path", true}, {"Cargo_Home", true},
      // Secret-looking names lose even against a prefix that allows them.
      {"ANTHROPIC_API_KEY", false}, {"OPENAI_APIKEY", false}, {"GITHUB_TOKEN", false},
      {"CARGO_REGISTRY_TOKEN", false}, {"CARGO_REGISTRIES_CORP_CREDENTIAL_PROVIDER", false},
      {"RUST_SECRET_THING", false}, {"RUSTUP_PASSWORD", false}, {"XDG_PASSWD_FILE", false},
      {"npm_config__auth", false}, {"npm_config__authToken", false},
      {"npm_config_//registry.example/:_password", false}, {"npm_config_key", false},
      {"lc_api_key", false},
      // On no list.
      {"OLLAMA_HOST", false}, {"NO_COLOR", false}, {"SHELL", false}, {"PWD", false},
      {"LD_PRELOAD", false}, {"LD_LIBRARY_PATH", false}, {"GOPROXY", false},
      {"PATHX", false}, {"XPATH", false}, {"CARGO", false}, {"LC", false},
      // The Windows names have Linux counterparts instead.
      {"USERPROFILE", false}, {"APPDATA", false}, {"SYSTEMROOT", false}, {"COMSPEC", false},
  };
  const SandboxPolicy policy;
  for (const Case& c : cases) {
    EXPECT_EQ(env_name_allowed(policy, c.name), c.allowed) << c.name;
  }
}

TEST(EnvNameAllowed, ExtraNamesMatchTheUpperCasedNameExactly) {
  const SandboxPolicy policy{{"MY_TOOL_HOME", "lower_entry", "SERVICE_TOKEN"}, false, std::nullopt};
  EXPECT_TRUE(env_name_allowed(policy, "MY_TOOL_HOME"));
  EXPECT_TRUE(env_name_allowed(policy, "my_tool_home"));
  EXPECT_FALSE(env_name_allowed(policy, "MY_TOOL_HOMES"));
  EXPECT_FALSE(env_name_allowed(policy, "MY_TOOL"));
  // An entry not written in upper case can never match an upper-cased name.
  EXPECT_FALSE(env_name_allowed(policy, "lower_entry"));
  EXPECT_FALSE(env_name_allowed(policy, "LOWER_ENTRY"));
  // Listing a secret-looking name does not let it through.
  EXPECT_FALSE(env_name_allowed(policy, "SERVICE_TOKEN"));
}

// ---------------------------------------------------------------------------
// The environment a child gets.

TEST(ChildEnvironment, KeepsAllowedNamesInByteOrderAndSetsCargosVariables) {
  const process::Environment source = {
      {"TERM", "xterm"},          {"ANTHROPIC_API_KEY", "sk-1"},
      {"Path", "/mixed"},         {"PATH", "/usr/bin"},
      {"CARGO_TERM_COLOR", "always"}, {"CARGO_NET_OFFLINE", "false"},
      {"HOME", "/home/dev"},      {"HOME", "/second/home"},
      {"OLLAMA_HOST", "x"},       {"lc_all", "C"},
      {"MY_TOOL_HOME", "/opt/t"},
  };
  struct Case {
    SandboxPolicy policy;
    process::Environment expected;
  };
  const Case cases[] = {
      {SandboxPolicy{{}, true, std::nullopt},
       {{"CARGO_NET_OFFLINE", "true"},
        {"CARGO_TERM_COLOR", "never"},
        {"HOME", "/home/dev"},
        {"PATH", "/usr/bin"},
        {"Path", "/mixed"},
        {"TERM", "xterm"},
        {"lc_all", "C"}}},
      // Online: an inherited CARGO_NET_OFFLINE passes like any CARGO_ name.
      {SandboxPolicy{{"MY_TOOL_HOME"}, false, std::nullopt},
       {{"CARGO_NET_OFFLINE", "false"},
        {"CARGO_TERM_COLOR", "never"},
        {"HOME", "/home/dev"},
        {"MY_TOOL_HOME", "/opt/t"},
        {"PATH", "/usr/bin"},
        {"Path", "/mixed"},
        {"TERM", "xterm"},
        {"lc_all", "C"}}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(child_environment_from(c.policy, source), c.expected);
  }
  // Even from nothing the child learns not to colour cargo's output.
  EXPECT_EQ(child_environment_from(SandboxPolicy{}, {}),
            (process::Environment{{"CARGO_TERM_COLOR", "never"}}));
}

// An evaluation case's confinement, with a world of its own for each run
// and without: its variables win over the allowlist, and its ruleset (the
// world's, made inside it) keeps the child and what it starts to their
// folders. In a world, what it writes elsewhere in /tmp is its own.
TEST(SandboxConfinement, ItsVariablesWinAndItsRulesKeepTheRunToItsFolders) {
  const int abi = landlock::abi_version();
  for (const bool own_world : {false, true}) {
    if (own_world && abi < 1) continue;
    SCOPED_TRACE(own_world ? "in a world of its own" : "without");
    const ::vireton::testing::TempDir dir;
    const std::filesystem::path inside = dir.path() / "inside";
    std::filesystem::create_directories(inside);
    SandboxPolicy policy = offline_policy();
    policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}, {"TMPDIR", "/tmp"}};
    policy.confinement = confine_writes(
        {.folders = {inside}, .files = {}},
        {{"TMPDIR", inside.string()}, {"PYTHONPYCACHEPREFIX", "/p"}}, abi, own_world);
    EXPECT_EQ(policy.confinement->confined(), abi >= 1);
    EXPECT_EQ(policy.confinement->rules.valid(), abi >= 1 && !own_world);
    EXPECT_EQ(policy.confinement->world != nullptr, own_world);
    const process::Command command = sandboxed_command(policy, "/bin/sh", dir.path());
    EXPECT_EQ(command.env, (process::Environment{{"CARGO_NET_OFFLINE", "true"},
                                                 {"CARGO_TERM_COLOR", "never"},
                                                 {"PATH", "/usr/bin:/bin"},
                                                 {"PYTHONPYCACHEPREFIX", "/p"},
                                                 {"TMPDIR", inside.string()}}));
    EXPECT_EQ(command.landlock_ruleset,
              abi >= 1 && !own_world ? policy.confinement->rules.get() : -1);
    EXPECT_EQ(command.world, policy.confinement->world);

    const SandboxOutput out = sandbox_run_in_job(
        policy, "/bin/sh",
        {"-c", "echo in > inside/new.txt; sh -c 'echo out > out.txt' || echo refused"},
        dir.path(), 20s);
    EXPECT_EQ(out.exit_code, 0) << out.stderr;
    EXPECT_TRUE(std::filesystem::exists(inside / "new.txt"));
    EXPECT_EQ(std::filesystem::exists(dir.path() / "out.txt"), abi < 1) << out.stdout;
    // In a world the write may land in its own /tmp, where it goes with it.
    if (abi >= 1 && !own_world) {
      EXPECT_THAT(out.stdout, HasSubstr("refused"));
    }
  }
}

// A confinement widened by one folder of the caller's, with a world of its
// own for each run and without: the run may write there too, and still
// nowhere else; its variables and bounds stay.
TEST(SandboxConfinement, AWidenedConfinementAddsOneFolderAndKeepsTheRest) {
  const int abi = landlock::abi_version();
  for (const bool own_world : {false, true}) {
    if (own_world && abi < 1) continue;
    SCOPED_TRACE(own_world ? "in a world of its own" : "without");
    const ::vireton::testing::TempDir dir;
    const std::filesystem::path inside = dir.path() / "inside";
    const std::filesystem::path extra = dir.path() / "extra";
    std::filesystem::create_directories(inside);
    std::filesystem::create_directories(extra);
    const RunBounds bounds{.tasks = 8,
                           .memory_bytes = 256 << 20,
                           .open_files = 32,
                           .world_memory_bytes = 4 << 20,
                           .world_memory_files = 64};
    const auto base = confine_writes({.folders = {inside}, .files = {}}, {{"TMPDIR", "/t"}}, abi,
                                     own_world, bounds);
    SandboxPolicy policy = offline_policy();
    policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}};
    policy.confinement = confine_writes_also(*base, extra);
    EXPECT_EQ(policy.confinement->confined(), abi >= 1);
    EXPECT_EQ(policy.confinement->world != nullptr, own_world);
    EXPECT_EQ(policy.confinement->env, base->env);
    if (process::task_bound(false) != process::TaskBound::none) {
      const SandboxOutput forks = sandbox_run_in_job(
          policy, "/usr/bin/python3",
          {"-c", "import os\nfor _ in range(20):\n    if os.fork() == 0:\n        os._exit(0)\n"},
          dir.path(), 20s);
      EXPECT_THAT(forks.stderr, HasSubstr("BlockingIOError")) << "more than 8 at once";
    }
    const SandboxOutput files = sandbox_run_in_job(
        policy, "/usr/bin/python3",
        {"-c", "import resource\nprint(resource.getrlimit(resource.RLIMIT_NOFILE)[1])"},
        dir.path(), 20s);
    EXPECT_EQ(files.stdout, "32\n") << files.stderr;
    EXPECT_EQ(policy.confinement->max_memory, bounds.memory_bytes);
    if (own_world) {
      EXPECT_EQ(policy.confinement->world->memory_bytes, bounds.world_memory_bytes);
      EXPECT_EQ(policy.confinement->world->memory_files, bounds.world_memory_files);
    }
    const SandboxOutput out = sandbox_run_in_job(
        policy, "/bin/sh",
        {"-c", "echo a > inside/a; echo b > extra/b; sh -c 'echo c > c' || echo refused"},
        dir.path(), 20s);
    EXPECT_EQ(out.exit_code, 0) << out.stderr;
    EXPECT_TRUE(std::filesystem::exists(inside / "a"));
    EXPECT_TRUE(std::filesystem::exists(extra / "b"));
    EXPECT_EQ(std::filesystem::exists(dir.path() / "c"), abi < 1);

    // The base itself grants nothing more.
    policy.confinement = base;
    const SandboxOutput kept = sandbox_run_in_job(
        policy, "/bin/sh", {"-c", "sh -c 'echo d > extra/d' || echo refused"}, dir.path(), 20s);
    EXPECT_EQ(std::filesystem::exists(extra / "d"), abi < 1) << kept.stdout;
  }
}

// Whether the runs can have worlds of their own is found by starting one;
// why not is said as the start failed.
TEST(SandboxConfinement, WhetherRunsGetWorldsIsTriedOnce) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  const ::vireton::testing::TempDir dir;
  auto env = [](std::optional<std::string> path) {
    return [path](std::string_view name) {
      return name == "PATH" ? path : std::optional<std::string>();
    };
  };
  EXPECT_EQ(world_refusal(dir.path(), env("/usr/bin:/bin"), abi), "");
  EXPECT_THAT(world_refusal(dir.path(), env(std::nullopt), abi),
              HasSubstr("spawning true: program not found"));
  EXPECT_THAT(world_refusal(dir.path() / "missing", env("/usr/bin:/bin"), abi),
              HasSubstr("making a world of its own: binding " + (dir.path() / "missing").string()));
}

// What the test's own processes offer a confined run: a process it could
// signal and a server on an abstract socket.
constexpr std::string_view kReachOut = R"(import errno, os, signal, socket, sys

attempt("signal", lambda: os.kill(int(sys.argv[1]), signal.SIGTERM))
attempt("abstract", lambda: socket.socket(socket.AF_UNIX).connect("\0" + sys.argv[2]))
)";

TEST(SandboxConfinement, ARunReachesNoProcessOutsideIt) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  const ::vireton::testing::TempDir dir;
  // Started as this program starts every child: one started otherwise
  // would be taken for a stray of the run and killed when it ends.
  process::Command sleep;
  sleep.program = "/bin/sleep";
  sleep.args = {"600"};
  process::Child sleeper = process::Child::spawn(sleep);
  const std::string name = "vireton-confine-test-" + std::to_string(::getpid());
  const UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  name.copy(address.sun_path + 1, sizeof address.sun_path - 2);
  const auto length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), length), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);

  SandboxPolicy policy = offline_policy();
  policy.confinement = confine_writes({.folders = {dir.path()}, .files = {}}, {}, abi);
  const std::string script =
      std::string(vireton::testing::kPythonAttempt) + std::string(kReachOut);
  const SandboxOutput out = sandbox_run_in_job(
      policy, "/usr/bin/python3", {"-I", "-c", script, std::to_string(sleeper.pid()), name},
      dir.path(), 60s);
  EXPECT_EQ(out.exit_code, 0) << out.stderr;
  EXPECT_THAT(out.stdout, HasSubstr("abstract: EACCES\n"));
  EXPECT_LT(::accept(server.get(), nullptr, nullptr), 0) << "connected";
  EXPECT_EQ(errno, EAGAIN);
  // Older kernels cannot keep signals in; the user is told (confinement_gaps).
  const bool kept_in = landlock::scopes(abi) != 0;
  EXPECT_THAT(out.stdout, HasSubstr(kept_in ? "signal: EPERM\n" : "signal: done\n"));
  sleeper.kill_group();
  const process::ExitStatus status = sleeper.wait();
  EXPECT_EQ(status.signal, kept_in ? SIGKILL : SIGTERM) << "the run's signal arrived";
}

// Said once per evaluation, one sentence per gap.
TEST(SandboxConfinement, EachKernelGapIsNamed) {
  const std::string truncating = "truncating files outside the case folder";
  const std::string signalling = "signalling processes outside them";
  struct Row {
    int abi;
    std::vector<std::string> gaps;
  };
  // Below ABI 1 nothing is confined, which is said on its own.
  const std::vector<Row> rows = {{0, {}},
                                 {1, {truncating, signalling}},
                                 {2, {truncating, signalling}},
                                 {3, {signalling}},
                                 {5, {signalling}},
                                 {6, {}},
                                 {7, {}}};
  for (const Row& row : rows) {
    const std::vector<std::string> gaps = confinement_gaps(row.abi);
    ASSERT_EQ(gaps.size(), row.gaps.size()) << row.abi;
    for (std::size_t i = 0; i < gaps.size(); ++i) {
      EXPECT_THAT(gaps[i], ::testing::StartsWith("this kernel's Landlock cannot keep"));
      EXPECT_THAT(gaps[i], ::testing::EndsWith(row.gaps[i])) << row.abi;
    }
  }
}

// What a case leaves in the shared-memory folder (here a folder of the
// test's own standing for it) goes with the case, links removed as links,
// and so does what it leaves in a folder that was there before, however
// deep; what was there before, what another user made and what a process still
// holds (open, mapped, or as its working folder, under whatever name or
// path, a hard link outside the folder included, by whichever of its
// threads: one with descriptors or a working folder of its own, or the
// live ones of a process whose main thread has ended) stay.
TEST(SandboxConfinement, SharedMemoryTheCaseLeftGoesAndWhatOthersHoldStays) {
  const ::vireton::testing::TempDir dir;
  const std::filesystem::path shm = dir.path() / "shm";
  dir.write("shm/before", "x");
  dir.write("shm/old/kept", "x");
  dir.write("shm/old/older/kept", "x");
  dir.write("outside/kept", "x");
  std::set<std::string> stays = {"before",           "old",       "open",       "mapped",
                                 "sem.named",        "working",   "linked",     "nest",
                                 "mapped elsewhere", "own table", "after main", "thread working"};
  std::optional<process::Child> working;
  std::optional<process::Child> threads;
  UniqueFd tell_threads;
  UniqueFd open_file;
  UniqueFd open_through_link;
  UniqueFd open_beneath_through_link;
  void* mapped = MAP_FAILED;
  void* named = MAP_FAILED;
  void* mapped_through_link = MAP_FAILED;
  // `entry` of the folder, made with a hard link `alias` outside it, opened
  // through that link.
  const auto through_link = [&](const std::string& entry, const std::string& alias, int flags) {
    const std::filesystem::path outside = dir.path() / "outside" / alias;
    EXPECT_EQ(::link(dir.write("shm/" + entry, "x").c_str(), outside.c_str()), 0);
    return UniqueFd(::open(outside.c_str(), flags | O_CLOEXEC));
  };
  {
    const SharedMemoryLeftovers leftovers(shm);
    dir.write("shm/sem.mp-left", "x");
    dir.write("shm/folder/deep/file", "x");
    dir.write("shm/old/added", "x");
    dir.write("shm/old/older/added/file", "x");
    std::filesystem::create_symlink(dir.path() / "outside/kept", shm / "link");
    open_file = UniqueFd(::open(dir.write("shm/open", "x").c_str(), O_RDONLY | O_CLOEXEC));
    ASSERT_TRUE(open_file);
    {
      // Mapped, with no descriptor left open, as a semaphore is.
      const UniqueFd fd(::open(dir.write("shm/mapped", "x").c_str(), O_RDWR | O_CLOEXEC));
      mapped = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd.get(), 0);
      ASSERT_NE(mapped, MAP_FAILED);
    }
    {
      // As the C library makes a named semaphore: mapped under a temporary
      // name, linked under its own, and the temporary name removed.
      const UniqueFd fd(::open(dir.write("shm/sem.Xa1b2c", "x").c_str(), O_RDWR | O_CLOEXEC));
      named = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd.get(), 0);
      ASSERT_NE(named, MAP_FAILED);
      ASSERT_EQ(::link((shm / "sem.Xa1b2c").c_str(), (shm / "sem.named").c_str()), 0);
      ASSERT_EQ(::unlink((shm / "sem.Xa1b2c").c_str()), 0);
    }
    open_through_link = through_link("linked", "linked", O_RDONLY);
    ASSERT_TRUE(open_through_link);
    open_beneath_through_link = through_link("nest/inner/file", "nested", O_RDONLY);
    ASSERT_TRUE(open_beneath_through_link);
    {
      const UniqueFd fd = through_link("mapped elsewhere", "mapped", O_RDWR);
      mapped_through_link = ::mmap(nullptr, 1, PROT_READ, MAP_SHARED, fd.get(), 0);
      ASSERT_NE(mapped_through_link, MAP_FAILED);
    }
    std::filesystem::create_directories(shm / "working");
    process::Command sleep;
    sleep.program = "/bin/sleep";
    sleep.args = {"600"};
    sleep.cwd = shm / "working";
    working.emplace(process::Child::spawn(sleep));
    {
      // Threads with a descriptor table and a working folder of their
      // own, and a descriptor in the table they share, with the main thread
      // gone. They end when their input does.
      std::filesystem::create_directories(shm / "thread working");
      process::Command held;
      held.program = "/usr/bin/python3";
      held.args = {"-c", R"py(import ctypes, os, sys, threading

libc = ctypes.CDLL(None, use_errno=True)
shm = sys.argv[1]
ready = threading.Barrier(3)


def own_table():
    assert libc.unshare(0x400) == 0  # CLONE_FILES
    os.open(os.path.join(shm, "own table"), os.O_CREAT | os.O_RDONLY, 0o600)
    ready.wait()
    threading.Event().wait()


def own_folder():
    assert libc.unshare(0x200) == 0  # CLONE_FS
    os.chdir(os.path.join(shm, "thread working"))
    ready.wait()
    sys.stdin.read()
    os._exit(0)


os.open(os.path.join(shm, "after main"), os.O_CREAT | os.O_RDONLY, 0o600)
threading.Thread(target=own_table).start()
threading.Thread(target=own_folder).start()
ready.wait()
print("ready", flush=True)
libc.syscall(60, 0)  # exit(2): the main thread only
)py",
                   shm.string()};
      held.env = {{"PATH", "/usr/bin:/bin"}};
      threads.emplace(process::Child::spawn(held));
      tell_threads = threads->take_stdin();
      const UniqueFd said = threads->take_stdout();
      char ready[6] = {};
      ASSERT_EQ(::read(said.get(), ready, sizeof ready), 6);
    }
    if (::geteuid() == 0) {
      ASSERT_EQ(::chown(dir.write("shm/another user's", "x").c_str(), 12345, 12345), 0);
      stays.insert("another user's");
    }
  }
  std::set<std::string> left;
  for (const auto& entry : std::filesystem::directory_iterator(shm)) {
    left.insert(entry.path().filename());
  }
  EXPECT_EQ(left, stays);
  std::set<std::string> beneath;
  for (const auto& entry : std::filesystem::recursive_directory_iterator(shm / "old")) {
    beneath.insert(entry.path().lexically_relative(shm / "old"));
  }
  EXPECT_EQ(beneath, (std::set<std::string>{"kept", "older", "older/kept"}));
  EXPECT_EQ(dir.read("outside/kept"), "x");
  tell_threads.reset();
  threads->wait();
  ::munmap(mapped, 1);
  ::munmap(named, 1);
  ::munmap(mapped_through_link, 1);
}

TEST(SandboxConfinement, ScratchVariablesPointEveryCacheBeneathTheScratchFolder) {
  const ::vireton::testing::TempDir dir;
  const std::filesystem::path scratch = dir.path() / "scratch";
  const process::Environment env = scratch_environment(scratch);
  std::set<std::string> names;
  for (const auto& [name, value] : env) {
    names.insert(name);
    EXPECT_TRUE(value.starts_with(scratch.string() + "/")) << name << "=" << value;
  }
  EXPECT_EQ(names, (std::set<std::string>{"GOCACHE", "MYPY_CACHE_DIR", "PYTHONPYCACHEPREFIX",
                                          "TEMP", "TMP", "TMPDIR", "XDG_CACHE_HOME"}));
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "tmp"));
  EXPECT_TRUE(std::filesystem::is_directory(scratch / "cache"));
}

// Replaces this process's environment for one test and restores it after.
class SandboxEnvironment : public ::testing::Test {
 protected:
  void SetUp() override { saved_ = process::current_environment(); }
  void TearDown() override { replace(saved_); }

  static void replace(const process::Environment& env) {
    ::clearenv();
    for (const auto& [name, value] : env) ::setenv(name.c_str(), value.c_str(), 1);
  }

 private:
  process::Environment saved_;
};

std::vector<std::string> split_nul(const std::string& text) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (size_t end; (end = text.find('\0', start)) != std::string::npos; start = end + 1) {
    parts.push_back(text.substr(start, end - start));
  }
  return parts;
}

TEST_F(SandboxEnvironment, ChildSeesExactlyTheAllowlistedVariables) {
  replace({
      {"PATH", "/usr/bin:/bin"},
      {"HOME", "/home/dev"},
      {"USER", "dev"},
      {"LANG", "C.UTF-8"},
      {"LC_ALL", "C.UTF-8"},
      {"TMPDIR", "/tmp"},
      {"XDG_CACHE_HOME", "/home/dev/.cache"},
      {"TERM", "dumb"},
      {"GOCACHE", "/home/dev/.cache/go-build"},
      {"GOPATH", "/home/dev/go"},
      {"GOMODCACHE", "/home/dev/go/pkg/mod"},
      {"GOROOT", "/usr/lib/go"},
      {"GOFLAGS", "-mod=mod"},
      {"CARGO_HOME", "/home/dev/.cargo"},
      {"RUSTUP_HOME", "/home/dev/.rustup"},
      {"npm_config_cache", "/home/dev/.npm"},
      {"CARGO_TERM_COLOR", "always"},
      // None of these may reach the child.
      {"ANTHROPIC_API_KEY", "sk-ant-secret"},
      {"CARGO_REGISTRY_TOKEN", "cargo-secret"},
      {"npm_config__auth", "dXNlcjpwYXNz"},
      {"AWS_SECRET_ACCESS_KEY", "aws-secret"},
      {"OLLAMA_HOST", "localhost"},
      {"NO_COLOR", "1"},
      {"LD_LIBRARY_PATH", "/nonexistent"},
  });
  SandboxOutput out = run_probe({"env"});
  ASSERT_EQ(out.exit_code, 0) << out.stderr;
  EXPECT_THAT(split_nul(out.stdout),
              ElementsAreArray({
                  "CARGO_HOME=/home/dev/.cargo",
                  "CARGO_NET_OFFLINE=true",
                  "CARGO_TERM_COLOR=never",
                  "GOCACHE=/home/dev/.cache/go-build",
                  "GOFLAGS=-mod=mod",
                  "GOMODCACHE=/home/dev/go/pkg/mod",
                  "GOPATH=/home/dev/go",
                  "GOROOT=/usr/lib/go",
                  "HOME=/home/dev",
                  "LANG=C.UTF-8",
                  "LC_ALL=C.UTF-8",
                  "PATH=/usr/bin:/bin",
                  "RUSTUP_HOME=/home/dev/.rustup",
                  "TERM=dumb",
                  "TMPDIR=/tmp",
                  "USER=dev",
                  "XDG_CACHE_HOME=/home/dev/.cache",
                  "npm_config_cache=/home/dev/.npm",
              }));
  EXPECT_THAT(out.stdout, ::testing::Not(HasSubstr("secret")));
}

TEST_F(SandboxEnvironment, BareProgramNamesAreFoundThroughTheChildsPath) {
  const std::string probe_dir = std::filesystem::path(kProbe).parent_path();
  const std::string probe_name = std::filesystem::path(kProbe).filename();

  replace({{"PATH", "/nonexistent:" + probe_dir}});
  SandboxOutput out = sandbox_run_in_job(offline_policy(), probe_name, {"print", "found"}, "/", 10s);
  EXPECT_EQ(out.stdout, "found\n");
  EXPECT_EQ(out.exit_code, 0);

  replace({{"PATH", "/usr/bin:/bin"}});
  try {
    sandbox_run_in_job(offline_policy(), probe_name, {}, "/", 10s);
    ADD_FAILURE() << "a program outside PATH started";
  } catch (const Error& e) {
    EXPECT_THAT(e.alternate(), HasSubstr("spawning " + probe_name));
    EXPECT_THAT(e.alternate(), HasSubstr("not found"));
  }
}

// ---------------------------------------------------------------------------
// Starting, output and exit codes.

TEST(SandboxRun, StartFailuresThrowAndCaptureNothing) {
  vireton::testing::TempDir dir;
  const std::string not_executable = dir.write("data.txt", "x").string();
  struct Case {
    std::string program;
    std::filesystem::path cwd;
    std::string reason;
  };
  const Case cases[] = {
      {"/nonexistent/program", "/", "No such file or directory"},
      {"vireton-no-such-program-anywhere", "/", "not found"},
      {not_executable, "/", "Permission denied"},
      {kProbe, dir.path() / "missing-folder", "No such file or directory"},
  };
  for (const Case& c : cases) {
    try {
      sandbox_run_in_job(offline_policy(), c.program, {}, c.cwd, 10s);
      ADD_FAILURE() << c.program << " started";
    } catch (const Error& e) {
      EXPECT_THAT(e.alternate(), HasSubstr("spawning " + c.program)) << e.alternate();
      EXPECT_THAT(e.alternate(), HasSubstr(c.reason)) << e.alternate();
    }
  }
}

// ---------------------------------------------------------------------------
// Private Python caches.

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

EnvLookup lookup_of(std::vector<std::pair<std::string, std::string>> vars) {
  return [vars](std::string_view name) -> std::optional<std::string> {
    for (const auto& [n, v] : vars) {
      if (n == name) return v;
    }
    return std::nullopt;
  };
}

// Python and mypy are pointed at caches of the run's own, whatever the
// allowlist or the inherited variables say: a new folder for each run in
// this program's temporary folder, not in the child's, gone when the run
// returns.
TEST(SandboxRun, PrivatePythonCachesAreNewForEachRunAndRemovedAfterIt) {
  vireton::testing::TempDir own_tmp;
  vireton::testing::TempDir child_tmp;
  SandboxPolicy policy = offline_policy();
  policy.source = process::Environment{{"PATH", "/usr/bin:/bin"},
                                       {"TMPDIR", child_tmp.path().string()},
                                       {"PYTHONPYCACHEPREFIX", "/elsewhere"},
                                       {"MYPY_CACHE_DIR", "/elsewhere"}};
  policy.program_env = lookup_of({{"TMPDIR", own_tmp.path().string()}});
  policy.private_python_caches = true;
  const std::string script =
      "printf '%s\\n%s\\n' \"$PYTHONPYCACHEPREFIX\" \"$MYPY_CACHE_DIR\"\n"
      "mkdir -p \"$PYTHONPYCACHEPREFIX\" \"$MYPY_CACHE_DIR\" && touch \"$MYPY_CACHE_DIR/entry\"\n"
      "ls -A \"$(dirname \"$PYTHONPYCACHEPREFIX\")/..\"\n";
  std::vector<std::filesystem::path> folders;
  for (int run = 0; run < 2; ++run) {
    const SandboxOutput out = sandbox_run_in_job(policy, "/bin/sh", {"-c", script}, "/", 10s);
    ASSERT_EQ(out.exit_code, 0) << out.stderr;
    const std::vector<std::string> lines = lines_of(out.stdout);
    ASSERT_EQ(lines.size(), 3u) << out.stdout;
    const std::filesystem::path bytecode = lines[0];
    const std::filesystem::path folder = bytecode.parent_path();
    EXPECT_EQ(folder.parent_path(), own_tmp.path());
    EXPECT_EQ(bytecode, folder / "bytecode");
    EXPECT_EQ(std::filesystem::path(lines[1]), folder / "mypy");
    // The only thing in the folder while it runs: nothing of an earlier run.
    EXPECT_EQ(lines[2], folder.filename().string());
    EXPECT_FALSE(std::filesystem::exists(folder)) << folder;
    folders.push_back(folder);
  }
  EXPECT_NE(folders[0], folders[1]);
  EXPECT_TRUE(std::filesystem::is_empty(own_tmp.path()));
  EXPECT_TRUE(std::filesystem::is_empty(child_tmp.path()));

  // Without the setting, neither variable reaches the child.
  policy.private_python_caches = false;
  const SandboxOutput plain = sandbox_run_in_job(
      policy, "/bin/sh", {"-c", "echo \"[$PYTHONPYCACHEPREFIX][$MYPY_CACHE_DIR]\""}, "/", 10s);
  EXPECT_EQ(plain.stdout, "[][]\n");
  EXPECT_TRUE(std::filesystem::is_empty(own_tmp.path()));
}

// A temporary folder that cannot be used is passed over as Python's
// tempfile passes it over: the caches go in the next candidate and the run
// starts.
TEST(SandboxRun, PrivatePythonCachesFallBackPastAnUnusableTemporaryFolder) {
  vireton::testing::TempDir tmp;
  const std::filesystem::path usable = tmp.path() / "usable";
  std::filesystem::create_directory(usable);
  const std::filesystem::path file = tmp.write("a-file", "");
  for (const std::filesystem::path& unusable : {tmp.path() / "missing", file}) {
    SandboxPolicy policy = offline_policy();
    policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}};
    policy.program_env =
        lookup_of({{"TMPDIR", unusable.string()}, {"TEMP", usable.string()}});
    policy.private_python_caches = true;
    const SandboxOutput out = sandbox_run_in_job(
        policy, "/bin/sh", {"-c", "echo \"$PYTHONPYCACHEPREFIX\"; touch ran"}, tmp.path(), 10s);
    EXPECT_EQ(out.exit_code, 0) << out.stderr;
    const std::vector<std::string> lines = lines_of(out.stdout);
    ASSERT_EQ(lines.size(), 1u) << out.stdout;
    EXPECT_EQ(std::filesystem::path(lines[0]).parent_path().parent_path(), usable) << unusable;
    EXPECT_TRUE(std::filesystem::exists(tmp.path() / "ran")) << unusable;
    std::filesystem::remove(tmp.path() / "ran");
    EXPECT_TRUE(std::filesystem::is_empty(usable));
  }
}

// A session's runs share one folder of caches that outlives each run and
// goes with the session. What a run compiled from its workspace (under the
// workspace's real path) is gone before the next run starts.
TEST(SandboxRun, SessionPythonCachesAreSharedByItsRunsAndGoWithIt) {
  vireton::testing::TempDir tmp;
  vireton::testing::TempDir ws;
  SandboxPolicy policy = offline_policy();
  policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}};
  policy.program_env = lookup_of({{"TMPDIR", tmp.path().string()}});
  policy.private_python_caches = true;
  policy.session_python_caches = std::make_shared<SessionPythonCaches>();
  const std::string script =
      "printf '%s\\n%s\\n' \"$PYTHONPYCACHEPREFIX\" \"$MYPY_CACHE_DIR\"\n"
      "mirror=\"$PYTHONPYCACHEPREFIX$(pwd -P)\"\n"
      "ls -A \"$mirror\" 2>/dev/null\n"
      "mkdir -p \"$mirror\" && touch \"$mirror/calc.cpython-311.pyc\"\n";
  std::vector<std::vector<std::string>> runs;
  for (int run = 0; run < 2; ++run) {
    const SandboxOutput out = sandbox_run_in_job(policy, "/bin/sh", {"-c", script}, ws.path(), 10s);
    ASSERT_EQ(out.exit_code, 0) << out.stderr;
    runs.push_back(lines_of(out.stdout));
  }
  ASSERT_EQ(runs[0].size(), 2u);
  // The same folder, without what the first run compiled from the workspace.
  EXPECT_EQ(runs[1], runs[0]);
  const std::filesystem::path folder = std::filesystem::path(runs[0][0]).parent_path();
  EXPECT_EQ(folder.parent_path(), tmp.path());
  EXPECT_EQ(std::filesystem::path(runs[0][1]), folder / "mypy");
  EXPECT_TRUE(std::filesystem::exists(folder));
  EXPECT_TRUE(std::filesystem::is_empty(ws.path()));

  policy.session_python_caches.reset();
  EXPECT_TRUE(std::filesystem::is_empty(tmp.path()));
}

// A confined run, in a world of its own and without, writes its session's
// caches where they are kept, and the session's next run finds what it
// left there; beside them it may write nothing.
TEST(SandboxRun, ConfinedRunsKeepTheirSessionsPythonCaches) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  for (const bool own_world : {false, true}) {
    SCOPED_TRACE(own_world ? "in a world of its own" : "without");
    vireton::testing::TempDir tmp;
    vireton::testing::TempDir ws;
    SandboxPolicy policy = offline_policy();
    policy.source = process::Environment{{"PATH", "/usr/bin:/bin"}};
    policy.program_env = lookup_of({{"TMPDIR", tmp.path().string()}});
    policy.private_python_caches = true;
    policy.session_python_caches = std::make_shared<SessionPythonCaches>();
    policy.confinement = confine_writes({.folders = {ws.path()}, .files = {}}, {}, abi, own_world);
    // mypy's own bookkeeping file, which cleaning the caches keeps.
    const std::string script =
        "mkdir -p \"$MYPY_CACHE_DIR\" && ls -A \"$MYPY_CACHE_DIR\" &&\n"
        "echo tag > \"$MYPY_CACHE_DIR/CACHEDIR.TAG\" &&\n"
        "{ (echo x > \"$MYPY_CACHE_DIR/../../beside\") 2>/dev/null || echo refused; }\n";
    std::vector<std::string> seen;
    for (int run = 0; run < 2; ++run) {
      const SandboxOutput out = sandbox_run_in_job(policy, "/bin/sh", {"-c", script}, ws.path(), 20s);
      EXPECT_EQ(out.exit_code, 0) << out.stderr;
      seen.push_back(out.stdout);
    }
    // In a world the write beside them lands in its own /tmp.
    const std::string beside = own_world ? "" : "refused\n";
    EXPECT_EQ(seen, (std::vector<std::string>{beside, "CACHEDIR.TAG\n" + beside}));
    EXPECT_FALSE(std::filesystem::exists(tmp.path() / "beside"));
  }
}

TEST(SandboxRun, QuietProgramYieldsEmptyTextsAndExitZero) {
  SandboxOutput out = run_probe({});
  EXPECT_EQ(out.stdout, "");
  EXPECT_EQ(out.stderr, "");
  EXPECT_EQ(out.exit_code, 0);
  EXPECT_FALSE(out.timed_out);
  EXPECT_FALSE(out.truncated);
}

TEST(SandboxRun, ArgumentsWorkingDirectoryAndNullInput) {
  vireton::testing::TempDir dir;
  SandboxOutput out = sandbox_run_in_job(
      offline_policy(), kProbe,
      {"print", "two words", "print", "$HOME;*", "cwd", "echo-stdin", "eprint", "done"},
      dir.path(), 10s);
  // stdin is /dev/null: echo-stdin ends at once and adds nothing.
  EXPECT_EQ(out.stdout, "two words\n$HOME;*\n" + std::filesystem::canonical(dir.path()).string() + "\n");
  EXPECT_EQ(out.stderr, "done\n");
  EXPECT_EQ(out.exit_code, 0);
}

TEST(SandboxRun, InvalidUtf8BecomesReplacementCharacters) {
  SandboxOutput out = run_probe({"print", "a\xff" "b\xc3", "eprint", "\xe2\x82\xac ok \xed\xa0\x80"});
  EXPECT_EQ(out.stdout, "a" + kFffd + "b" + kFffd + "\n");
  // Valid sequences stay; a surrogate's bytes are replaced one by one.
  EXPECT_EQ(out.stderr, "\xe2\x82\xac ok " + kFffd + kFffd + kFffd + "\n");
}

TEST(SandboxRun, ExitCodesAndSignalDeathsAreMapped) {
  struct Case {
    std::vector<std::string> args;
    std::chrono::milliseconds timeout;
    std::optional<std::int32_t> exit_code;
    bool timed_out;
  };
  const Case cases[] = {
      {{"exit", "0"}, 10s, 0, false},
      {{"exit", "3"}, 10s, 3, false},
      {{"exit", "255"}, 10s, 255, false},
      // Died by its own signal: reported the way a shell reports it.
      {{"raise", std::to_string(SIGTERM)}, 10s, 128 + SIGTERM, false},
      {{"raise", std::to_string(SIGSEGV)}, 10s, 128 + SIGSEGV, false},
      {{"raise", std::to_string(SIGKILL)}, 10s, 128 + SIGKILL, false},
      // Killed at the deadline: 1, like a terminated job.
      {{"ignore-term", "sleep", "60000"}, 200ms, 1, true},
  };
  for (const Case& c : cases) {
    SandboxOutput out = run_probe(c.args, c.timeout);
    EXPECT_EQ(out.exit_code, c.exit_code) << ::testing::PrintToString(c.args);
    EXPECT_EQ(out.timed_out, c.timed_out) << ::testing::PrintToString(c.args);
  }
}

TEST(SandboxRun, OutputIsKeptWholeBelowTheLimitAndCutAboveIt) {
  auto pattern_ok = [](const std::string& text, char base, int period) {
    for (size_t k = 0; k < text.size(); ++k) {
      if (text[k] != static_cast<char>(base + static_cast<int>(k % static_cast<size_t>(period)))) {
        return false;
      }
    }
    return true;
  };
  struct Case {
    size_t out_bytes;
    size_t err_bytes;
  };
  // The second prints 100 MB: the pipes must keep flowing after the limit.
  const Case cases[] = {{5'000'000, 3'000'000}, {100'000'000, 1'000'000}};
  for (const Case& c : cases) {
    SandboxOutput out =
        run_probe({"flood", std::to_string(c.out_bytes), std::to_string(c.err_bytes)}, 60s);
    const bool over = c.out_bytes > kSandboxOutputLimit;
    EXPECT_EQ(out.exit_code, 0);
    EXPECT_FALSE(out.timed_out);
    EXPECT_EQ(out.truncated, over);
    EXPECT_EQ(out.stdout.size(), std::min(c.out_bytes, kSandboxOutputLimit));
    EXPECT_EQ(out.stderr.size(), c.err_bytes);
    EXPECT_TRUE(pattern_ok(out.stdout, '0', 10));
    EXPECT_TRUE(pattern_ok(out.stderr, 'a', 26));
  }
}

// ---------------------------------------------------------------------------
// Time-outs and the process tree.

TEST(SandboxRun, TimeOutEndsTheWholeTreeAndKeepsWhatWasPrinted) {
  SandboxOutput out = run_probe({"print", "started", "grandchild", "-", "60000", "grandchild",
                                 "setsid", "60000", "grandchild", "setsid,detach", "60000",
                                 "ignore-term", "sleep", "60000"},
                                1500ms);
  EXPECT_TRUE(out.timed_out);
  EXPECT_EQ(out.exit_code, 1);
  EXPECT_THAT(out.stdout, ::testing::StartsWith("started\n"));
  const std::vector<pid_t> pids = vireton::testing::grandchild_pids(out.stdout);
  ASSERT_EQ(pids.size(), 3u) << out.stdout;
  for (pid_t pid : pids) EXPECT_TRUE(vireton::testing::reaped(pid)) << "grandchild " << pid << " survived";
  EXPECT_THAT(vireton::testing::own_children(), ::testing::IsEmpty());
}

TEST(SandboxRun, LeftoversOfANormalRunAreEnded) {
  // Detached grandchildren do not hold the pipes, so the run ends at once,
  // with the grandchildren still asleep: in the group, and in sessions of
  // their own.
  SandboxOutput out = run_probe(
      {"grandchild", "detach", "60000", "grandchild", "setsid,detach", "60000", "exit", "0"});
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0);
  const std::vector<pid_t> pids = vireton::testing::grandchild_pids(out.stdout);
  ASSERT_EQ(pids.size(), 2u) << out.stdout;
  for (pid_t pid : pids) EXPECT_TRUE(vireton::testing::reaped(pid)) << "grandchild " << pid << " survived";
  EXPECT_THAT(vireton::testing::own_children(), ::testing::IsEmpty());
}

TEST(SandboxRun, DescendantsHoldingTheStreamsOrAChildThatClosedThemHitTheDeadline) {
  struct Case {
    std::vector<std::string> args;
    std::optional<std::int32_t> exit_code;
  };
  const Case cases[] = {
      // The program is done, but a background process keeps its pipes open.
      {{"print", "bye", "grandchild", "setsid", "60000", "exit", "0"}, 0},
      // The program closed its streams and goes on running.
      {{"print", "bye", "close-stdio", "sleep", "60000"}, 1},
  };
  for (const Case& c : cases) {
    SandboxOutput out = run_probe(c.args, 1500ms);
    EXPECT_TRUE(out.timed_out);
    EXPECT_EQ(out.exit_code, c.exit_code);
    EXPECT_THAT(out.stdout, ::testing::StartsWith("bye\n"));
    for (pid_t pid : vireton::testing::grandchild_pids(out.stdout)) EXPECT_TRUE(vireton::testing::reaped(pid));
  }
  EXPECT_THAT(vireton::testing::own_children(), ::testing::IsEmpty());
}

TEST(SandboxRun, CancellationEndsTheRunAndItsTree) {
  CancelToken token;
  std::thread canceller([&] {
    std::this_thread::sleep_for(200ms);
    token.cancel();
  });
  try {
    sandbox_run_in_job(offline_policy(), kProbe,
                       {"grandchild", "setsid,detach", "60000", "sleep", "60000"}, "/", 60s,
                       &token);
    ADD_FAILURE() << "a cancelled run returned an output";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "the run was cancelled");
  }
  canceller.join();
  EXPECT_THAT(vireton::testing::own_children(), ::testing::IsEmpty());

  // Already cancelled: nothing starts.
  EXPECT_THROW(sandbox_run_in_job(offline_policy(), "/nonexistent/program", {}, "/", 10s, &token),
               Error);
}

// ---------------------------------------------------------------------------
// The program's own secrets.

// In a stand-in for the program (a driver) running as `nobody`: a
// sandboxed child (also `nobody`) tries to read the stand-in's environment.
struct EnvironReadResult {
  bool set_up = false;
  int exit_code = -1;
  size_t stdout_size = 0;
  std::string stderr;
};

EnvironReadResult read_environ_of_unprivileged_parent(bool protect) {
  process::Command command;
  command.program = vireton::testing::driver_path("tools", "secrets_driver");
  command.args = {protect ? "protect" : "open"};
  command.env = vireton::testing::with_sanitizer_options(
      {{"PATH", "/usr/bin:/bin"}, {"VIRETON_TEST_SECRET", "kept from children"}});
  command.timeout = 60s;
  const process::Outcome outcome = process::run(command);

  EnvironReadResult result;
  std::istringstream in(outcome.out);
  std::string head;
  std::getline(in, head);
  if (head != "ok") {
    ADD_FAILURE_AT(__FILE__, __LINE__) << outcome.out << outcome.err;
    return result;
  }
  result.set_up = true;
  in >> result.exit_code >> result.stdout_size;
  in.ignore();
  std::getline(in, result.stderr, '\0');
  return result;
}

TEST(ProtectProcessSecrets, ChildrenOfTheSameUserCannotReadTheEnvironment) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to switch to an unprivileged user";

  // Unprotected, the same user reads it: the set-up can tell the difference.
  EnvironReadResult open = read_environ_of_unprivileged_parent(false);
  ASSERT_TRUE(open.set_up);
  EXPECT_EQ(open.exit_code, 0) << open.stderr;
  EXPECT_GT(open.stdout_size, 0u);

  EnvironReadResult closed = read_environ_of_unprivileged_parent(true);
  ASSERT_TRUE(closed.set_up);
  EXPECT_NE(closed.exit_code, 0);
  EXPECT_EQ(closed.stdout_size, 0u);
  EXPECT_THAT(closed.stderr, HasSubstr("Permission denied"));
}

}  // namespace
}  // namespace vireton::tools
