#pragma once
// base/landlock's own: the half of a confinement done in a child forked
// from this process, just before it executes its program (the keeper's
// program stub, and a world's PID 1 for its ruleset). The process it was
// forked from has other threads, whose locks may be held by threads that
// do not run there: everything here is async-signal-safe, allocates
// nothing and throws nothing, using only system calls and the stack. The
// rights are here too, as the child computes them.

#include <cstdint>

#include "vireton/base/syscall_filter.h"

namespace vireton::landlock {

// The rights a ruleset of `abi` takes over, so that only its rules grant
// them: writing to files, and making or removing files, folders, links,
// sockets, pipes and devices; from ABI 2 on, moving or linking a file into
// another folder; from ABI 3 on, truncating. 0 for an ABI below 1.
std::uint64_t handled_rights(int abi) noexcept;

// What a rule grants beneath a folder: every handled right but making
// device nodes, which no place allows.
std::uint64_t folder_rights(int abi) noexcept;

// What a rule grants on a single file: writing it (and truncating it, from
// ABI 3 on), nothing that makes or removes a name.
std::uint64_t file_rights(int abi) noexcept;

// What a ruleset of `abi` keeps inside it: from ABI 6 on, connecting or
// sending to abstract unix sockets made outside it, and signalling
// processes outside it. 0 below.
std::uint64_t scopes(int abi) noexcept;

// A new, empty ruleset of `abi` (close-on-exec), or -errno.
int create_ruleset(int abi) noexcept;

// Lets writes into the place open as `at` (a folder, or a single file) in
// `ruleset`: 0, or the errno of the refusal.
int add_rule(int ruleset, int at, bool folder, int abi) noexcept;

// landlock::write_ruleset for a forked child: the places are paths, each
// looked up where the child runs (in a mount namespace of its own, say),
// and `folders` and `files` each end with a null pointer. Returns the
// ruleset's descriptor (close-on-exec), or -errno.
int write_ruleset_in_place(const char* const* folders, const char* const* files, int abi) noexcept;

// Confines the calling thread, and whatever it executes or forks from now
// on: clears every capability it holds (capabilities.h), turns off
// privilege gains through exec (which Landlock also requires of an
// unprivileged caller), restricts it to the ruleset, then filters its
// system calls (syscall_filter.h) for what Landlock does not rule, as
// `ipc` says its IPC namespace is. Returns 0, or the errno of the call
// that failed.
int restrict_self(int ruleset_fd, syscall_filter::Ipc ipc) noexcept;

}  // namespace vireton::landlock
