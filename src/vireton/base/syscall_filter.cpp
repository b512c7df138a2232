#include "vireton/base/syscall_filter.h"

#include <endian.h>
#include <linux/audit.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/syscall.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <span>
#include <tuple>

// Numbers older C libraries lack (the same on every architecture).
#ifndef __NR_io_uring_setup
#define __NR_io_uring_setup 425
#endif
#ifndef __NR_pidfd_getfd
#define __NR_pidfd_getfd 438
#endif

#if defined(__x86_64__)
#define VIRETON_AUDIT_ARCH AUDIT_ARCH_X86_64
#elif defined(__aarch64__)
#define VIRETON_AUDIT_ARCH AUDIT_ARCH_AARCH64
#else
#error "no system-call filter for this architecture"
#endif
#if __BYTE_ORDER != __LITTLE_ENDIAN
#error "the filter reads an argument's low half first"
#endif

namespace vireton::syscall_filter {

namespace {

// ioprio_set's `which`, as <linux/ioprio.h> names them.
constexpr std::uint32_t kIoprioWhoProcess = 1;
constexpr std::uint32_t kIoprioWhoGroup = 2;

constexpr std::uint32_t low_half(int index) {
  return static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * index);
}

constexpr std::uint32_t high_half(int index) { return low_half(index) + 4; }

constexpr sock_filter load(std::uint32_t offset) {
  return BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offset);
}

// Skips `yes` instructions when what is loaded equals `value`, else `no`.
constexpr sock_filter skip_if(std::uint32_t value, std::uint8_t yes, std::uint8_t no) {
  return BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, value, yes, no);
}

constexpr sock_filter give(std::uint32_t action) { return BPF_STMT(BPF_RET | BPF_K, action); }

constexpr std::uint32_t refuse(int error) {
  return SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(error) & SECCOMP_RET_DATA);
}

constexpr std::uint32_t kAllow = SECCOMP_RET_ALLOW;

// The call's number stays loaded while each block below is tried in turn:
// a block that loads an argument ends in a return, and the test before it
// skips all of it for other calls. Arguments the kernel takes as ints
// (pids, which, who, ioctl's request) are read in their low half only, as
// the kernel reads them.
//
// Unix sockets: connecting to one by its path is not something Landlock
// rules (up to ABI 7 at least), and a server listening outside a case (a
// terminal multiplexer, a desktop bus, an agent) would run whatever a
// client asks. A new network namespace would not help: it parts abstract
// names only, takes the loopback network tests use, and needs user
// namespaces an unprivileged caller often may not make. So no unix socket
// is made at all, abstract ones included on kernels without Landlock's
// scopes. A run may still make connected pairs, which is what
// interpreters use among their own processes; a pair of datagram sockets
// is refused because either end can be connected elsewhere later.
//
// Processes: Landlock keeps a run from tracing processes outside it, but
// two of its own tracing each other (with PTRACE_O_TRACEEXIT) can no
// longer be killed; reading or writing another's memory and taking its
// descriptors are the same power as tracing it. None of it is needed to
// build or test.
// Keys: the kernel's keyrings have no namespace of their own, and a run
// shares the user's and the session's keyrings with every other program of
// the user (and, as root, its quota with the whole machine): a key one run
// adds, another (a later case's agent) could read, and request_key can
// have the kernel start a helper program outside the run. None of the
// three calls is made (EPERM, as container runtimes' default filters
// refuse them). That leaves nothing to read a key's payload with, so a
// keyring of the run's own (joined before the filter) would hide nothing
// more: /proc/keys lists the user's keys' descriptions by owner, whatever
// keyring the reader holds.
// Limits, priorities and CPU placement are not Landlock's at all: a run
// that could set them on others could kill them (a file size limit of 0)
// or starve them, and PRIO_USER or IOPRIO_WHO_USER reach every process of
// the user. TIOCSTI and TIOCLINUX would type into a terminal a run can
// open for reading.
// Every block falls through to the next for calls it does not rule; the
// program ends by allowing what none ruled.
constexpr auto kRules = std::to_array<sock_filter>({
    load(offsetof(seccomp_data, arch)),
    skip_if(VIRETON_AUDIT_ARCH, 1, 0),
    give(SECCOMP_RET_KILL_PROCESS),
    load(offsetof(seccomp_data, nr)),
#if defined(__x86_64__)
    // x32 calls carry the same architecture under numbers of their own.
    BPF_JUMP(BPF_JMP | BPF_JGE | BPF_K, 0x40000000U, 0, 1),
    give(refuse(ENOSYS)),
#endif

    skip_if(__NR_io_uring_setup, 0, 1),
    give(refuse(ENOSYS)),

    skip_if(__NR_ptrace, 3, 0),
    skip_if(__NR_process_vm_readv, 2, 0),
    skip_if(__NR_process_vm_writev, 1, 0),
    skip_if(__NR_pidfd_getfd, 0, 1),
    give(refuse(EPERM)),

    skip_if(__NR_add_key, 2, 0),
    skip_if(__NR_keyctl, 1, 0),
    skip_if(__NR_request_key, 0, 1),
    give(refuse(EPERM)),

    // socket(domain, ...)
    skip_if(__NR_socket, 0, 4),
    load(low_half(0)),
    skip_if(AF_UNIX, 0, 1),
    give(refuse(EACCES)),
    give(kAllow),

    // socketpair(domain, type, ...)
    skip_if(__NR_socketpair, 0, 8),
    load(low_half(0)),
    skip_if(AF_UNIX, 0, 4),
    load(low_half(1)),
    BPF_STMT(BPF_ALU | BPF_AND | BPF_K, 0xf),  // the type without its flags
    skip_if(SOCK_STREAM, 1, 0),
    skip_if(SOCK_SEQPACKET, 0, 1),
    give(kAllow),
    give(refuse(EACCES)),

    // prlimit64(pid, resource, new limit, old limit): its own, or a read.
    skip_if(__NR_prlimit64, 0, 8),
    load(low_half(0)),
    skip_if(0, 4, 0),
    load(low_half(2)),
    skip_if(0, 0, 3),
    load(high_half(2)),
    skip_if(0, 0, 1),
    give(kAllow),
    give(refuse(EPERM)),

    // setpriority(which, who, value): its own process or group.
    skip_if(__NR_setpriority, 0, 7),
    load(low_half(0)),
    skip_if(PRIO_PROCESS, 1, 0),
    skip_if(PRIO_PGRP, 0, 3),
    load(low_half(1)),
    skip_if(0, 0, 1),
    give(kAllow),
    give(refuse(EPERM)),

    // ioprio_set(which, who, value): the same.
    skip_if(__NR_ioprio_set, 0, 7),
    load(low_half(0)),
    skip_if(kIoprioWhoProcess, 1, 0),
    skip_if(kIoprioWhoGroup, 0, 3),
    load(low_half(1)),
    skip_if(0, 0, 1),
    give(kAllow),
    give(refuse(EPERM)),

    // sched_set*(pid, ...): its own.
    skip_if(__NR_sched_setaffinity, 3, 0),
    skip_if(__NR_sched_setscheduler, 2, 0),
    skip_if(__NR_sched_setparam, 1, 0),
    skip_if(__NR_sched_setattr, 0, 4),
    load(low_half(0)),
    skip_if(0, 0, 1),
    give(kAllow),
    give(refuse(EPERM)),

    // ioctl(fd, request, ...)
    skip_if(__NR_ioctl, 0, 5),
    load(low_half(1)),
    skip_if(TIOCSTI, 1, 0),
    skip_if(TIOCLINUX, 0, 1),
    give(refuse(EPERM)),
    give(kAllow),
});

// System V IPC and POSIX message queues live in the IPC namespace, not in
// files: without a namespace of its own a run shares the machine's, where
// what it leaves stays after it for any later run (a later case's agent)
// to read, by a key or name anyone may guess. Landlock rules none of it
// but opening a POSIX queue to write, and a queue's name alone, made by
// opening it to read, carries what a run likes. Nothing a build or test
// needs takes them: Python's multiprocessing makes its semaphores, queues
// and shared memory as files in /dev/shm. On x86-64 and arm64 each is a
// call of its own (ipc(), which multiplexes them, is i386's, whose calls
// end the process above, as x32's fail).
constexpr std::uint32_t kIpcCalls[] = {
    __NR_shmget,     __NR_shmat,      __NR_shmctl,          __NR_shmdt,
    __NR_msgget,     __NR_msgsnd,     __NR_msgrcv,          __NR_msgctl,
    __NR_semget,     __NR_semop,      __NR_semtimedop,      __NR_semctl,
    __NR_mq_open,    __NR_mq_unlink,  __NR_mq_timedsend,    __NR_mq_timedreceive,
    __NR_mq_notify,  __NR_mq_getsetattr,
};

// Gives `action` for each of `calls`, and falls through for the others.
template <std::size_t N>
constexpr std::array<sock_filter, N + 1> give_for(const std::uint32_t (&calls)[N],
                                                  std::uint32_t action) {
  std::array<sock_filter, N + 1> block{};
  for (std::size_t i = 0; i + 1 < N; ++i) {
    block[i] = skip_if(calls[i], static_cast<std::uint8_t>(N - 1 - i), 0);
  }
  block[N - 1] = skip_if(calls[N - 1], 0, 1);
  block[N] = give(action);
  return block;
}

constexpr auto kIpcRefused = give_for(kIpcCalls, refuse(ENOSYS));

constexpr std::array<sock_filter, 1> kRest = {give(kAllow)};

template <typename... Blocks>
constexpr auto joined(const Blocks&... blocks) {
  std::array<sock_filter, (std::tuple_size_v<Blocks> + ...)> program{};
  auto at = program.begin();
  ((at = std::copy(blocks.begin(), blocks.end(), at)), ...);
  return program;
}

constexpr auto kWithOwnIpc = joined(kRules, kRest);
constexpr auto kWithSharedIpc = joined(kRules, kIpcRefused, kRest);

}  // namespace

int install(Ipc ipc) noexcept {
  const std::span<const sock_filter> filter =
      ipc == Ipc::own ? std::span<const sock_filter>(kWithOwnIpc) : kWithSharedIpc;
  const sock_fprog program{static_cast<unsigned short>(filter.size()),
                           const_cast<sock_filter*>(filter.data())};
  if (::prctl(PR_SET_SECCOMP, SECCOMP_MODE_FILTER, &program) != 0) return errno;
  return 0;
}

}  // namespace vireton::syscall_filter
