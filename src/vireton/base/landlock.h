#pragma once
// Landlock rules that keep a started program (and everything it starts)
// from writing anywhere but a few places and from reaching processes outside
// it; restrict_self adds what Landlock does not rule. Reading and running
// files stay allowed everywhere. The ruleset is built here, in the
// parent; the forked child only restricts itself with it, just before exec.

#include <cstdint>
#include <filesystem>
#include <vector>

#include "vireton/base/fd.h"
#include "vireton/base/syscall_filter.h"

namespace vireton::landlock {

// The highest Landlock ABI version the running kernel offers; 0 when it
// offers none (too old, built without it, or not enabled at boot).
int abi_version();

// The rights a ruleset of `abi` takes over, so that only its rules grant
// them: writing to files, and making or removing files, folders, links,
// sockets, pipes and devices; from ABI 2 on, moving or linking a file into
// another folder; from ABI 3 on, truncating. 0 for an ABI below 1.
std::uint64_t handled_rights(int abi);

// What a rule grants beneath a folder: every handled right but making
// device nodes, which no place allows.
std::uint64_t folder_rights(int abi);

// What a rule grants on a single file: writing it (and truncating it, from
// ABI 3 on), nothing that makes or removes a name.
std::uint64_t file_rights(int abi);

// What a ruleset of `abi` keeps inside it: from ABI 6 on, connecting or
// sending to abstract unix sockets made outside it, and signalling
// processes outside it. 0 below.
std::uint64_t scopes(int abi);

// Where a confined program may write.
struct WritablePlaces {
  // Everything beneath each, the folder itself included.
  std::vector<std::filesystem::path> folders;
  // Each file in place; the folder around it gains nothing.
  std::vector<std::filesystem::path> files;
};

// A ruleset of `abi` (at least 1, at most what the kernel offers) that lets
// writes happen only in `places`. Every place must exist; a link among them
// is followed to what it names. Throws with the place and the system's
// reason when the kernel refuses the ruleset or a rule.
UniqueFd write_ruleset(const WritablePlaces& places, int abi);

// write_ruleset for a forked child before exec, which may not allocate: the
// places are paths, each looked up where the child runs (in a mount
// namespace of its own, say), and `folders` and `files` each end with a
// null pointer. Returns the ruleset's descriptor (close-on-exec), or
// -errno. Async-signal-safe.
int write_ruleset_in_place(const char* const* folders, const char* const* files, int abi) noexcept;

// Confines the calling thread, and whatever it executes or forks from now
// on: clears every capability it holds (capabilities.h), turns off
// privilege gains through exec (which Landlock also requires of an
// unprivileged caller), restricts it to the ruleset, then filters its
// system calls (syscall_filter.h) for what Landlock does not rule, as
// `ipc` says its IPC namespace is. For a forked child before exec:
// async-signal-safe. Returns 0, or the errno of the call that failed.
int restrict_self(int ruleset_fd, syscall_filter::Ipc ipc) noexcept;

}  // namespace vireton::landlock
