#include "vireton/tools/vurori/workspace_view.h"

#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <memory>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/hash.h"
#include "vireton/base/interrupt.h"
#include "vireton/base/json/read.h"
#include "vireton/base/owned_temp_dir.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/walker.h"
#include "vireton/tools/jailed_fs.h"
#include "vireton/tools/vurori/baseline_json.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/syntax.h"

namespace vireton::tools {
namespace {

constexpr std::string_view kStateFolder = ".vireton";
constexpr std::string_view kScratchPrefix = "vireton-baseline-";
// What a cache folder's CACHEDIR.TAG begins with (the Cache Directory
// Tagging convention), so that a file of that name alone marks nothing.
constexpr std::string_view kCacheTagSignature = "Signature: 8a477f597d28d172789f06886806bc55";
// Deeper folders are not copied: each level holds a descriptor open.
constexpr int kMaxScratchDepth = 256;
constexpr std::size_t kViewReadChunk = 65536;

// A ".git" file stands for a repository kept elsewhere.
bool is_version_control(std::string_view name) { return name == ".git" || name == ".jj"; }

// Whether the folder open as `dir_fd` says it holds only a cache, which
// the tools that made it remake at will.
bool tagged_as_cache(int dir_fd) {
  UniqueFd tag(::openat(dir_fd, "CACHEDIR.TAG", O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!tag) return false;
  struct stat st {};
  if (::fstat(tag.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
  std::array<char, kCacheTagSignature.size()> head{};
  std::size_t got = 0;
  while (got < head.size()) {
    const ssize_t n = read_retry(tag.get(), head.data() + got, head.size() - got);
    if (n <= 0) return false;
    got += static_cast<std::size_t>(n);
  }
  return std::string_view(head.data(), head.size()) == kCacheTagSignature;
}

// "file:<sha256>" for a regular file, or why it could not be read.
std::string file_record(const std::filesystem::path& path) {
  UniqueFd file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  struct stat st {};
  if (!file || ::fstat(file.get(), &st) != 0) return "unreadable:" + errno_text(errno);
  if (!S_ISREG(st.st_mode)) return "other";
  Sha256 sha;
  std::vector<char> buffer(kViewReadChunk);
  for (;;) {
    const ssize_t n = read_retry(file.get(), buffer.data(), buffer.size());
    if (n < 0) return "unreadable:" + errno_text(errno);
    if (n == 0) break;
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }
  return "file:" + sha.finish_hex();
}

std::string link_record(const std::filesystem::path& path) {
  std::error_code ec;
  const std::filesystem::path target = std::filesystem::read_symlink(path, ec);
  if (ec) return "unreadable:" + ec.message();
  return "link:" + target.native();
}

// The texts in `value` with every `from` (longest first) read as its `to`:
// member names and strings at every level.
nlohmann::json with_texts_replaced(const nlohmann::json& value,
                                   const std::vector<std::pair<std::string, std::string>>& swaps) {
  const auto replaced = [&](std::string text) {
    for (const auto& [from, to] : swaps) {
      for (std::size_t at = text.find(from); at != std::string::npos;
           at = text.find(from, at + to.size())) {
        text.replace(at, from.size(), to);
      }
    }
    return text;
  };
  if (value.is_string()) return replaced(value.get<std::string>());
  if (value.is_array()) {
    nlohmann::json out = nlohmann::json::array();
    for (const nlohmann::json& item : value) out.push_back(with_texts_replaced(item, swaps));
    return out;
  }
  if (value.is_object()) {
    nlohmann::json out = nlohmann::json::object();
    for (const auto& [name, item] : value.items()) {
      out[replaced(name)] = with_texts_replaced(item, swaps);
    }
    return out;
  }
  return value;
}

// A verifier prints the folder it ran in as it was given and as the
// system resolves it.
std::vector<std::pair<std::string, std::string>> folder_swaps(const std::filesystem::path& copy,
                                                              const std::filesystem::path& root) {
  std::vector<std::pair<std::string, std::string>> swaps;
  std::error_code ec;
  const std::filesystem::path real_copy = std::filesystem::canonical(copy, ec);
  const std::filesystem::path real_root = ec ? root : std::filesystem::canonical(root, ec);
  if (!ec && real_copy != copy) swaps.emplace_back(real_copy.native(), real_root.native());
  swaps.emplace_back(copy.native(), root.native());
  std::sort(swaps.begin(), swaps.end(),
            [](const auto& a, const auto& b) { return a.first.size() > b.first.size(); });
  return swaps;
}

// The baseline taken in the copy, as if taken in the workspace. A baseline
// that cannot be written as text keeps its texts as they are.
SavedBaseline as_taken_in(SavedBaseline saved, const std::filesystem::path& copy,
                          const std::filesystem::path& root) {
  try {
    const nlohmann::json text = saved_baseline_to_json(saved);
    const nlohmann::json mapped = with_texts_replaced(text, folder_swaps(copy, root));
    return read_saved_baseline(json::from_generic(mapped));
  } catch (const Error&) {
    return saved;
  }
}

// The names the folder open as `fd` lists, "." and ".." left out.
std::vector<std::string> names_in(int fd, const std::string& shown) {
  DIR* dir = ::fdopendir(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
  if (dir == nullptr) throw os_error(errno, fmt::format("listing {}", shown));
  ::rewinddir(dir);
  std::vector<std::string> names;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    const std::string_view name = entry->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  const int err = errno;
  ::closedir(dir);
  if (err != 0) throw os_error(err, fmt::format("listing {}", shown));
  return names;
}

struct ScratchCopy {
  std::filesystem::path root;
  // The workspace's folder as given and as resolved.
  std::vector<std::filesystem::path> roots;
  std::filesystem::path copy;
  const CancelToken* cancel = nullptr;

  void copy_file(int from, int to, const std::string& name, const std::string& shown) const {
    UniqueFd in(::openat(from, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!in) {
      // What the verifiers could not read either, or what went meanwhile.
      if (errno == EACCES || errno == EPERM || errno == ENOENT) return;
      throw os_error(errno, fmt::format("reading {}", shown));
    }
    if (::fstat(in.get(), &st) != 0) throw os_error(errno, fmt::format("reading {}", shown));
    if (!S_ISREG(st.st_mode)) return;
    UniqueFd out(::openat(to, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                          0600));
    if (!out) throw os_error(errno, fmt::format("copying {}", shown));
    bool in_kernel = true;
    std::vector<char> buffer;
    for (;;) {
      if (in_kernel) {
        const ssize_t n =
            ::copy_file_range(in.get(), nullptr, out.get(), nullptr, std::size_t{1} << 30, 0);
        if (n > 0) continue;
        if (n == 0) break;
        if (errno == EINTR) continue;
        if (errno != EXDEV && errno != EINVAL && errno != ENOSYS && errno != EOPNOTSUPP) {
          throw os_error(errno, fmt::format("copying {}", shown));
        }
        in_kernel = false;
        buffer.resize(kViewReadChunk);
      }
      const ssize_t n = read_retry(in.get(), buffer.data(), buffer.size());
      if (n < 0) throw os_error(errno, fmt::format("reading {}", shown));
      if (n == 0) break;
      write_all(out.get(), std::string_view(buffer.data(), static_cast<std::size_t>(n)),
                fmt::format("copying {}", shown));
    }
    // Scripts stay runnable, and tools that go by times see them as they were.
    ::fchmod(out.get(), (st.st_mode & 0777) | S_IRUSR | S_IWUSR);
    const struct timespec times[2] = {st.st_atim, st.st_mtim};
    ::futimens(out.get(), times);
  }

  // A link leads where it led: into the copy where it led into the
  // workspace, so that nothing run in the copy reaches the workspace
  // through it, and to the same place outside it otherwise.
  void copy_link(int from, int to, const std::string& name, const std::filesystem::path& folder,
                 const std::string& shown) const {
    std::string text(static_cast<std::size_t>(PATH_MAX) + 1, '\0');
    const ssize_t got = ::readlinkat(from, name.c_str(), text.data(), text.size());
    if (got < 0 || static_cast<std::size_t>(got) >= text.size()) return;
    text.resize(static_cast<std::size_t>(got));
    const std::filesystem::path target(text);
    const std::filesystem::path relative = (folder / target).lexically_normal();
    const bool stays_inside =
        target.is_relative() && (relative.empty() || *relative.begin() != "..");
    if (!stays_inside) {
      const std::filesystem::path absolute =
          target.is_absolute() ? target.lexically_normal() : (root / relative).lexically_normal();
      text = absolute.native();
      for (const std::filesystem::path& r : roots) {
        if (std::optional<std::filesystem::path> under = path_under_root(r, absolute)) {
          text = (copy / *under).lexically_normal().native();
          break;
        }
      }
    }
    if (::symlinkat(text.c_str(), to, name.c_str()) != 0) {
      throw os_error(errno, fmt::format("copying {}", shown));
    }
  }

  // Copies the folder `folder` (relative to the root) open as `from` into
  // the one open as `to`.
  void copy_folder(int from, int to, const std::filesystem::path& folder, int depth) const {
    if (cancel != nullptr && cancel->cancelled()) throw Error("the run was cancelled");
    for (const std::string& name : names_in(from, (root / folder).string())) {
      if (depth == 0 && name == kStateFolder) continue;
      const std::string where = (root / folder / name).string();
      struct stat st {};
      if (::fstatat(from, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISREG(st.st_mode)) {
        copy_file(from, to, name, where);
      } else if (S_ISLNK(st.st_mode)) {
        copy_link(from, to, name, folder, where);
      } else if (S_ISDIR(st.st_mode)) {
        UniqueFd sub(::openat(from, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (sub && tagged_as_cache(sub.get())) continue;
        if (::mkdirat(to, name.c_str(), 0700) != 0) {
          throw os_error(errno, fmt::format("creating folder {}", where));
        }
        // A folder that cannot be read is copied empty, as a verifier sees it.
        if (!sub) continue;
        if (depth + 1 >= kMaxScratchDepth) throw Error::format("{} lies too deep to copy", where);
        UniqueFd made(::openat(to, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!made) throw os_error(errno, fmt::format("opening {}", where));
        copy_folder(sub.get(), made.get(), folder / name, depth + 1);
        // Kept writable for its owner, so that the copy can be removed.
        ::fchmod(made.get(), (st.st_mode & 0777) | S_IRWXU);
      }
      // FIFOs, sockets and devices are left out: no verifier reads them.
    }
  }
};

void copy_workspace(const std::filesystem::path& root, const std::filesystem::path& copy,
                    const CancelToken* cancel) {
  const std::string shown = root.string();
  UniqueFd from(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!from) throw os_error(errno, fmt::format("opening {}", shown));
  if (::mkdir(copy.c_str(), 0700) != 0) {
    throw os_error(errno, fmt::format("creating folder {}", copy.string()));
  }
  UniqueFd to(::open(copy.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!to) throw os_error(errno, fmt::format("opening {}", copy.string()));
  ScratchCopy scratch{root, {root}, copy, cancel};
  std::error_code ec;
  const std::filesystem::path real = std::filesystem::canonical(root, ec);
  if (!ec && real != root) scratch.roots.push_back(real);
  scratch.copy_folder(from.get(), to.get(), {}, 0);
}

// The original's path in the copy; one that names no place beneath it is
// refused.
std::filesystem::path in_copy(const std::filesystem::path& copy,
                              const std::filesystem::path& relative) {
  const std::filesystem::path normal = relative.lexically_normal();
  if (normal.empty() || normal.is_absolute() || *normal.begin() == "..") {
    throw Error::format("{} is no path in the workspace", utf8::escape_controls(relative.native()));
  }
  return copy / normal;
}

void put_back(const std::filesystem::path& copy, const OriginalFiles& undone) {
  for (const auto& [path, original] : undone) {
    const std::filesystem::path target = in_copy(copy, path);
    if (original.existed) {
      write_beneath(copy, target, *original.text, true);
      continue;
    }
    try {
      remove_beneath(copy, target);
    } catch (const Error& e) {
      const OsError* os = e.find<OsError>();
      if (os == nullptr || os->code() != ENOENT) throw;
    }
  }
}

}  // namespace

std::optional<std::string> workspace_digest(const std::filesystem::path& root,
                                            const EnvLookup& env, const OriginalFiles& undone) {
  repo::WalkOptions options;
  options.include_hidden = true;
  options.env = env;
  // Hidden files are settings a verifier reads (.coveragerc, .npmrc);
  // hidden folders are version control, this program's state, tools'
  // caches and environments, which the files they serve decide.
  options.filter = [](const repo::WalkEntry& entry) {
    const std::string name = entry.path.filename().native();
    if (is_version_control(name)) return false;
    if (!entry.is_dir()) return true;
    if (name.starts_with('.')) return false;
    UniqueFd dir(::open(entry.path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    return !dir || !tagged_as_cache(dir.get());
  };
  repo::WorkspaceWalk walk(root, std::move(options));
  // Relative path -> what stands there, in byte order of the paths.
  std::map<std::string, std::string> entries;
  while (std::optional<repo::WalkItem> item = walk.next()) {
    if (const auto* error = std::get_if<repo::WalkError>(&*item)) {
      const std::optional<std::filesystem::path> key = path_under_root(root, error->path);
      entries[key ? key->native() : error->path.native()] = "unreadable:" + error->message;
      continue;
    }
    const auto& entry = std::get<repo::WalkEntry>(*item);
    if (entry.is_dir()) continue;
    const std::optional<std::filesystem::path> key = path_under_root(root, entry.path);
    if (!key) continue;
    switch (entry.type) {
      case repo::EntryType::File: entries[key->native()] = file_record(entry.path); break;
      case repo::EntryType::Symlink: entries[key->native()] = link_record(entry.path); break;
      default: entries[key->native()] = "other"; break;
    }
  }
  for (const auto& [path, original] : undone) {
    const std::string key = path.lexically_normal().native();
    if (!original.existed) {
      entries.erase(key);
    } else if (original.sha256.empty()) {
      return std::nullopt;
    } else {
      entries[key] = "file:" + original.sha256;
    }
  }
  Sha256 sha;
  for (const auto& [path, what] : entries) {
    sha.update(fmt::format("{}:{}{}:{}\n", path.size(), path, what.size(), what));
  }
  return sha.finish_hex();
}

void capture_baseline_undone(Vurori& vurori, const repo::LanguageAdapter& adapter,
                             const OriginalFiles& undone, const CancelToken* cancel) {
  for (const auto& [path, original] : undone) {
    if (original.existed && !original.text) {
      throw Error::format("the text of {} before the mission was not kept",
                          utf8::escape_controls(path.native()));
    }
  }
  std::shared_ptr<const CancelToken> hold;
  const CancelToken* token = interrupt::given_or_foreground(cancel, hold);

  std::optional<fs::OwnedTempDir> scratch;
  std::filesystem::path copy;
  try {
    scratch.emplace(vurori.env, kScratchPrefix);
    fs::sweep_owned_temp_dirs(scratch->path().parent_path(), kScratchPrefix);
    // Named as the workspace's folder is, for tests that read their folder's name.
    std::filesystem::path name = vurori.root.lexically_normal();
    if (name.filename().empty()) name = name.parent_path();
    name = name.filename();
    if (name.empty() || name == "..") name = "workspace";
    copy = scratch->path() / name;
    copy_workspace(vurori.root, copy, token);
    put_back(copy, undone);
  } catch (const Error& e) {
    throw e.context("making a scratch copy of the workspace");
  }

  Vurori taken = vurori;
  taken.root = copy;
  taken.baseline.reset();
  taken.census.reset();
  taken.baseline_taken = false;
  taken.baseline_lost = false;
  taken.baseline_lost_reason.clear();
  capture_baseline(taken, adapter, cancel);
  // A capture cut short by a cancel is never a baseline.
  if (token != nullptr && token->cancelled()) throw Error("the run was cancelled");

  SavedBaseline saved = as_taken_in(
      SavedBaseline{taken.baseline.value_or(VuroriBaseline{}), std::move(taken.census)}, copy,
      vurori.root);
  vurori.baseline = std::move(saved.baseline);
  vurori.census = std::move(saved.census);
  vurori.baseline_taken = true;
  vurori.baseline_lost = false;
  vurori.baseline_lost_reason.clear();
}

}  // namespace vireton::tools
