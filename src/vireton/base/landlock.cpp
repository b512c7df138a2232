/*
 * Finds the kernel's Landlock version and turns lists of folders and files into a ruleset
 * descriptor. The rights and the raw system calls come from landlock_child.h; the error numbers
 * those helpers return become exceptions here. One rule is added per place, and the first place
 * refused abandons the whole ruleset.
 */
#include "vireton/base/landlock.h"

#include <fcntl.h>
#include <linux/landlock.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>

#include "vireton/base/error.h"

// Older C libraries lack the call number (the same on every architecture).
#ifndef __NR_landlock_create_ruleset
#define __NR_landlock_create_ruleset 444
#endif

namespace vireton::landlock {

int abi_version() {
  const long abi = ::syscall(__NR_landlock_create_ruleset, nullptr, 0,
                             LANDLOCK_CREATE_RULESET_VERSION);
  return abi > 0 ? static_cast<int>(abi) : 0;
}

UniqueFd write_ruleset(const WritablePlaces& places, int abi) {
  if (abi < 1) throw Error::format("no Landlock ruleset for ABI {}", abi);
  const int made = create_ruleset(abi);
  // The helper returns a negated errno, so the sign is turned back for the error.
  if (made < 0) throw os_error(-made, "creating a Landlock ruleset");
  UniqueFd ruleset(made);

  auto add = [&](const std::filesystem::path& place, bool folder) {
    UniqueFd at(::open(place.c_str(), O_PATH | O_CLOEXEC));
    const std::string what = fmt::format("letting writes into {}", place.string());
    if (!at) throw os_error(errno, what);
    struct stat st {};
    if (::fstat(at.get(), &st) != 0) throw os_error(errno, what);
    // Without this check, a folder listed among the files would get write rights for everything
    // beneath it.
    if (S_ISDIR(st.st_mode) != folder) {
      throw Error::format("{}: it is {}", what, folder ? "not a folder" : "a folder");
    }
    if (const int refused = add_rule(ruleset.get(), at.get(), folder, abi); refused != 0) {
      throw os_error(refused, what);
    }
  };
  for (const auto& folder : places.folders) add(folder, true);
  for (const auto& file : places.files) add(file, false);
  return ruleset;
}

}  // namespace vireton::landlock
