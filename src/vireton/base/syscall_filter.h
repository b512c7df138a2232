#pragma once
// The system-call filter of a confined program (landlock::restrict_self
// installs it after the Landlock ruleset): the calls Landlock does not rule
// by which a program reaches past its confinement.

namespace vireton::syscall_filter {

// Filters the calling thread's system calls, and those of whatever it
// executes or forks from now on:
// - no unix socket is made but a connected pair (socketpair of streams or
//   sequenced packets): Landlock does not rule connecting to one by its
//   path (EACCES);
// - no io_uring, which makes sockets past the filter (ENOSYS, as on a
//   kernel without it);
// - a call of another architecture (int 0x80 on x86-64) ends the process,
//   and an x32 call fails (ENOSYS).
// Needs no_new_privs (or CAP_SYS_ADMIN). For a forked child before exec:
// async-signal-safe. Returns 0, or the errno of the call that failed.
int install() noexcept;

}  // namespace vireton::syscall_filter
