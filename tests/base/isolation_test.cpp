// Worlds of their own: real programs started in one, trying to change what
// lies outside it, to outlive it, to reach the machine's network and to
// share its /tmp and /dev/shm, and what the machine sees of it afterwards.
// And views: a folder seen with another layer over it, as root and as
// another user.

#include "vireton/base/isolation.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/child_probe.h"
#include "support/exit_holder.h"
#include "support/loopback_listener.h"
#include "support/metadata_changes.h"
#include "support/other_user.h"
#include "support/python_attempt.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"
#include "vireton/base/temp_dir.h"

namespace vireton::isolation {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using ::testing::Not;
using vireton::testing::make_metadata_targets;
using vireton::testing::kMetadataChanges;
using vireton::testing::TargetsMetadata;
using vireton::testing::hand_over;
using vireton::testing::TempDir;

// Removes what a world that failed to keep its writes left in the
// machine's shared folders, when the test ends however it ends.
struct RemovedAtEnd {
  std::vector<fsys::path> paths;
  RemovedAtEnd() = default;
  RemovedAtEnd(const RemovedAtEnd&) = delete;
  RemovedAtEnd& operator=(const RemovedAtEnd&) = delete;
  ~RemovedAtEnd() {
    std::error_code ignored;
    for (const fsys::path& path : paths) fsys::remove(path, ignored);
  }
};

// Python in a world whose one writable folder is `place`, working there.
process::Command in_world(const fsys::path& place, std::string script,
                          std::vector<std::string> args = {}) {
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-I", "-c", std::string(vireton::testing::kPythonAttempt) + script};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.cwd = place;
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  auto world = std::make_shared<World>();
  world->writable.folders = {place};
  world->devices = {"/dev/null"};
  world->landlock_abi = landlock::abi_version();
  command.world = world;
  return command;
}

// As root (as in most containers) a program in a world changes nothing of
// a root-owned file or folder outside its writable places, wherever it
// lies: read-only where the machine's folders are, and in /tmp on a copy of
// its own that goes with it. Its writable place takes every change.
TEST(Isolation, NothingOutsideTheWritablePlacesChanges) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const fs::TempDir in_tmp = fs::TempDir::create_in("/tmp", "isolation-test");
  const fs::TempDir elsewhere = fs::TempDir::create_in("/var/tmp", "isolation-test");
  const std::vector<fsys::path> outside = {in_tmp.path(), elsewhere.path()};
  for (const fsys::path& folder : {place.path(), in_tmp.path(), elsewhere.path()}) {
    make_metadata_targets(folder);
  }
  const TargetsMetadata before = TargetsMetadata::of(outside);
  const process::Outcome out = process::run(in_world(
      place.path(), std::string(kMetadataChanges),
      {place.path().string(), in_tmp.path().string(), elsewhere.path().string()}));
  ASSERT_EQ(out.exit_code, 0) << out.err;

  const TargetsMetadata after = TargetsMetadata::of(outside);
  EXPECT_TRUE(before == after) << "before:\n" << before.text << "after:\n" << after.text << out.out;
  // The machine's folders are read-only; /tmp's are the world's copies.
  for (const char* change : {"file mode", "folder mode", "file times", "folder times",
                             "file attribute", "folder attribute", "file flags", "folder flags",
                             "write", "remove"}) {
    EXPECT_THAT(out.out, HasSubstr(elsewhere.path().string() + " " + change + ": EROFS\n"));
  }
  // Its own place is bound as it is.
  for (const char* change : {"file mode", "folder mode", "file times", "write", "remove"}) {
    EXPECT_THAT(out.out, HasSubstr(place.path().string() + " " + change + ": done\n")) << out.out;
  }
  EXPECT_FALSE(fsys::exists(place.path() / "file"));
  EXPECT_EQ(static_cast<int>(fsys::status(place.path() / "folder").permissions()) & 0777, 0777);
}

// What the program leaves running, however it got away (a daemon in a
// session of its own, a process whose main thread has ended), ends with
// it: the run ends with the program although the daemon holds its output
// open, and nothing of it is left on the machine.
TEST(Isolation, EveryProcessOfTheWorldEndsWithItsProgram) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const std::string script = fmt::format(R"py(import ctypes, os, threading, time

print("pid", os.getpid(), "parent", os.getppid())
try:
    os.kill({test}, 0)
    print("the test is in sight")
except ProcessLookupError:
    print("the test is out of sight")

# A daemon in a session of its own, holding the output open.
up, told = os.pipe()
if os.fork() == 0:
    os.setsid()
    if os.fork() == 0:
        os.write(told, b"up")
        while True:
            time.sleep(1)
    os._exit(0)
os.read(up, 2)

# A process whose main thread has ended while another lives on.
lingering = os.fork()
if lingering == 0:
    def linger():
        while True:
            time.sleep(1)
    threading.Thread(target=linger).start()
    ctypes.CDLL(None).syscall(60, 0)  # exit(2): this thread only
while True:
    with open("/proc/%d/stat" % lingering) as f:
        if f.read().rsplit(")", 1)[1].split()[0] == "Z":
            break
    time.sleep(0.001)
print("left them")
)py",
                                         fmt::arg("test", ::getpid()));
  const process::Outcome out = process::run(in_world(place.path(), script));
  EXPECT_FALSE(out.timed_out);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("pid 2 parent 1\n"));
  EXPECT_THAT(out.out, HasSubstr("the test is out of sight\n"));
  EXPECT_THAT(out.out, HasSubstr("left them\n"));
  EXPECT_TRUE(out.survivors.empty());
  const std::set<pid_t> left = vireton::testing::processes_in(place.path());
  EXPECT_TRUE(left.empty()) << left.size() << " processes of the world are left";
  for (const pid_t pid : left) ::kill(pid, SIGKILL);
}

// The world's loopback is its own: a server of its own answers there, and
// the machine's is out of reach.
TEST(Isolation, ItsNetworkIsItsOwnLoopback) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const vireton::testing::LoopbackListener machines;

  const std::string script = fmt::format(R"(import socket

def own():
    with socket.create_server(("127.0.0.1", 0)) as server:
        with socket.create_connection(server.getsockname()) as client:
            peer, _ = server.accept()
            client.sendall(b"ping")
            assert peer.recv(4) == b"ping"
            peer.close()

attempt("own server", own)
attempt("the machine's server", lambda: socket.create_connection(("127.0.0.1", {port}), 5))
)",
                                         fmt::arg("port", machines.port()));
  const process::Outcome out = process::run(in_world(place.path(), script));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_THAT(out.out, HasSubstr("own server: done\n"));
  EXPECT_THAT(out.out, HasSubstr("the machine's server: ECONNREFUSED\n"));
  EXPECT_FALSE(machines.reached());
}

std::vector<std::string> mount_lines() {
  const std::string text = fs::read_whole_file("/proc/self/mountinfo", 1 << 20);
  std::vector<std::string> lines;
  for (std::size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1) {
    lines.push_back(text.substr(at, end - at));
  }
  return lines;
}

// /tmp shows the machine's, but what the program writes there and in
// /dev/shm is its own and goes with it; the machine's /dev/shm is out of
// sight; and no mount of the world is left on the machine.
TEST(Isolation, ItsTmpAndSharedMemoryAreItsOwn) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const fs::TempDir in_tmp = fs::TempDir::create_in("/tmp", "isolation-test");
  fs::atomic_write(in_tmp.path() / "seen", "from the machine");
  const fsys::path shm = "/dev/shm";
  const std::string tag = "vireton-isolation-" + place.path().filename().string();
  const fsys::path outside = shm / (tag + "-outside");
  fs::atomic_write(outside, "");
  const std::vector<std::string> mounts = mount_lines();

  const std::string script = fmt::format(R"(import os

def read():
    with open("{seen}") as f:
        assert f.read() == "from the machine"

def write(path):
    with open(path, "w") as f:
        f.write("the world's")

attempt("read the machine's /tmp", read)
attempt("write /tmp", lambda: write("{tmp}/{tag}-new"))
attempt("write beside what the machine keeps", lambda: write("{folder}/new"))
attempt("write /dev/shm", lambda: write("/dev/shm/{tag}-inside"))
print("sees the machine's /dev/shm" if os.path.exists("{outside}") else "its own /dev/shm")
)",
                                         fmt::arg("seen", (in_tmp.path() / "seen").string()),
                                         fmt::arg("tmp", in_tmp.path().parent_path().string()),
                                         fmt::arg("folder", in_tmp.path().string()),
                                         fmt::arg("tag", tag),
                                         fmt::arg("outside", outside.string()));
  RemovedAtEnd left;
  left.paths = {in_tmp.path().parent_path() / (tag + "-new"), shm / (tag + "-inside")};
  const process::Outcome out = process::run(in_world(place.path(), script));
  std::error_code ignored;
  fsys::remove(outside, ignored);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (const char* line : {"read the machine's /tmp: done\n", "write /tmp: done\n",
                           "write beside what the machine keeps: done\n",
                           "write /dev/shm: done\n", "its own /dev/shm\n"}) {
    EXPECT_THAT(out.out, HasSubstr(line));
  }
  for (const fsys::path& written : {in_tmp.path().parent_path() / (tag + "-new"),
                                    in_tmp.path() / "new", shm / (tag + "-inside")}) {
    EXPECT_FALSE(fsys::exists(written)) << written;
  }
  EXPECT_EQ(mount_lines(), mounts);
}

// What the world keeps in memory, its writes to /tmp and its /dev/shm,
// comes out of one bound: a fill of either past it fails inside the run,
// room freed in one is room in the other, and files count too.
TEST(Isolation, ItsTmpAndSharedMemoryTogetherHoldNoMoreThanItsBound) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const std::string tag = "vireton-isolation-" + place.path().filename().string();
  const std::string script = fmt::format(R"(import os

def fill(path, mib):
    with open(path, "wb") as f:
        for _ in range(mib):
            f.write(b"x" * (1 << 20))

def files(n):
    for i in range(n):
        open("/tmp/{tag}-%d" % i, "w").close()

for folder in ("/tmp", "/dev/shm"):
    st = os.statvfs(folder)
    print(folder, "holds", st.f_blocks * st.f_frsize >> 20, "MiB")
attempt("5 MiB in /tmp", lambda: fill("/tmp/{tag}-a", 5))
attempt("5 MiB more in /dev/shm", lambda: fill("/dev/shm/{tag}-b", 5))
os.remove("/tmp/{tag}-a")
os.remove("/dev/shm/{tag}-b")
attempt("5 MiB in /dev/shm once both are gone", lambda: fill("/dev/shm/{tag}-b", 5))
attempt("100 files", lambda: files(100))
)",
                                         fmt::arg("tag", tag));
  RemovedAtEnd left;
  left.paths = {fsys::path("/tmp") / (tag + "-a"), fsys::path("/dev/shm") / (tag + "-b")};
  for (int i = 0; i < 100; ++i) {
    left.paths.push_back(fsys::path("/tmp") / fmt::format("{}-{}", tag, i));
  }
  process::Command command = in_world(place.path(), script);
  auto world = std::make_shared<World>(*command.world);
  world->memory_bytes = std::uint64_t{8} << 20;
  world->memory_files = 64;
  command.world = world;
  const process::Outcome out = process::run(command);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (const char* line : {"/tmp holds 8 MiB\n", "/dev/shm holds 8 MiB\n", "5 MiB in /tmp: done\n",
                           "5 MiB more in /dev/shm: ENOSPC\n",
                           "5 MiB in /dev/shm once both are gone: done\n",
                           "100 files: ENOSPC\n"}) {
    EXPECT_THAT(out.out, HasSubstr(line));
  }
  // None of it reached the machine.
  for (const fsys::path& written :
       {fsys::path("/tmp") / (tag + "-a"), fsys::path("/dev/shm") / (tag + "-b"),
        fsys::path("/tmp") / (tag + "-0")}) {
    EXPECT_FALSE(fsys::exists(written)) << written;
  }
}

// Unless told otherwise a world holds a GiB.
TEST(Isolation, ItsMemoryIsAGibByDefault) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const process::Outcome out = process::run(in_world(place.path(), R"(import os
st = os.statvfs("/dev/shm")
print(st.f_blocks * st.f_frsize, st.f_files)
)"));
  ASSERT_EQ(out.exit_code, 0) << out.err;
  EXPECT_EQ(out.out, fmt::format("{} {}\n", kMemoryBytes, kMemoryFiles));
}

// A process of the world held at its exit (as a debugger can) keeps the
// world from emptying, but not the run from ending with the program's
// code: it is named, and ends once let go.
TEST(Isolation, AProcessHeldAtItsExitIsNamedAndDoesNotHoldTheRun) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  const std::string script = R"(import os, signal, time

if os.fork() == 0:
    # Told once it holds none of the run's streams, which would keep the
    # run from ending while it is held.
    null = os.open(os.devnull, os.O_RDWR)
    for fd in (0, 1, 2):
        os.dup2(null, fd)
    with open("pid.tmp", "w") as f:
        f.write(str(os.getpid()))
    os.rename("pid.tmp", "pid")
    signal.pause()
while not os.path.exists("go"):
    time.sleep(0.001)
os._exit(3)
)";
  vireton::testing::ExitHolder holder;
  pid_t held = -1;
  std::thread hold([&] {
    ASSERT_TRUE(vireton::testing::eventually([&] { return fsys::exists(place.path() / "pid"); }));
    const pid_t inner = std::stoi(fs::read_whole_file(place.path() / "pid", 32));
    held = vireton::testing::outer_pid(inner, place.path());
    EXPECT_NE(held, inner) << "not in a PID namespace of its own";
    EXPECT_TRUE(held > 0 && holder.hold(held));
    fs::atomic_write(place.path() / "go", "");
  });
  const process::Outcome out = process::run(in_world(place.path(), script));
  hold.join();
  EXPECT_EQ(out.exit_code, 3) << out.err;
  EXPECT_FALSE(out.timed_out);
  bool named = false;
  for (const process::Survivor& survivor : out.survivors) named |= survivor.pid == held;
  EXPECT_TRUE(named) << process::describe(out.survivors);
  holder.release();
  EXPECT_TRUE(vireton::testing::eventually(
      [&] { return vireton::testing::processes_in(place.path()).empty(); }));
}

TEST(Isolation, ExitCodesAndWhatKeepsAProgramFromStarting) {
  if (landlock::abi_version() < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir place;
  // A signal's death is told as outside a world, though PID 1, which tells
  // it, cannot die of it.
  EXPECT_EQ(process::run(in_world(place.path(), "import os\nos._exit(7)\n")).exit_code, 7);
  const process::Outcome killed = process::run(
      in_world(place.path(), "import os, signal\nos.kill(os.getpid(), signal.SIGTERM)\n"));
  EXPECT_EQ(killed.signal, SIGTERM);
  EXPECT_EQ(killed.exit_code, std::nullopt);

  process::Command missing = in_world(place.path(), "");
  auto world = std::make_shared<World>(*missing.world);
  world->writable.folders.push_back(place.path() / "missing");
  missing.world = world;
  try {
    process::run(missing);
    ADD_FAILURE() << "started";
  } catch (const Error& e) {
    EXPECT_THAT(e.alternate(), HasSubstr("spawning /usr/bin/python3: making a world of its own: "
                                         "binding " +
                                         (place.path() / "missing").string() + ": No such file"));
  }

  const UniqueFd rules = landlock::write_ruleset({.folders = {place.path()}, .files = {}},
                                                 landlock::abi_version());
  process::Command both = in_world(place.path(), "");
  both.landlock_ruleset = rules.get();
  EXPECT_THROW(process::run(both), Error);
}

// Debian assigns the ids just below nobody's (65534) to no one; the other
// tests take the twelve below it.
constexpr uid_t kStranger = 65534 - 13;

// A folder, an upper layer for it and the overlay's work folder, beside a
// link that names the folder.
struct ViewPlaces {
  TempDir base;
  fsys::path folder = base.path() / "ws";
  fsys::path upper = base.path() / "upper";
  fsys::path work = base.path() / "work";
  fsys::path alias = base.path() / "alias";

  ViewPlaces() {
    base.write("ws/changed.txt", "now");
    base.write("ws/kept.txt", "kept");
    base.write("ws/created.txt", "created");
    base.write("ws/sub/deep.txt", "deep");
    base.write("upper/changed.txt", "before");
    fsys::create_directory(work);
    // A whiteout hides what lies beneath it.
    EXPECT_EQ(::mknod((upper / "created.txt").c_str(), S_IFCHR | 0600, ::makedev(0, 0)), 0);
    fsys::create_directory_symlink(folder, alias);
  }
};

// `text` as a Python string literal.
std::string python_text(const std::string& text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out + "\"";
}

// view_driver's output, run as `uid` when given.
std::string in_view(const ViewPlaces& at, const std::string& script,
                    std::optional<uid_t> uid = std::nullopt) {
  process::Command command;
  command.program = vireton::testing::driver_path("base", "view_driver");
  command.args = {at.folder.string(),
                  at.upper.string(),
                  at.work.string(),
                  "/usr/bin/python3",
                  "-I",
                  "-c",
                  script};
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  if (uid) {
    command.program = vireton::testing::reachable_copy(command.program);
    command = vireton::testing::run_as(std::move(command), *uid);
  }
  const process::Outcome out = process::run(command);
  EXPECT_EQ(out.exit_code, 0) << out.err;
  return out.out;
}

// A program in a view sees the folder with the upper layer over it, by
// every path that names the folder, and its writes there go to the upper
// layer: the folder, as everything outside the view sees it, never
// changes. As root, and as a user of no privilege, in a user namespace of
// its own.
void check_a_view(bool as_stranger) {
  if (as_stranger && ::geteuid() != 0) GTEST_SKIP() << "switching to another user takes root";
  ViewPlaces at;
  if (as_stranger) hand_over(at.base.path(), kStranger);
  const std::string script =
      "import os\n"
      "print(open(" +
      python_text((at.alias / "changed.txt").string()) +
      ").read())\n"
      "print(sorted(os.listdir('.')), open('sub/deep.txt').read(), open('kept.txt').read())\n"
      "open('new.txt', 'w').write('new')\n"
      "open('kept.txt', 'a').write(' and more')\n"
      "os.remove('sub/deep.txt')\n";
  EXPECT_EQ(in_view(at, script, as_stranger ? std::optional<uid_t>(kStranger) : std::nullopt),
            "before\n['changed.txt', 'kept.txt', 'sub'] deep kept\nexit 0\n");

  for (const auto& [name, text] : std::map<std::string, std::string>{{"changed.txt", "now"},
                                                                     {"kept.txt", "kept"},
                                                                     {"created.txt", "created"},
                                                                     {"sub/deep.txt", "deep"}}) {
    EXPECT_EQ(at.base.read("ws/" + name), text) << name;
  }
  EXPECT_FALSE(fsys::exists(at.folder / "new.txt"));
  EXPECT_EQ(at.base.read("upper/new.txt"), "new");
  EXPECT_EQ(at.base.read("upper/kept.txt"), "kept and more");
}

TEST(View, ShowsTheUpperLayerAndNeverWritesTheFolderAsRoot) { check_a_view(false); }

TEST(View, ShowsTheUpperLayerAndNeverWritesTheFolderAsAnotherUser) { check_a_view(true); }

// Where a view cannot be made the program does not start, and says why:
// a folder that is not there, or layers the kernel will not make an
// overlay of (its work folder on another filesystem than its upper one).
TEST(View, AProgramWhoseViewCannotBeMadeDoesNotStart) {
  ViewPlaces at;
  ViewPlaces missing;
  fsys::remove_all(missing.upper);
  EXPECT_THAT(in_view(missing, "print('ran')"),
              ::testing::StartsWith("refused: spawning /usr/bin/python3: making a view of " +
                                    missing.folder.string() + ": reading " +
                                    missing.upper.string() + ": No such file"));

  const fs::TempDir shm = fs::TempDir::create_in("/dev/shm", "isolation-test");
  struct stat upper_fs {};
  struct stat work_fs {};
  ASSERT_EQ(::stat(at.upper.c_str(), &upper_fs), 0);
  ASSERT_EQ(::stat(shm.path().c_str(), &work_fs), 0);
  if (upper_fs.st_dev != work_fs.st_dev) {
    ViewPlaces apart;
    apart.work = shm.path();
    const std::string refused = in_view(apart, "print('ran')");
    EXPECT_THAT(refused,
                ::testing::StartsWith("refused: spawning /usr/bin/python3: making a view of " +
                                      fsys::canonical(apart.folder).string() + ": "));
    EXPECT_THAT(refused, Not(HasSubstr("ran")));
  }

  process::Command both;
  both.program = "/usr/bin/true";
  both.view = std::make_shared<View>(View{at.folder, at.upper, at.work});
  both.world = std::make_shared<World>();
  EXPECT_THROW(process::run(both), Error);
}

}  // namespace
}  // namespace vireton::isolation
