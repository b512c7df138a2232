#include "vireton/base/isolation.h"

#include <linux/capability.h>
#include <sched.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <string>
#include <string_view>
#include <system_error>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/isolation_child.h"

namespace vireton::isolation {

namespace fsys = std::filesystem;

namespace {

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
fsys::path real_place(const fsys::path& place, bool folder, std::string_view doing = "binding") {
  std::error_code ec;
  fsys::path real = fsys::canonical(place, ec);
  const std::string what = fmt::format("{} {}", doing, place.string());
  if (ec) throw Error(ec.message()).context(what);
  if (fsys::is_directory(real, ec) != folder) {
    throw Error(folder ? "it is not a folder" : "it is a folder").context(what);
  }
  return real;
}

// `path` as an overlay's options take it: a backslash, comma or colon
// escaped with a backslash.
std::string overlay_option_path(const std::string& path) {
  std::string out;
  for (const char c : path) {
    if (c == '\\' || c == ',' || c == ':') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

std::shared_ptr<const ViewPlan> prepare_view(const View& view) {
  const std::string making = fmt::format("making a view of {}", view.folder.string());
  auto plan = std::make_shared<ViewPlan>();
  plan->user_namespace = !holds_sys_admin();
  fmt::format_to_n(plan->uid_map, sizeof plan->uid_map - 1, "{0} {0} 1", ::geteuid());
  fmt::format_to_n(plan->gid_map, sizeof plan->gid_map - 1, "{0} {0} 1", ::getegid());
  std::string folder;
  std::string options;
  try {
    folder = real_place(view.folder, true, "reading").string();
    // Without an index, whatever the kernel's default: a job's overlay may
    // outlive its end for a moment, and the next one takes the same upper
    // folder.
    options =
        fmt::format("lowerdir={},upperdir={},workdir={},index=off", overlay_option_path(folder),
                    overlay_option_path(real_place(view.upper, true, "reading").string()),
                    overlay_option_path(real_place(view.work, true, "reading").string()));
  } catch (Error& e) {
    throw std::move(e).context(making);
  }
  // An overlay in a user namespace keeps its own marks in "user."
  // attributes, which any user may set.
  if (plan->user_namespace) options += ",userxattr";
  if (folder.find('\0') != std::string::npos || options.find('\0') != std::string::npos) {
    throw Error("a folder holds a NUL byte").context(making);
  }
  plan->text.assign(folder.begin(), folder.end());
  plan->text.push_back('\0');
  plan->text.insert(plan->text.end(), options.begin(), options.end());
  plan->text.push_back('\0');
  // Pointers only once the buffer is complete and can no longer move.
  plan->folder = plan->text.data();
  plan->options = plan->text.data() + folder.size() + 1;
  return plan;
}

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
  if (world.memory_bytes == 0 || world.memory_files == 0) {
    throw Error("a world needs some memory").context(making);
  }
  // On /tmp it lies beneath the overlay, its shm folder opened up on its
  // own; on /dev/shm it is everyone's, as /dev/shm is.
  fmt::format_to_n(plan->memory_options, sizeof plan->memory_options - 1,
                   "mode={},size={},nr_inodes={}", plan->tmp ? "0700" : "1777",
                   world.memory_bytes, world.memory_files);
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

}  // namespace vireton::isolation
