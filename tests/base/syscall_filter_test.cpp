// The system-call filter of a confined program: what it refuses, tried by
// a real program started with a Landlock ruleset.

#include <sys/socket.h>
#include <sys/un.h>

#include <cerrno>
#include <chrono>
#include <filesystem>
#include <string>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/python_attempt.h"
#include "support/temp_dir.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"

namespace vireton::syscall_filter {
namespace {

namespace fsys = std::filesystem;
using ::testing::HasSubstr;
using vireton::testing::TempDir;

// Each attempt prints its name and what came of it: "done", or the name
// of the error the call failed with.
constexpr std::string_view kSocketAttempts = R"(import asyncio, ctypes, errno, os, socket
import subprocess, sys

def pair(kind):
    a, b = socket.socketpair(socket.AF_UNIX, kind | socket.SOCK_CLOEXEC)
    a.sendall(b"x")
    assert b.recv(1) == b"x"

def io_uring():
    params = ctypes.create_string_buffer(120)
    libc = ctypes.CDLL(None, use_errno=True)
    if libc.syscall(425, 8, params) < 0:
        raise OSError(ctypes.get_errno(), "io_uring_setup")

def own_child():
    child = subprocess.Popen(["sleep", "600"])
    child.terminate()
    assert child.wait() == -15

attempt("unix socket", lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).close())
attempt("unix datagram socket", lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).close())
attempt("connect by path", lambda: socket.socket(socket.AF_UNIX).connect(sys.argv[1]))
attempt("stream pair", lambda: pair(socket.SOCK_STREAM))
attempt("sequenced pair", lambda: pair(socket.SOCK_SEQPACKET))
attempt("datagram pair", lambda: pair(socket.SOCK_DGRAM))
attempt("internet socket", lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM).close())
attempt("io_uring", io_uring)
attempt("event loop", lambda: asyncio.run(asyncio.sleep(0)))
attempt("signal own child", own_child)
attempt("device node", lambda: os.mknod("null", 0o600 | 0o020000, os.makedev(1, 3)))
attempt("fifo", lambda: os.mkfifo("fifo"))
)";

// The filter refuses every unix socket that could be connected anywhere,
// and only those: what interpreters use among their own processes, the
// network and the run's own children work as before. Device nodes are
// refused where files may be made.
TEST(SyscallFilter, AConfinedProgramMakesNoUnixSocketButAConnectedPair) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  const fsys::path inside = dir.path() / "inside";
  fsys::create_directories(inside);
  // A server of the test's own, listening by path.
  const fsys::path listening = dir.path() / "server.sock";
  const UniqueFd server(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  ASSERT_TRUE(server);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  listening.string().copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(server.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
  ASSERT_EQ(::listen(server.get(), 4), 0);

  const UniqueFd rules = landlock::write_ruleset({.folders = {inside}, .files = {}}, abi);
  process::Command command;
  command.program = "/usr/bin/python3";
  const std::string script =
      std::string(vireton::testing::kPythonAttempt) + std::string(kSocketAttempts);
  command.args = {"-I", "-c", script, listening.string()};
  command.cwd = inside;
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  command.landlock_ruleset = rules.get();
  const process::Outcome out = process::run(command);
  ASSERT_EQ(out.exit_code, 0) << out.err;
  for (const char* line :
       {"unix socket: EACCES", "unix datagram socket: EACCES", "connect by path: EACCES",
        "stream pair: done", "sequenced pair: done", "datagram pair: EACCES",
        "internet socket: done", "io_uring: ENOSYS", "event loop: done",
        "signal own child: done", "fifo: done"}) {
    EXPECT_THAT(out.out, HasSubstr(std::string(line) + "\n")) << out.out;
  }
  // Refused by the ruleset, or without the right to make devices at all.
  EXPECT_THAT(out.out, ::testing::ContainsRegex("device node: (EACCES|EPERM)\n")) << out.out;
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(inside / "null")));
  // Nothing reached the server.
  EXPECT_LT(::accept(server.get(), nullptr, nullptr), 0);
  EXPECT_EQ(errno, EAGAIN);

  // Unconfined, the same program reaches it.
  command.landlock_ruleset = -1;
  const process::Outcome free = process::run(command);
  EXPECT_THAT(free.out, HasSubstr("connect by path: done\n")) << free.out << free.err;
  const UniqueFd accepted(::accept4(server.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);
}

}  // namespace
}  // namespace vireton::syscall_filter
