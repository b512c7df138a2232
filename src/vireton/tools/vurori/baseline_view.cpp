#include "vireton/tools/vurori/baseline_view.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/isolation.h"
#include "vireton/base/log.h"
#include "vireton/base/owned_temp_dir.h"
#include "vireton/base/process.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/syntax.h"

namespace vireton::tools {
namespace {

constexpr std::string_view kLogTarget = "vireton::tools";
constexpr std::string_view kScratchPrefix = "vireton-baseline-";
// Set to 1, the baseline is taken again as if the kernel refused views.
constexpr std::string_view kRefuseViews = "VIRETON_TEST_REFUSE_NAMESPACES";
constexpr std::string_view kNotShown =
    "the workspace could not be shown as it was before the mission's changes: ";
// Deeper folders are not made removable: each level holds a descriptor.
constexpr int kMaxDepth = 256;

UniqueFd open_folder(int at, const char* name, int flags) {
  return UniqueFd(::openat(at, name, flags | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
}

// The upper layer of the view: the originals, and whiteouts over what the
// mission created.
class UpperLayer {
 public:
  UpperLayer(const std::filesystem::path& root, const std::filesystem::path& upper)
      : root_fd_(::open(root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC)),
        upper_fd_(::open(upper.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC)) {
    if (!root_fd_) throw os_error(errno, fmt::format("opening {}", root.string()));
    if (!upper_fd_) throw os_error(errno, fmt::format("opening {}", upper.string()));
  }

  void put(const std::filesystem::path& path, const OriginalFile& original) {
    const std::filesystem::path relative = path.lexically_normal();
    const std::string shown = utf8::escape_controls(path.native());
    if (relative.empty() || relative.is_absolute() || *relative.begin() == ".." ||
        !relative.has_filename()) {
      throw Error::format("{} is no path in the workspace", shown);
    }
    struct stat now {};
    const bool there = ::fstatat(root_fd_.get(), relative.c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0;
    // Nothing to hide.
    if (!original.existed && !there) return;
    const UniqueFd folder = folder_for(relative.parent_path(), shown);
    const std::string name = relative.filename().native();
    if (!original.existed) {
      // A whiteout: a character device 0:0.
      if (::mknodat(folder.get(), name.c_str(), S_IFCHR | 0600, ::makedev(0, 0)) != 0) {
        throw os_error(errno, fmt::format("hiding {}", shown));
      }
      return;
    }
    const mode_t mode = there && S_ISREG(now.st_mode) ? now.st_mode & 07777 : 0644;
    UniqueFd file(::openat(folder.get(), name.c_str(),
                           O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
    if (!file) throw os_error(errno, fmt::format("putting back {}", shown));
    write_all(file.get(), *original.text, fmt::format("putting back {}", shown));
    ::fchmod(file.get(), mode | S_IRUSR | S_IWUSR);
  }

 private:
  // The folder `parent` of the upper layer, made as the workspace's is
  // where it has one: the overlay shows the upper folder's mode.
  UniqueFd folder_for(const std::filesystem::path& parent, const std::string& shown) {
    UniqueFd at(::fcntl(upper_fd_.get(), F_DUPFD_CLOEXEC, 0));
    UniqueFd in_workspace(::fcntl(root_fd_.get(), F_DUPFD_CLOEXEC, 0));
    if (!at || !in_workspace) throw os_error(errno, "duplicating a descriptor");
    for (const std::filesystem::path& part : parent) {
      struct stat st {};
      const bool there = in_workspace &&
                         ::fstatat(in_workspace.get(), part.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
      if (there && !S_ISDIR(st.st_mode)) {
        throw Error::format("{} lies beyond a link or a file of the workspace", shown);
      }
      const mode_t mode = (there ? st.st_mode & 07777 : 0755) | S_IRWXU;
      if (::mkdirat(at.get(), part.c_str(), 0700) != 0 && errno != EEXIST) {
        throw os_error(errno, fmt::format("putting back {}", shown));
      }
      UniqueFd next = open_folder(at.get(), part.c_str(), O_RDONLY);
      if (!next) throw os_error(errno, fmt::format("putting back {}", shown));
      ::fchmod(next.get(), mode);
      at = std::move(next);
      in_workspace = there ? open_folder(in_workspace.get(), part.c_str(), O_PATH) : UniqueFd();
    }
    return at;
  }

  UniqueFd root_fd_;
  UniqueFd upper_fd_;
};

// Lets its owner into every folder beneath the one open as `fd`, so that
// the temporary folder can be removed: the overlay makes its own work
// folder with no access at all, and folders a verifier wrote in keep the
// workspace's modes. A link is never followed.
void make_removable(int fd, int depth) {
  if (depth >= kMaxDepth) return;
  DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) return;
  ::rewinddir(dir);
  std::vector<std::string> folders;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    if (::fstatat(fd, entry->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(st.st_mode)) {
      folders.emplace_back(name);
    }
  }
  ::closedir(dir);
  for (const std::string& name : folders) {
    // Refused for a link that took the folder's place meanwhile.
    if (::fchmodat(fd, name.c_str(), S_IRWXU, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const UniqueFd sub = open_folder(fd, name.c_str(), O_RDONLY);
    if (sub) make_removable(sub.get(), depth + 1);
  }
}

// The view's folders, in a temporary folder that names its owner, made
// removable before it goes.
struct ViewFolders {
  fs::OwnedTempDir scratch;
  std::filesystem::path upper = scratch.path() / "upper";
  std::filesystem::path work = scratch.path() / "work";

  explicit ViewFolders(const EnvLookup& env) : scratch(env, kScratchPrefix) {
    fs::sweep_owned_temp_dirs(scratch.path().parent_path(), kScratchPrefix);
    for (const std::filesystem::path& folder : {upper, work}) {
      if (::mkdir(folder.c_str(), 0700) != 0) {
        throw os_error(errno, fmt::format("creating folder {}", folder.string()));
      }
    }
  }
  ViewFolders(const ViewFolders&) = delete;
  ViewFolders& operator=(const ViewFolders&) = delete;
  ~ViewFolders() { make_removable(scratch.fd(), 0); }
};

// Why a program cannot run in the view; empty when `true` runs there.
std::string view_refusal(const SandboxPolicy& policy, const std::filesystem::path& root,
                         const CancelToken* cancel) {
  try {
    process::Command command = sandboxed_command(policy, "true", root);
    command.timeout = std::chrono::seconds(60);
    const process::Outcome out = process::run(command, cancel);
    if (out.exit_code == 0 || out.cancelled) return {};
    if (out.timed_out) return "a run in it did not end within 60 s";
    if (out.exit_code) return fmt::format("a run in it ended with exit {}", *out.exit_code);
    if (out.signal) return fmt::format("a run in it ended with signal {}", *out.signal);
    return "a run in it left processes that could not be ended";
  } catch (const Error& e) {
    return e.alternate();
  }
}

}  // namespace

void take_baseline_again(Vurori& vurori, const repo::LanguageAdapter& adapter,
                         const CancelToken* cancel) {
  if (vurori.baseline.stand() != BaselineStatus::Stand::to_take_again) return;
  const OriginalFiles& originals = vurori.baseline.originals();
  for (const auto& [path, original] : originals) {
    if (original.existed && !original.text) {
      vurori.baseline.lose(fmt::format("{}the text of {} before the mission was not kept",
                                       kNotShown, utf8::escape_controls(path.native())));
      return;
    }
  }
  if (vurori.env(kRefuseViews) == "1") {
    vurori.baseline.lose(fmt::format("{}{} is set", kNotShown, kRefuseViews));
    return;
  }
  std::shared_ptr<const CancelToken> hold;
  const CancelToken* token = interrupt::given_or_foreground(cancel, hold);
  log::info(kLogTarget,
            "taking the baseline again where the workspace shows as it was before the "
            "mission's changes");

  std::optional<ViewFolders> folders;
  Vurori again = vurori;
  again.baseline = BaselineStatus{};
  again.census_enabled = false;
  // The view's runs share the context's Python caches: before every run
  // they are cleaned of whatever was compiled from the workspace's files
  // (SessionPythonCaches), so bytecode of an original is never found for
  // the workspace's own file, nor the other way round.
  try {
    folders.emplace(vurori.env);
    UpperLayer upper(vurori.root, folders->upper);
    for (const auto& [path, original] : originals) upper.put(path, original);
    again.sandbox_policy.view = std::make_shared<const isolation::View>(
        isolation::View{vurori.root, folders->upper, folders->work});
  } catch (const Error& e) {
    vurori.baseline.lose(fmt::format("{}{}", kNotShown, e.alternate()));
    return;
  }
  if (const std::string refused = view_refusal(again.sandbox_policy, vurori.root, token);
      !refused.empty()) {
    vurori.baseline.lose(fmt::format("{}{}", kNotShown, refused));
    return;
  }

  std::optional<TestCensus> census;
  if (vurori.census_enabled) census = count_test_functions(vurori.root, vurori.env, originals);
  capture_baseline(again, adapter, cancel, originals);
  // A capture cut short by a cancel is never a baseline.
  if (token != nullptr && token->cancelled()) throw Error("the run was cancelled");
  const TakenBaseline* taken = again.baseline.taken();
  if (taken == nullptr) throw Error("the baseline was not taken");
  vurori.baseline.take(TakenBaseline{taken->baseline, std::move(census)});
}

}  // namespace vireton::tools
