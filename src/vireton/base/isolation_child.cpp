// Runs in the forked child (the world's PID 1): no allocation, no
// exceptions, async-signal-safe calls only (isolation_child.h says why).

#include "vireton/base/isolation_child.h"

#include <fcntl.h>
#include <net/if.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "vireton/base/landlock_child.h"

// What older C libraries lack (the numbers are the same on every
// architecture).
#ifndef OPEN_TREE_CLONE
#define OPEN_TREE_CLONE 1
#endif
#ifndef OPEN_TREE_CLOEXEC
#define OPEN_TREE_CLOEXEC O_CLOEXEC
#endif
#ifndef MOVE_MOUNT_F_EMPTY_PATH
#define MOVE_MOUNT_F_EMPTY_PATH 0x00000004
#endif
#ifndef MOUNT_ATTR_RDONLY
#define MOUNT_ATTR_RDONLY 0x00000001
#endif
#ifndef AT_RECURSIVE
#define AT_RECURSIVE 0x8000
#endif
#ifndef __NR_open_tree
#define __NR_open_tree 428
#endif
#ifndef __NR_move_mount
#define __NR_move_mount 429
#endif
#ifndef __NR_mount_setattr
#define __NR_mount_setattr 442
#endif

namespace vireton::isolation {

namespace {

// Writes the whole of `text` to the file `path`; 0 or the errno.
int write_text(const char* path, const char* text) noexcept {
  std::size_t size = 0;
  while (text[size] != '\0') ++size;
  const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  const ssize_t put = ::write(fd, text, size);
  const int err = put == static_cast<ssize_t>(size) ? 0 : put < 0 ? errno : EIO;
  ::close(fd);
  return err;
}

// Maps the user's own ids in the new user namespace. The map files belong
// to root while the process is not dumpable (as this program makes itself),
// so it is dumpable for as long as it writes them, before the program runs.
int map_user(const char* uid_map, const char* gid_map) noexcept {
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable != 1 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
  int err = write_text("/proc/self/setgroups", "deny");
  if (err == 0) err = write_text("/proc/self/uid_map", uid_map);
  if (err == 0) err = write_text("/proc/self/gid_map", gid_map);
  if (dumpable != 1) ::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  return err;
}

// A detached copy of the mount tree at `path`, as it is now.
int clone_tree(const char* path) noexcept {
  const long fd =
      ::syscall(__NR_open_tree, AT_FDCWD, path, OPEN_TREE_CLONE | OPEN_TREE_CLOEXEC | AT_RECURSIVE);
  return fd < 0 ? -1 : static_cast<int>(fd);
}

int attach(int tree, const char* path) noexcept {
  return ::syscall(__NR_move_mount, tree, "", AT_FDCWD, path, MOVE_MOUNT_F_EMPTY_PATH) == 0 ? 0
                                                                                            : errno;
}

// What mount_setattr reads.
struct MountAttr {
  std::uint64_t attr_set;
  std::uint64_t attr_clr;
  std::uint64_t propagation;
  std::uint64_t userns_fd;
};

int everything_read_only() noexcept {
  MountAttr attr{};
  attr.attr_set = MOUNT_ATTR_RDONLY;
  return ::syscall(__NR_mount_setattr, AT_FDCWD, "/", AT_RECURSIVE, &attr, sizeof attr) == 0
             ? 0
             : errno;
}

// /tmp as an overlay: the machine's /tmp (`lower`, a copy taken before it
// was made read-only) read through, writes going to the world's memory,
// which is mounted on /tmp and hidden beneath the overlay. False when the
// kernel refuses (an overlay in a user namespace wants Linux 5.11).
bool overlay_tmp(int lower, bool user_namespace) noexcept {
  return ::mkdir("/tmp/lower", 0700) == 0 && ::mkdir("/tmp/upper", 0700) == 0 &&
         ::mkdir("/tmp/work", 0700) == 0 &&
         // The overlay's top folder takes the upper one's mode.
         ::chmod("/tmp/upper", 01777) == 0 && attach(lower, "/tmp/lower") == 0 &&
         ::mount("overlay", kTmp, "overlay", MS_NOSUID | MS_NODEV,
                 user_namespace
                     ? "lowerdir=/tmp/lower,upperdir=/tmp/upper,workdir=/tmp/work,userxattr"
                     : "lowerdir=/tmp/lower,upperdir=/tmp/upper,workdir=/tmp/work") == 0;
}

// The world's memory: one tmpfs, sized by the plan, for everything the
// world keeps in memory (what it writes to /tmp and /dev/shm), so that one
// bound holds all of it. It is mounted on /tmp and hidden beneath the
// overlay made there, /dev/shm being a folder of it; on /dev/shm itself
// when the machine has no /tmp. Where the kernel will not make the overlay,
// /tmp is read-only like the rest.
int world_memory(const Plan& plan, int lower) noexcept {
  if (!plan.tmp) {
    return plan.shared_memory && ::mount("tmpfs", kSharedMemory, "tmpfs", MS_NOSUID | MS_NODEV,
                                         plan.memory_options) != 0
               ? errno
               : 0;
  }
  if (::mount("tmpfs", kTmp, "tmpfs", MS_NOSUID | MS_NODEV, plan.memory_options) != 0) return errno;
  if (plan.shared_memory &&
      (::mkdir("/tmp/shm", 0700) != 0 || ::chmod("/tmp/shm", 01777) != 0 ||
       ::mount("/tmp/shm", kSharedMemory, nullptr, MS_BIND, nullptr) != 0)) {
    const int err = errno;
    ::umount2(kTmp, MNT_DETACH);
    return err;
  }
  if (lower < 0 || !overlay_tmp(lower, plan.user_namespace)) ::umount2(kTmp, MNT_DETACH);
  return 0;
}

int loopback_up() noexcept {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errno;
  ifreq request{};
  request.ifr_name[0] = 'l';
  request.ifr_name[1] = 'o';
  int err = 0;
  if (::ioctl(fd, SIOCGIFFLAGS, &request) != 0) {
    err = errno;
  } else {
    request.ifr_flags = static_cast<short>(request.ifr_flags | IFF_UP);
    if (::ioctl(fd, SIOCSIFFLAGS, &request) != 0) err = errno;
  }
  ::close(fd);
  return err;
}

// The decimal number at the start of `text`; -1 for none.
pid_t number_at(const char* text, const char* end) noexcept {
  long value = -1;
  for (; text < end && *text >= '0' && *text <= '9'; ++text) {
    value = (value < 0 ? 0 : value * 10) + (*text - '0');
  }
  return static_cast<pid_t>(value);
}

}  // namespace

unsigned long clone_flags(const Plan& plan) noexcept { return plan.flags; }

pid_t host_pid() noexcept {
  char text[32];
  const ssize_t got = ::readlink("/proc/self", text, sizeof text);
  return got > 0 ? number_at(text, text + got) : -1;
}

int build(const Plan& plan, int& ruleset) noexcept {
  ruleset = -1;
  if (plan.user_namespace) {
    if (const int err = map_user(plan.uid_map, plan.gid_map); err != 0) return err;
  }
  // Nothing done here reaches the machine's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;

  // Copies of the writable places and of /tmp, taken while still writable.
  int trees[kMaxBinds];
  std::size_t taken = 0;
  int lower = -1;
  auto done = [&](int err) {
    for (std::size_t i = 0; i < taken; ++i) ::close(trees[i]);
    if (lower >= 0) ::close(lower);
    return err;
  };
  for (const char* const* place = plan.binds.data(); *place != nullptr; ++place) {
    const int tree = clone_tree(*place);
    if (tree < 0) return done(errno);
    trees[taken++] = tree;
  }
  if (plan.tmp) lower = clone_tree(kTmp);

  if (const int err = everything_read_only(); err != 0) return done(err);
  if (const int err = world_memory(plan, lower); err != 0) return done(err);
  for (std::size_t i = 0; i < taken; ++i) {
    if (const int err = attach(trees[i], plan.binds[i]); err != 0) return done(err);
  }
  if (const int err = loopback_up(); err != 0) return done(err);
  // The machine's stays where the kernel refuses one (its processes still
  // out of reach, read-only like everything else).
  ::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC | MS_RDONLY, nullptr);

  const int rules = landlock::write_ruleset_in_place(plan.landlock_folders.data(),
                                                     plan.landlock_files.data(), plan.landlock_abi);
  if (rules < 0) return done(-rules);
  ruleset = rules;
  return done(0);
}

int enter_view(const ViewPlan& plan) noexcept {
  if (::unshare(CLONE_NEWNS | (plan.user_namespace ? CLONE_NEWUSER : 0)) != 0) return errno;
  if (plan.user_namespace) {
    if (const int err = map_user(plan.uid_map, plan.gid_map); err != 0) return err;
  }
  // Nothing done here reaches the machine's mounts.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) return errno;
  return ::mount("overlay", plan.folder, "overlay", 0, plan.options) == 0 ? 0 : errno;
}

int wait_for(pid_t program) noexcept {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, __WALL);
    if (got == program) return status;
    if (got < 0 && errno != EINTR) return W_EXITCODE(127, 0);
  }
}

}  // namespace vireton::isolation
