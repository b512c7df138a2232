#include "vireton/base/isolation.h"

#include <fcntl.h>
#include <linux/capability.h>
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
#include <string>
#include <system_error>

#include <fmt/core.h>

#include "vireton/base/error.h"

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

namespace fsys = std::filesystem;

// The most places a world binds: far more than a run is given.
constexpr std::size_t kMaxBinds = 64;

struct Plan {
  unsigned long flags = 0;
  bool user_namespace = false;
  // "{inside} {outside} 1" for the user's own ids.
  char uid_map[48] = {};
  char gid_map[48] = {};
  bool shared_memory = false;  // the machine has /dev/shm
  bool tmp = false;            // and /tmp
  int landlock_abi = 0;
  // Every string below, in one buffer; the lists point into it and end
  // with a null pointer.
  std::vector<char> text;
  std::vector<const char*> binds;
  std::vector<const char*> landlock_folders;
  std::vector<const char*> landlock_files;
};

namespace {

constexpr const char* kSharedMemory = "/dev/shm";
constexpr const char* kTmp = "/tmp";

// Whether this process may make namespaces without a user namespace.
bool holds_sys_admin() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capget, &header, data) != 0) return false;
  return (data[CAP_SYS_ADMIN / 32].effective & (1U << (CAP_SYS_ADMIN % 32))) != 0;
}

bool is_folder(const char* path) {
  struct stat st {};
  return ::stat(path, &st) == 0 && S_ISDIR(st.st_mode);
}

// The place's real path, which is what a mount is bound at.
fsys::path real_place(const fsys::path& place, bool folder) {
  std::error_code ec;
  fsys::path real = fsys::canonical(place, ec);
  const std::string what = fmt::format("binding {}", place.string());
  if (ec) throw Error(ec.message()).context(what);
  if (fsys::is_directory(real, ec) != folder) {
    throw Error(folder ? "it is not a folder" : "it is a folder").context(what);
  }
  return real;
}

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
int map_user(const Plan& plan) noexcept {
  const int dumpable = ::prctl(PR_GET_DUMPABLE, 0, 0, 0, 0);
  if (dumpable != 1 && ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) return errno;
  int err = write_text("/proc/self/setgroups", "deny");
  if (err == 0) err = write_text("/proc/self/uid_map", plan.uid_map);
  if (err == 0) err = write_text("/proc/self/gid_map", plan.gid_map);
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
// was made read-only) read through, writes going to a tmpfs of the
// world's own. The tmpfs holding the layers is mounted on /tmp itself and
// hidden beneath the overlay. False, with /tmp as it was, when the kernel
// refuses (an overlay in a user namespace wants Linux 5.11).
bool private_tmp(int lower, bool user_namespace) noexcept {
  if (::mount("tmpfs", kTmp, "tmpfs", MS_NOSUID | MS_NODEV, "mode=0700") != 0) return false;
  const bool made = ::mkdir("/tmp/lower", 0700) == 0 && ::mkdir("/tmp/upper", 0700) == 0 &&
                    ::mkdir("/tmp/work", 0700) == 0 &&
                    // The overlay's top folder takes the upper one's mode.
                    ::chmod("/tmp/upper", 01777) == 0 && attach(lower, "/tmp/lower") == 0 &&
                    ::mount("overlay", kTmp, "overlay", MS_NOSUID | MS_NODEV,
                            user_namespace
                                ? "lowerdir=/tmp/lower,upperdir=/tmp/upper,workdir=/tmp/work,"
                                  "userxattr"
                                : "lowerdir=/tmp/lower,upperdir=/tmp/upper,workdir=/tmp/work") ==
                        0;
  if (!made) ::umount2(kTmp, MNT_DETACH);
  return made;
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

std::shared_ptr<const Plan> prepare(const World& world) {
  const char* const making = "making a world of its own";
  if (world.landlock_abi < 1) throw Error("it needs Landlock").context(making);
  if (world.writable.folders.size() + world.writable.files.size() > kMaxBinds) {
    throw Error::format("more than {} writable places", kMaxBinds).context(making);
  }
  auto plan = std::make_shared<Plan>();
  plan->user_namespace = !holds_sys_admin();
  plan->flags = CLONE_NEWPID | CLONE_NEWNS | CLONE_NEWNET |
                // System V shared memory and message queues, like /dev/shm.
                CLONE_NEWIPC | (plan->user_namespace ? CLONE_NEWUSER : 0);
  fmt::format_to_n(plan->uid_map, sizeof plan->uid_map - 1, "{0} {0} 1", ::geteuid());
  fmt::format_to_n(plan->gid_map, sizeof plan->gid_map - 1, "{0} {0} 1", ::getegid());
  plan->shared_memory = is_folder(kSharedMemory);
  plan->tmp = is_folder(kTmp);
  plan->landlock_abi = world.landlock_abi;

  std::vector<std::string> binds;
  std::vector<std::string> folders;
  std::vector<std::string> files;
  try {
    for (const fsys::path& folder : world.writable.folders) {
      binds.push_back(real_place(folder, true).string());
      folders.push_back(binds.back());
    }
    for (const fsys::path& file : world.writable.files) {
      binds.push_back(real_place(file, false).string());
      files.push_back(binds.back());
    }
  } catch (Error& e) {
    throw std::move(e).context(making);
  }
  if (plan->tmp) folders.emplace_back(kTmp);
  if (plan->shared_memory) folders.emplace_back(kSharedMemory);
  for (const fsys::path& device : world.devices) files.push_back(device.string());
  for (const auto* list : {&binds, &folders, &files}) {
    for (const std::string& s : *list) {
      if (s.find('\0') != std::string::npos) {
        throw Error("a place holds a NUL byte").context(making);
      }
      plan->text.insert(plan->text.end(), s.begin(), s.end());
      plan->text.push_back('\0');
    }
  }
  // Pointers only once the buffer is complete and can no longer move.
  const char* at = plan->text.data();
  for (auto [list, into] : {std::pair{&binds, &plan->binds},
                            std::pair{&folders, &plan->landlock_folders},
                            std::pair{&files, &plan->landlock_files}}) {
    for (const std::string& s : *list) {
      into->push_back(at);
      at += s.size() + 1;
    }
    into->push_back(nullptr);
  }
  return plan;
}

unsigned long clone_flags(const Plan& plan) noexcept { return plan.flags; }

pid_t host_pid() noexcept {
  char text[32];
  const ssize_t got = ::readlink("/proc/self", text, sizeof text);
  return got > 0 ? number_at(text, text + got) : -1;
}

int build(const Plan& plan, int& ruleset) noexcept {
  ruleset = -1;
  if (plan.user_namespace) {
    if (const int err = map_user(plan); err != 0) return err;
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
  if (plan.shared_memory &&
      ::mount("tmpfs", kSharedMemory, "tmpfs", MS_NOSUID | MS_NODEV, "mode=1777") != 0) {
    return done(errno);
  }
  // Read-only, like the rest, where the kernel will not make it.
  if (lower >= 0) private_tmp(lower, plan.user_namespace);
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

int wait_for(pid_t program) noexcept {
  for (;;) {
    int status = 0;
    const pid_t got = ::waitpid(-1, &status, __WALL);
    if (got == program) return status;
    if (got < 0 && errno != EINTR) return W_EXITCODE(127, 0);
  }
}

}  // namespace vireton::isolation
