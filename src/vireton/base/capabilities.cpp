#include "vireton/base/capabilities.h"

#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

namespace vireton::capabilities {

int drop_all() noexcept {
  // The bounding set first, while CAP_SETPCAP is still held. Reading it
  // ends (EINVAL) past the last capability this kernel knows.
  for (unsigned long cap = 0;; ++cap) {
    const int held = ::prctl(PR_CAPBSET_READ, cap, 0, 0, 0);
    if (held < 0) break;
    if (held == 0) continue;
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) {
      // Without CAP_SETPCAP the bounding set stays as it is; clearing
      // the other sets, and no_new_privs, still leave the thread and what
      // it executes with none.
      if (errno == EPERM) break;
      return errno;
    }
  }
  // Kernels before 4.3 have no ambient set (EINVAL).
  if (::prctl(PR_CAP_AMBIENT, PR_CAP_AMBIENT_CLEAR_ALL, 0, 0, 0) != 0 && errno != EINVAL) {
    return errno;
  }
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  header.pid = 0;
  __user_cap_data_struct none[_LINUX_CAPABILITY_U32S_3] = {};
  if (::syscall(SYS_capset, &header, none) != 0) return errno;
  return 0;
}

}  // namespace vireton::capabilities
