#pragma once
// The system-call filter of a confined program (landlock::restrict_self
// installs it after the Landlock ruleset): the calls Landlock does not rule
// by which a program reaches past its confinement, or acts on processes
// outside it.

namespace vireton::syscall_filter {

// Whether the program has an IPC namespace of its own (a world's), whose
// System V objects and POSIX message queues go with it, or shares the
// machine's, where they would outlive it for any later program to read.
enum class Ipc : bool { shared, own };

// Filters the calling thread's system calls, and those of whatever it
// executes or forks from now on:
// - no unix socket is made but a connected pair (socketpair of streams or
//   sequenced packets): Landlock does not rule connecting to one by its
//   path (EACCES);
// - no io_uring, which makes sockets past the filter (ENOSYS, as on a
//   kernel without it);
// - no tracing (ptrace, PTRACE_TRACEME included), and no reading or writing
//   of another process's memory or descriptors (process_vm_readv,
//   process_vm_writev, pidfd_getfd) (EPERM);
// - no key is added, read, linked or requested in the kernel's keyrings
//   (add_key, keyctl, request_key) (EPERM);
// - resource limits, priorities, I/O priorities, CPU affinity and
//   scheduling are set for the caller only: prlimit64 and the sched_set*
//   calls with pid 0, setpriority and ioprio_set with who 0 and a process
//   or process group (its own) as which (EPERM otherwise). A filter cannot
//   see the caller's pid, so naming itself by number is refused as well.
//   prlimit64 that only reads (no new limit) works for any process;
// - no TIOCSTI or TIOCLINUX ioctl, which push input into a terminal
//   (EPERM);
// - without an IPC namespace of its own, no System V shared memory,
//   message queue or semaphore set and no POSIX message queue is made,
//   opened or used (ENOSYS, as on a kernel without them); POSIX semaphores
//   and shared memory, files in /dev/shm, are not these;
// - a call of another architecture (int 0x80 on x86-64) ends the process,
//   and an x32 call fails (ENOSYS).
// Needs no_new_privs (or CAP_SYS_ADMIN). For a forked child before exec:
// async-signal-safe. Returns 0, or the errno of the call that failed.
int install(Ipc ipc) noexcept;

}  // namespace vireton::syscall_filter
