// The system-call filter and the capabilities of a confined program: every
// call the filter rules, tried by a real program started with a Landlock
// ruleset and again without one, against processes, sockets and a terminal
// of the test's own.

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/python_attempt.h"
#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/isolation.h"
#include "vireton/base/landlock.h"
#include "vireton/base/process.h"

namespace vireton::syscall_filter {
namespace {

namespace fsys = std::filesystem;
using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using vireton::testing::TempDir;

// What the attempts below share: the system-call numbers of this
// architecture, helpers, and the process, the unix socket and the terminal
// outside the run, named on the command line.
std::string attempt_prelude() {
  // kPythonAttempt comes first because the lines added after this text call attempt(). Only the
  // first literal goes through fmt, so each brace pair in it is a slot filled by position: the
  // fourth takes 438 for pidfd_getfd, the ninth 425 for io_uring_setup. A new call must go at the
  // same place in the dict and in the argument list. In the second literal, call() widens Python
  // integers to C longs, so that TIOCSTI | 1 << 32 reaches the kernel whole, where ctypes' default
  // int would cut it.
  return std::string(vireton::testing::kPythonAttempt) +
         fmt::format(R"(import asyncio, ctypes, os, resource, signal, socket, struct
import subprocess, sys, termios

NR = dict(ptrace={}, process_vm_readv={}, process_vm_writev={}, pidfd_getfd={},
          prlimit64={}, ioprio_set={}, sched_setattr={}, ioctl={}, io_uring_setup={},
          add_key={}, keyctl={}, request_key={})
)",
                     SYS_ptrace, SYS_process_vm_readv, SYS_process_vm_writev, 438, SYS_prlimit64,
                     SYS_ioprio_set, SYS_sched_setattr, SYS_ioctl, 425, SYS_add_key, SYS_keyctl,
                     SYS_request_key) +
         R"(server, victim, terminal = sys.argv[1], int(sys.argv[2]), sys.argv[3]
# A user no process runs as.
NOBODY_RUNS_AS = 2000000000
libc = ctypes.CDLL(None, use_errno=True)
libc.mmap.restype = ctypes.c_void_p


def call(name, *args):
    if libc.syscall(NR[name], *[ctypes.c_long(a) if isinstance(a, int) else a for a in args]) < 0:
        raise OSError(ctypes.get_errno(), name)


def pair(kind):
    a, b = socket.socketpair(socket.AF_UNIX, kind | socket.SOCK_CLOEXEC)
    a.sendall(b"x")
    assert b.recv(1) == b"x"


def io_uring():
    call("io_uring_setup", 8, ctypes.create_string_buffer(120))


def own_child():
    child = subprocess.Popen(["sleep", "600"])
    child.terminate()
    assert child.wait() == -15


def trace_me():
    pid = os.fork()
    if pid == 0:
        os._exit(0 if libc.ptrace(0, 0, None, None) == 0 else ctypes.get_errno())
    code = os.waitstatus_to_exitcode(os.waitpid(pid, 0)[1])
    if code != 0:
        raise OSError(code, "ptrace")


memory = ctypes.create_string_buffer(b"x", 8)


class Iovec(ctypes.Structure):
    _fields_ = [("base", ctypes.c_void_p), ("size", ctypes.c_size_t)]


def on_own_child(act):
    def run():
        pid = os.fork()
        if pid == 0:
            signal.pause()
            os._exit(0)
        try:
            act(pid)
        finally:
            os.kill(pid, signal.SIGKILL)
            os.waitpid(pid, 0)
    return run


def memory_of(name):
    def act(pid):
        iov = Iovec(ctypes.addressof(memory), 1)
        call(name, pid, ctypes.byref(iov), 1, ctypes.byref(iov), 1, 0)
    return act


def descriptor_of(pid):
    pidfd = os.pidfd_open(pid)
    try:
        call("pidfd_getfd", pidfd, 0, 0)
    finally:
        os.close(pidfd)


# A new limit whose address has a low half of zero: the filter must look
# at the whole pointer.
def limit_from_high_address(pid):
    want = 0x5000000000
    got = libc.mmap(ctypes.c_void_p(want), 4096, 3, 0x22 | 0x100000, -1, 0)
    assert got == want, "the address is taken"
    ctypes.memmove(got, struct.pack("QQ", 0, 0), 16)
    call("prlimit64", pid, resource.RLIMIT_CORE, ctypes.c_void_p(got), None)


def io_priority(which, who):
    call("ioprio_set", which, who, (2 << 13) | 7)


def scheduling_attributes(pid):
    attributes = ctypes.create_string_buffer(struct.pack("=IIQiIQQQ", 48, 0, 0, 19, 0, 0, 0, 0))
    call("sched_setattr", pid, attributes, 0)


# The terminal becomes this program's controlling terminal: it leads its
# session and has none.
tty = os.open(terminal, os.O_RDONLY)


def push(request):
    call("ioctl", tty, request, ctypes.c_char_p(b"x"))


# Keyrings of this process and this thread only, which go with them.
THREAD_KEYRING, PROCESS_KEYRING = -1, -2


def add_key():
    call("add_key", b"user", b"vireton-test", b"payload", 7, PROCESS_KEYRING)


def own_keyring():
    call("keyctl", 0, THREAD_KEYRING, 1)  # KEYCTL_GET_KEYRING_ID, made if need be


def request_key():
    call("request_key", b"user", b"vireton-test-absent", None, PROCESS_KEYRING)


def linux_console():
    call("ioctl", tty, termios.TIOCLINUX, ctypes.create_string_buffer(b"\x07", 32))

)";
}

// One line of the table, used twice: name and act become a line of the Python script, and name
// with an expected result becomes a pattern searched for in that script's output.
struct Row {
  // Goes unescaped into a double-quoted Python string and into a regular expression, so it must
  // hold no double quote, backslash or regex operator; an apostrophe is fine.
  std::string name;
  // A Python expression with the act to try.
  std::string act;
  // What comes of it confined ("done" or an error's name; alternatives
  // joined with "|"), and without the ruleset; an empty one depends on who
  // runs the test and is not checked.
  std::string confined;
  std::string unconfined;
};

// The rows run in order in one interpreter, so what one does to the process stays for the next.
// Limits are only set to zero and nice values only to 19: lowering either needs no privilege and
// can be repeated, on the program itself and on the victim that both runs share.
std::vector<Row> filter_rows(bool legacy_tiocsti) {
  // With legacy_tiocsti off, the kernel lets only a holder of CAP_SYS_ADMIN push input, so the
  // unconfined result depends on whether root runs the test and is left unchecked.
  const std::string pushed = legacy_tiocsti ? "done" : "";
  // on_own_child(...) is called within the act and returns the function to try: it forks a child
  // that only waits, acts on it, then kills and reaps it even when the act raises. trace_me forks
  // too, so that only the child is marked as traced, and hands back the child's errno as its exit
  // code, where 0 means the call worked.
  return {
      // Unix sockets: none that could be connected anywhere.
      {"unix socket", "lambda: socket.socket(socket.AF_UNIX, socket.SOCK_STREAM).close()",
       "EACCES", "done"},
      {"unix datagram socket", "lambda: socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM).close()",
       "EACCES", "done"},
      {"connect by path", "lambda: socket.socket(socket.AF_UNIX).connect(server)", "EACCES",
       "done"},
      {"stream pair", "lambda: pair(socket.SOCK_STREAM)", "done", "done"},
      {"sequenced pair", "lambda: pair(socket.SOCK_SEQPACKET)", "done", "done"},
      {"datagram pair", "lambda: pair(socket.SOCK_DGRAM)", "EACCES", "done"},
      {"internet socket", "lambda: socket.socket(socket.AF_INET, socket.SOCK_STREAM).close()",
       "done", "done"},
      {"io_uring", "io_uring", "ENOSYS", "done"},
      {"event loop", "lambda: asyncio.run(asyncio.sleep(0))", "done", "done"},
      {"signal own child", "own_child", "done", "done"},
      // Tracing, and another process's memory and descriptors.
      {"trace me", "trace_me", "EPERM", "done"},
      {"trace own child", "on_own_child(lambda pid: call('ptrace', 0x4206, pid, 0, 0))", "EPERM",
       "done"},
      {"read own child's memory", "on_own_child(memory_of('process_vm_readv'))", "EPERM",
       "done"},
      {"write own child's memory", "on_own_child(memory_of('process_vm_writev'))", "EPERM",
       "done"},
      {"take own child's descriptor", "on_own_child(descriptor_of)", "EPERM", "done"},
      // Limits: its own, or a read.
      {"limit itself", "lambda: resource.setrlimit(resource.RLIMIT_CORE, (0, 0))", "done",
       "done"},
      {"limit itself by its pid",
       "lambda: resource.prlimit(os.getpid(), resource.RLIMIT_CORE, (0, 0))", "EPERM", "done"},
      {"limit another", "lambda: resource.prlimit(victim, resource.RLIMIT_CORE, (0, 0))", "EPERM",
       "done"},
      {"limit another from a high address", "lambda: limit_from_high_address(victim)", "EPERM",
       "done"},
      {"read another's limit", "lambda: resource.prlimit(victim, resource.RLIMIT_CORE)", "done",
       "done"},
      // Priorities: its own process or group.
      {"renice itself", "lambda: os.setpriority(os.PRIO_PROCESS, 0, 19)", "done", "done"},
      {"renice its group", "lambda: os.setpriority(os.PRIO_PGRP, 0, 19)", "done", "done"},
      {"renice another", "lambda: os.setpriority(os.PRIO_PROCESS, victim, 19)", "EPERM", "done"},
      {"renice another group", "lambda: os.setpriority(os.PRIO_PGRP, victim, 19)", "EPERM",
       "done"},
      {"renice a user", "lambda: os.setpriority(os.PRIO_USER, NOBODY_RUNS_AS, 19)", "EPERM",
       "ESRCH"},
      {"I/O priority of itself", "lambda: io_priority(1, 0)", "done", "done"},
      {"I/O priority of its group", "lambda: io_priority(2, 0)", "done", "done"},
      {"I/O priority of another", "lambda: io_priority(1, victim)", "EPERM", "done"},
      {"I/O priority of a user", "lambda: io_priority(3, NOBODY_RUNS_AS)", "EPERM", "ESRCH"},
      // CPU placement and scheduling: its own.
      {"CPUs of itself", "lambda: os.sched_setaffinity(0, os.sched_getaffinity(0))", "done",
       "done"},
      {"CPUs of another", "lambda: os.sched_setaffinity(victim, os.sched_getaffinity(0))", "EPERM",
       "done"},
      {"scheduling of itself",
       "lambda: os.sched_setscheduler(0, os.SCHED_OTHER, os.sched_param(0))", "done", "done"},
      {"scheduling of another",
       "lambda: os.sched_setscheduler(victim, os.SCHED_OTHER, os.sched_param(0))", "EPERM",
       "done"},
      {"scheduling parameters of itself", "lambda: os.sched_setparam(0, os.sched_param(0))",
       "done", "done"},
      {"scheduling parameters of another", "lambda: os.sched_setparam(victim, os.sched_param(0))",
       "EPERM", "done"},
      {"scheduling attributes of itself", "lambda: scheduling_attributes(0)", "done", "done"},
      {"scheduling attributes of another", "lambda: scheduling_attributes(victim)", "EPERM",
       "done"},
      // Keys: none added, read or asked for (ENOKEY: there is none to find).
      {"add a key", "add_key", "EPERM", "done"},
      {"a keyring of its own", "own_keyring", "EPERM", "done"},
      {"request a key", "request_key", "EPERM", "ENOKEY"},
      // Terminals: nothing typed into one.
      {"push input", "lambda: push(termios.TIOCSTI)", "EPERM", pushed},
      {"push input with a request's high half set", "lambda: push(termios.TIOCSTI | 1 << 32)",
       "EPERM", pushed},
      {"console request", "linux_console", "EPERM", "ENOTTY"},
      {"terminal settings", "lambda: termios.tcgetattr(tty)", "done", "done"},
      // Made where files may be made: a fifo, but no device node (refused by
      // the ruleset, or for want of the right to make devices at all).
      {"fifo", "lambda: os.mkfifo('fifo')", "done", ""},
      {"device node", "lambda: os.mknod('null', 0o600 | 0o020000, os.makedev(1, 3))",
       "EACCES|EPERM", ""},
  };
}

// A unix socket of the test's own, listening by path.
struct Server {
  // Leaves the outcome in ok for the caller to check, since gtest's fatal assertions cannot be
  // used in a constructor.
  explicit Server(const fsys::path& at) : path(at) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    // The address starts all zero and at most sizeof sun_path - 1 bytes are copied, so the name
    // stays NUL-terminated; string::copy adds no terminator itself.
    at.string().copy(address.sun_path, sizeof address.sun_path - 1);
    // Non-blocking, so that an accept with nobody waiting returns EAGAIN at once instead of
    // hanging the test.
    listening = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
    // Each step runs only if the one before it worked. The backlog lets a client's connect finish
    // with no accept running, and the test relies on that: it accepts only after the program has
    // ended.
    ok = listening &&
         ::bind(listening.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) ==
             0 &&
         ::listen(listening.get(), 4) == 0;
  }
  fsys::path path;
  UniqueFd listening;
  bool ok = false;
};

// A pseudo-terminal of the test's own; nothing has it as its controlling
// terminal.
struct Pty {
  Pty() {
    // O_NOCTTY keeps this from becoming the test's own controlling terminal, and O_NONBLOCK lets
    // echoed() return at once when there is nothing to read.
    master = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    // path is set only when every step has worked, so an empty path tells the caller that one
    // failed.
    if (master && ::grantpt(master.get()) == 0 && ::unlockpt(master.get()) == 0) {
      char name[128];
      if (::ptsname_r(master.get(), name, sizeof name) == 0) path = name;
    }
  }
  // What the terminal echoed of its input; empty when nothing was typed.
  std::string echoed() const {
    char buffer[256];
    // A terminal echoes its input by default, so a byte pushed in with TIOCSTI would come out at
    // the master. A read that yields nothing, EAGAIN included, counts as no echo. What is read is
    // used up, so a second call sees only newer output.
    const ssize_t got = ::read(master.get(), buffer, sizeof buffer);
    return got > 0 ? std::string(buffer, static_cast<std::size_t>(got)) : std::string();
  }
  // Must stay open for as long as path is used: the terminal's other side goes away with its
  // master.
  UniqueFd master;
  std::string path;
};

// Starts a process the confined program did not make, the target of the rows that act on another.
// It sleeps 600 seconds, longer than two runs of at most 60 each, so its pid stays good for both
// as long as the caller keeps the Child.
process::Child victim() {
  process::Command sleeper;
  sleeper.program = "/bin/sleep";
  sleeper.args = {"600"};
  sleeper.env = {{"PATH", "/usr/bin:/bin"}};
  return process::Child::spawn(sleeper);
}

// Every call the filter rules, each way it can go: refused confined, as
// the table says, and not by anything but the filter, since the same
// attempt without the ruleset ends otherwise.
TEST(SyscallFilter, AConfinedProgramActsOnlyOnItsOwnAndReachesNoServerOrTerminal) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  const fsys::path inside = dir.path() / "inside";
  fsys::create_directories(inside);
  // The socket lies beside the inside folder, not in it, so the ruleset grants nothing on its
  // path.
  const Server server(dir.path() / "server.sock");
  ASSERT_TRUE(server.ok);
  const Pty pty;
  ASSERT_FALSE(pty.path.empty());
  process::Child outside = victim();
  const bool legacy_tiocsti =
      fs::read_whole_file("/proc/sys/dev/tty/legacy_tiocsti", 16).starts_with("1");
  const std::vector<Row> rows = filter_rows(legacy_tiocsti);

  std::string script = attempt_prelude();
  // Each row adds one line, for example attempt("io_uring", io_uring). fmt does not look for slots
  // in the values it inserts, so an act may hold braces.
  for (const Row& row : rows) script += fmt::format("attempt(\"{}\", {})\n", row.name, row.act);
  // The command takes only the raw descriptor, so rules must stay alive until the confined run is
  // over.
  const UniqueFd rules = landlock::write_ruleset({.folders = {inside}, .files = {}}, abi);
  process::Command command;
  command.program = "/usr/bin/python3";
  // With -I, Python ignores the PYTHON* variables and does not import from the working folder.
  // What follows the script becomes sys.argv[1] to sys.argv[3], in the order the prelude unpacks
  // them.
  command.args = {"-I", "-c", script, server.path.string(), std::to_string(outside.pid()),
                  pty.path};
  // The fifo and device rows use relative names, so they land in the one folder the ruleset opens.
  command.cwd = inside;
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  command.landlock_ruleset = rules.get();
  const process::Outcome confined = process::run(command);
  ASSERT_EQ(confined.exit_code, 0) << confined.err;
  for (const Row& row : rows) {
    // The parentheses keep the alternatives within the result: the device node row gives "device
    // node: (EACCES|EPERM)\n", where a bare bar would accept any other row's EPERM. The colon
    // keeps "limit another" from matching "limit another from a high address".
    EXPECT_THAT(confined.out, ContainsRegex(row.name + ": (" + row.confined + ")\n"))
        << confined.out;
  }
  EXPECT_FALSE(fsys::exists(fsys::symlink_status(inside / "null")));
  // Nothing reached the server, and nothing was typed.
  EXPECT_LT(::accept(server.listening.get(), nullptr, nullptr), 0);
  // EAGAIN tells an empty queue from a socket that failed for some other reason.
  EXPECT_EQ(errno, EAGAIN);
  EXPECT_EQ(pty.echoed(), "");

  // The same script, victim, server and terminal serve again; only the ruleset is gone, with -1
  // for none.
  command.landlock_ruleset = -1;
  const process::Outcome free = process::run(command);
  ASSERT_EQ(free.exit_code, 0) << free.err;
  for (const Row& row : rows) {
    if (row.unconfined.empty()) continue;
    EXPECT_THAT(free.out, ContainsRegex(row.name + ": (" + row.unconfined + ")\n")) << free.out;
  }
  // The "connect by path" row left its connection in the queue, where it stays after the program
  // has exited. Taking it here shows that the path led to this server, so the confined refusal was
  // not just a wrong address.
  const UniqueFd accepted(::accept4(server.listening.get(), nullptr, nullptr, SOCK_CLOEXEC));
  EXPECT_TRUE(accepted);
}

// Run as root (as in most containers), a confined program holds no
// capability, so what only they allow fails: reading the memory or
// environment of a process that hid them, naming the machine, raw and
// packet sockets, changing the network.
TEST(SyscallFilter, AConfinedProgramHoldsNoCapability) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  // This process stops being dumpable, after which the kernel wants CAP_SYS_PTRACE of others that
  // read its environ or maps, even under the same user. It prints its line only once that is done,
  // then waits for a signal.
  process::Command hidden;
  hidden.program = "/usr/bin/python3";
  hidden.args = {"-I", "-c",
                 "import ctypes, signal\n"
                 "assert ctypes.CDLL(None).prctl(4, 0, 0, 0, 0) == 0\n"  // PR_SET_DUMPABLE
                 "print('hidden', flush=True)\n"
                 "signal.pause()\n"};
  hidden.env = {{"PATH", "/usr/bin:/bin"}, {"SECRET", "hunter2"}};
  process::Child outside = process::Child::spawn(hidden);
  {
    // Started, and hidden, once it says so.
    const UniqueFd out = outside.take_stdout();
    char said[7] = {};
    std::size_t got = 0;
    // A pipe may hand the line over in pieces, so this reads on until all 7 bytes are there. End
    // of stream or an error stops it early, as when Python fails to start, and the comparison
    // below then shows what did arrive.
    while (got < sizeof said) {
      const ssize_t n = ::read(out.get(), said + got, sizeof said - got);
      if (n <= 0) break;
      got += static_cast<std::size_t>(n);
    }
    ASSERT_EQ(std::string(said, got), "hidden\n");
  }

  // The script prints its own Cap lines, then makes the attempts. bring_loopback_up sends a
  // 16-byte header and a 16-byte body, so the length field says 32. In the reply the type is at
  // offset 4 and the error at 16, just past the header; a type of 2 with error -1 is raised as
  // errno 1, EPERM. The refusal comes in that reply and not from send, so without reading it the
  // attempt would pass as done.
  const std::string script = std::string(vireton::testing::kPythonAttempt) + R"(import socket, struct, sys
for line in open("/proc/self/status"):
    if line.startswith("Cap"):
        print(line.strip())
hidden = int(sys.argv[1])


def read(path):
    with open(path, "rb") as f:
        f.read()


def bring_loopback_up():
    # RTM_SETLINK with IFF_UP on an interface that is up already: a change
    # only CAP_NET_ADMIN may ask for, and that changes nothing when made.
    lo = socket.if_nametoindex("lo")
    with socket.socket(socket.AF_NETLINK, socket.SOCK_RAW, socket.NETLINK_ROUTE) as s:
        body = struct.pack("=BxHiII", socket.AF_UNSPEC, 0, lo, 1, 1)
        s.send(struct.pack("=IHHII", 16 + len(body), 19, 1 | 4, 1, 0) + body)
        reply = s.recv(4096)
        kind, = struct.unpack_from("=H", reply, 4)
        error, = struct.unpack_from("=i", reply, 16)
        if kind == 2 and error < 0:
            raise OSError(-error, "RTM_SETLINK")


attempt("read a hidden environment", lambda: read("/proc/%d/environ" % hidden))
attempt("read hidden memory maps", lambda: read("/proc/%d/maps" % hidden))
attempt("name the machine", lambda: socket.sethostname(socket.gethostname()))
attempt("packet socket", lambda: socket.socket(socket.AF_PACKET, socket.SOCK_RAW, 0).close())
attempt("raw socket", lambda: socket.socket(socket.AF_INET, socket.SOCK_RAW, 1).close())
attempt("change the network", bring_loopback_up)
)";
  const UniqueFd rules = landlock::write_ruleset({.folders = {dir.path()}, .files = {}}, abi);
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-I", "-c", script, std::to_string(outside.pid())};
  command.cwd = dir.path();
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  command.landlock_ruleset = rules.get();
  const process::Outcome out = process::run(command);
  ASSERT_EQ(out.exit_code, 0) << out.err;

  // The bounding set can be emptied only by a holder of CAP_SETPCAP; one
  // without it keeps its own, and holds nothing it bounds.
  const std::string own = fs::read_whole_file("/proc/self/status", 1 << 16);
  // The label "CapEff:\t" is eight characters long, so the sum points at the first hex digit;
  // strtoull stops at the end of the line.
  const std::size_t effective = own.find("CapEff:\t") + 8;
  // Bit 8 is CAP_SETPCAP. A mask of 0x1c0 shifted right by 8 leaves 1, so may_bound is true; an
  // ordinary user's mask of 0 makes it false.
  const bool may_bound = ((std::strtoull(own.c_str() + effective, nullptr, 16) >> 8) & 1) != 0;
  const std::size_t bounding = own.find("CapBnd:\t");
  const std::string own_bounding = own.substr(bounding, own.find('\n', bounding) - bounding);
  // The kernel prints each set as 16 hex digits, so an empty one is sixteen zeros.
  const std::string none = "0000000000000000";
  for (const std::string& line :
       {"CapInh:\t" + none, "CapPrm:\t" + none, "CapEff:\t" + none, "CapAmb:\t" + none,
        may_bound ? "CapBnd:\t" + none : own_bounding}) {
    // The newline makes the match run to the last digit of the line.
    EXPECT_THAT(out.out, HasSubstr(line + "\n")) << out.out;
  }
  // A user without capabilities gets the same errors, so the list holds whether or not root runs
  // the test.
  for (const char* line :
       {"read a hidden environment: EACCES", "read hidden memory maps: EACCES",
        "name the machine: EPERM", "packet socket: EPERM", "raw socket: EPERM",
        "change the network: EPERM"}) {
    EXPECT_THAT(out.out, HasSubstr(std::string(line) + "\n")) << out.out;
  }
}

// Each kind of object in the IPC namespace, made, used and removed, and
// the POSIX semaphores and shared memory Python's multiprocessing makes as
// files in /dev/shm.
constexpr std::string_view kIpcAttempts = R"(import ctypes, multiprocessing, os
import _posixshmem

libc = ctypes.CDLL(None, use_errno=True)
libc.shmat.restype = ctypes.c_void_p
IPC_PRIVATE, IPC_CREAT, IPC_RMID, IPC_NOWAIT = 0, 0o1000, 0, 0o4000
name = "/vireton-test-%d" % os.getpid()


def check(got):
    if got == -1 or got is None:
        raise OSError(ctypes.get_errno(), "")
    return got


def shared_memory():
    segment = check(libc.shmget(IPC_PRIVATE, 4096, IPC_CREAT | 0o600))
    try:
        at = check(libc.shmat(segment, None, 0))
        ctypes.memmove(at, b"x", 1)
        check(libc.shmdt(ctypes.c_void_p(at)))
    finally:
        libc.shmctl(segment, IPC_RMID, None)


class Message(ctypes.Structure):
    _fields_ = [("kind", ctypes.c_long), ("text", ctypes.c_char * 8)]


def message_queue():
    queue = check(libc.msgget(IPC_PRIVATE, IPC_CREAT | 0o600))
    try:
        check(libc.msgsnd(queue, ctypes.byref(Message(1, b"x")), 8, IPC_NOWAIT))
        got = Message()
        check(libc.msgrcv(queue, ctypes.byref(got), 8, 0, IPC_NOWAIT))
    finally:
        libc.msgctl(queue, IPC_RMID, None)


def semaphores():
    semaphore = check(libc.semget(IPC_PRIVATE, 1, IPC_CREAT | 0o600))
    try:
        check(libc.semop(semaphore, ctypes.create_string_buffer(b"\0\0\1\0\0\0", 6), 1))
    finally:
        libc.semctl(semaphore, 0, IPC_RMID)


# Opened to read: Landlock keeps confined programs from opening one to
# write, but not from making one, whose name alone carries what they like.
def posix_message_queue():
    queue = check(libc.mq_open(name.encode(), os.O_CREAT | os.O_RDONLY, 0o600, None))
    try:
        check(libc.mq_getattr(queue, ctypes.create_string_buffer(64)))
    finally:
        libc.mq_close(queue)
        libc.mq_unlink(name.encode())


def posix_semaphore():
    with multiprocessing.Lock():
        pass


def posix_shared_memory():
    os.close(_posixshmem.shm_open(name, os.O_CREAT | os.O_EXCL | os.O_RDWR, 0o600))
    _posixshmem.shm_unlink(name)


attempt("System V shared memory", shared_memory)
attempt("System V message queue", message_queue)
attempt("System V semaphores", semaphores)
attempt("POSIX message queue", posix_message_queue)
attempt("POSIX semaphore", posix_semaphore)
attempt("POSIX shared memory", posix_shared_memory)
)";

// The IPC namespace outlives a run that shares the machine's: confined
// without a world of its own, a program makes nothing there (as on a
// kernel without it); in a world, whose namespace goes with it, and
// unconfined, it does. POSIX semaphores and shared memory work either way.
TEST(SyscallFilter, IpcObjectsAreMadeOnlyInAWorldOfItsOwn) {
  const int abi = landlock::abi_version();
  if (abi < 1) GTEST_SKIP() << "this kernel has no Landlock";
  TempDir dir;
  const std::string script = std::string(vireton::testing::kPythonAttempt) + std::string(kIpcAttempts);
  process::Command command;
  command.program = "/usr/bin/python3";
  command.args = {"-I", "-c", script};
  command.cwd = dir.path();
  command.env = {{"PATH", "/usr/bin:/bin"}};
  command.timeout = std::chrono::seconds(60);
  // The names must match those in kIpcAttempts letter for letter. These four live in the IPC
  // namespace, so their result depends on the kind of run; the two in files need only /dev/shm.
  const std::vector<std::string> ipc = {"System V shared memory", "System V message queue",
                                        "System V semaphores", "POSIX message queue"};
  const std::vector<std::string> files = {"POSIX semaphore", "POSIX shared memory"};

  // /dev/shm is granted because the two file-backed kinds are made there; otherwise Landlock would
  // refuse them, and the run could not show that the filter lets them through.
  const UniqueFd rules =
      landlock::write_ruleset({.folders = {dir.path(), "/dev/shm"}, .files = {}}, abi);
  command.landlock_ruleset = rules.get();
  const process::Outcome confined = process::run(command);
  ASSERT_EQ(confined.exit_code, 0) << confined.err;
  for (const std::string& name : ipc) EXPECT_THAT(confined.out, HasSubstr(name + ": ENOSYS\n"));
  for (const std::string& name : files) EXPECT_THAT(confined.out, HasSubstr(name + ": done\n"));

  // The same attempts must work with no ruleset, which shows that the ENOSYS above came from
  // confinement and not from a kernel lacking these calls.
  command.landlock_ruleset = -1;
  const process::Outcome free = process::run(command);
  ASSERT_EQ(free.exit_code, 0) << free.err;
  for (const std::string& name : ipc) EXPECT_THAT(free.out, HasSubstr(name + ": done\n"));

  // landlock_ruleset is still -1 from the run before: here the world itself carries the writable
  // folders and the Landlock version. /dev/shm is not among those folders, yet the two file-backed
  // attempts must work inside.
  command.world = std::make_shared<isolation::World>(
      isolation::World{.writable = {.folders = {dir.path()}, .files = {}},
                       .devices = {"/dev/null"},
                       .landlock_abi = abi});
  process::Outcome in_world;
  // Not every machine lets a test make namespaces. An Error skips only what is left, and a failure
  // recorded by the two earlier runs still stands.
  try {
    in_world = process::run(command);
  } catch (const Error& e) {
    GTEST_SKIP() << "no world of its own here: " << e.alternate();
  }
  ASSERT_EQ(in_world.exit_code, 0) << in_world.err;
  for (const std::string& name : ipc) EXPECT_THAT(in_world.out, HasSubstr(name + ": done\n"));
  for (const std::string& name : files) EXPECT_THAT(in_world.out, HasSubstr(name + ": done\n"));
}

}  // namespace
}  // namespace vireton::syscall_filter
