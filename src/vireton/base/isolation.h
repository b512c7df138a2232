#pragma once
// A world of its own for a confined program (an evaluation case's runs):
// namespaces made as it starts, gone once it has ended, where the kernel
// allows them (as root, or wherever unprivileged user namespaces are
// enabled, as on Debian 12).
//
// - PID: the first process of the world is its PID 1, which forks the
//   program, reaps what is orphaned to it, tells the program's end and ends
//   with its exit code (128 + the signal for a signal's death), and the
//   kernel then ends
//   every process left in the world, whatever it did to its threads,
//   session or parents. Processes outside are out of sight and reach.
// - Mounts: nothing propagates out; everything is read-only (no mode,
//   owner, times, attributes or flags can change) but the writable places,
//   bound in as they are; /dev/shm is the world's own, and /tmp an overlay
//   of the machine's /tmp under writes of the world's own (where the kernel
//   allows; read-only like the rest otherwise), so what the program leaves
//   in either goes with the world and nobody else's entries are touched.
//   A named pipe or socket in /tmp outside the writable places is
//   therefore not the machine's. Both are kept in one tmpfs of the
//   world's, so one size bounds the memory they take together
//   (World::memory_bytes). /proc is the world's own where the kernel
//   allows it.
// - Network: its own loopback, up, and nothing else: servers of a test's
//   own work, no service of the machine is reachable.
// - Users: a user namespace mapping only the user's own uid and gid, when
//   the program lacks CAP_SYS_ADMIN (needed to make the others).
// Inside, Landlock (writes only to the writable places, the world's /tmp
// and /dev/shm and the devices named), the system-call filter and cleared
// capabilities stay as a second wall (landlock::restrict_self), applied
// after the mounts: capabilities in the world's user namespace would
// otherwise let the program remount what is read-only.
//
// base/process makes the world (process::Command::world): a Plan is
// prepared here, before the fork, and isolation_child.h makes the world
// from it in the forked child.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <vector>

#include "vireton/base/landlock.h"

namespace vireton::isolation {

// A world's memory bound, by default: far more than a test suite keeps in
// /tmp and /dev/shm (pytest's own temporary files go to TMPDIR, and
// multiprocessing's semaphores and queues take a few KiB there).
inline constexpr std::uint64_t kMemoryBytes = std::uint64_t{1} << 30;
inline constexpr std::uint64_t kMemoryFiles = 131072;

struct World {
  // Bound into the world as they are, writable; every place must exist.
  landlock::WritablePlaces writable;
  // Files written in place, not bound (the character devices programs
  // write to, such as /dev/null), which Landlock lets the program write.
  std::vector<std::filesystem::path> devices;
  // The ABI of the Landlock ruleset made inside (landlock::abi_version()),
  // at least 1.
  int landlock_abi = 0;
  // What the world keeps in memory, its writes to /tmp and its /dev/shm
  // together: at most this many bytes, and this many files and folders
  // (which the kernel keeps in memory as well, about a KiB each). A write
  // past either fails (ENOSPC; a page of shared memory mapped past it
  // faults, SIGBUS).
  std::uint64_t memory_bytes = kMemoryBytes;
  std::uint64_t memory_files = kMemoryFiles;
};

// What the forked child needs to make a world, without allocating
// (isolation_child.h, where the child's half of this is).
struct Plan;

// Checks the world's places (their real paths are bound) and prepares its
// making; throws "making a world of its own" caused by the place and the
// reason.
std::shared_ptr<const Plan> prepare(const World& world);

// A folder that one program sees otherwise: in a mount namespace of the
// program's own (in a user namespace of its own too where this process
// lacks CAP_SYS_ADMIN, mapping only the user's own ids), the folder's real
// path shows an overlay of the folder beneath `upper`. What `upper` holds
// stands in place of what lies in the folder there, a whiteout (a
// character device 0:0) hides what lies there, and the program's writes
// in the folder go to `upper`: the folder itself is never written.
// Everything else is as it is outside, and every path that names the
// folder (a link, a file naming it) leads to the view. Where the kernel
// does not allow it (overlays in a user namespace want Linux 5.11; a
// folder with mounts inside it, an upper folder on a filesystem an overlay
// cannot write to), the program does not start.
struct View {
  std::filesystem::path folder;
  std::filesystem::path upper;
  // An empty folder on upper's filesystem, the overlay's own.
  std::filesystem::path work;
};

// What the forked child needs to make a view (isolation_child.h).
struct ViewPlan;

// Prepares a view's making; throws "making a view of {folder}" caused by
// why (a folder that is not there).
std::shared_ptr<const ViewPlan> prepare_view(const View& view);

}  // namespace vireton::isolation
