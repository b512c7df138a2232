// Runs in a forked child before exec: no allocation, no exceptions,
// async-signal-safe calls only (landlock_child.h says why).

#include "vireton/base/landlock_child.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <initializer_list>

#include "vireton/base/capabilities.h"
#include "vireton/base/syscall_filter.h"

// Older kernel headers lack the later rights and, with old C libraries, the
// call numbers (the same on every architecture).
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif
#ifndef __NR_landlock_add_rule
#define __NR_landlock_add_rule 445
#endif
#ifndef __NR_landlock_restrict_self
#define __NR_landlock_restrict_self 446
#endif
#ifndef LANDLOCK_ACCESS_FS_REFER
#define LANDLOCK_ACCESS_FS_REFER (1ULL << 13)
#endif
#ifndef LANDLOCK_ACCESS_FS_TRUNCATE
#define LANDLOCK_ACCESS_FS_TRUNCATE (1ULL << 14)
#endif
#ifndef LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET
#define LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET (1ULL << 0)
#endif
#ifndef LANDLOCK_SCOPE_SIGNAL
#define LANDLOCK_SCOPE_SIGNAL (1ULL << 1)
#endif

namespace vireton::landlock {

namespace {

constexpr std::uint64_t kWriteRights =
    LANDLOCK_ACCESS_FS_WRITE_FILE | LANDLOCK_ACCESS_FS_REMOVE_DIR |
    LANDLOCK_ACCESS_FS_REMOVE_FILE | LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_DIR |
    LANDLOCK_ACCESS_FS_MAKE_REG | LANDLOCK_ACCESS_FS_MAKE_SOCK | LANDLOCK_ACCESS_FS_MAKE_FIFO |
    LANDLOCK_ACCESS_FS_MAKE_BLOCK | LANDLOCK_ACCESS_FS_MAKE_SYM;

// Handled, so refused, but granted nowhere: a device node made where a run
// may write would open hardware (a disk, memory) to it.
constexpr std::uint64_t kDeviceRights = LANDLOCK_ACCESS_FS_MAKE_CHAR | LANDLOCK_ACCESS_FS_MAKE_BLOCK;

// The ruleset attribute as kernels from ABI 6 on read it; older ones take
// the same size as long as what they do not know is zero.
struct RulesetAttr {
  std::uint64_t handled_access_fs;
  std::uint64_t handled_access_net;
  std::uint64_t scoped;
};

}  // namespace

std::uint64_t handled_rights(int abi) noexcept {
  if (abi < 1) return 0;
  std::uint64_t rights = kWriteRights;
  if (abi >= 2) rights |= LANDLOCK_ACCESS_FS_REFER;
  if (abi >= 3) rights |= LANDLOCK_ACCESS_FS_TRUNCATE;
  return rights;
}

std::uint64_t folder_rights(int abi) noexcept { return handled_rights(abi) & ~kDeviceRights; }

std::uint64_t scopes(int abi) noexcept {
  return abi >= 6 ? LANDLOCK_SCOPE_ABSTRACT_UNIX_SOCKET | LANDLOCK_SCOPE_SIGNAL : 0;
}

std::uint64_t file_rights(int abi) noexcept {
  if (abi < 1) return 0;
  return LANDLOCK_ACCESS_FS_WRITE_FILE | (abi >= 3 ? LANDLOCK_ACCESS_FS_TRUNCATE : 0);
}

int create_ruleset(int abi) noexcept {
  RulesetAttr attr{};
  attr.handled_access_fs = handled_rights(abi);
  attr.scoped = scopes(abi);
  const long fd = ::syscall(__NR_landlock_create_ruleset, &attr, sizeof attr, 0U);
  return fd < 0 ? -errno : static_cast<int>(fd);
}

int add_rule(int ruleset, int at, bool folder, int abi) noexcept {
  landlock_path_beneath_attr rule{};
  rule.allowed_access = folder ? folder_rights(abi) : file_rights(abi);
  rule.parent_fd = at;
  if (::syscall(__NR_landlock_add_rule, ruleset, LANDLOCK_RULE_PATH_BENEATH, &rule, 0U) != 0) {
    return errno;
  }
  return 0;
}

int write_ruleset_in_place(const char* const* folders, const char* const* files,
                           int abi) noexcept {
  if (abi < 1) return -EINVAL;
  const int ruleset = create_ruleset(abi);
  if (ruleset < 0) return ruleset;
  for (const char* const* list : {folders, files}) {
    for (const char* const* place = list; *place != nullptr; ++place) {
      const int at = ::open(*place, O_PATH | O_CLOEXEC);
      const int refused = at < 0 ? errno : add_rule(ruleset, at, list == folders, abi);
      if (at >= 0) ::close(at);
      if (refused != 0) {
        ::close(ruleset);
        return -refused;
      }
    }
  }
  return ruleset;
}

int restrict_self(int ruleset_fd, syscall_filter::Ipc ipc) noexcept {
  if (const int failed = capabilities::drop_all(); failed != 0) return failed;
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0) return errno;
  if (::syscall(__NR_landlock_restrict_self, ruleset_fd, 0U) != 0) return errno;
  return syscall_filter::install(ipc);
}

}  // namespace vireton::landlock
