#include "vireton/repo/dededa/source_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <system_error>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {
namespace {

// Components that carry a name: not ".", and not the empty element a
// trailing separator leaves.
bool significant(const std::filesystem::path& component) {
  return !component.empty() && component != ".";
}

// The size the file system reports, when it reports one. Checked before
// reading so that a huge file costs nothing; the reader's own cap still
// holds for files that grow meanwhile or report no size.
bool known_too_large(const std::filesystem::path& path) {
  std::error_code ec;
  const std::uintmax_t size = std::filesystem::file_size(path, ec);
  return !ec && size > kMaxIndexedFileBytes;
}

Error too_large(const std::filesystem::path& path) {
  return Error(fmt::format("file is larger than {} bytes", kMaxIndexedFileBytes))
      .context(fmt::format("reading {}", path.string()));
}

}  // namespace

std::string read_source_text(const std::filesystem::path& path) {
  if (known_too_large(path)) throw too_large(path);
  std::string text = fs::read_whole_file(path, static_cast<size_t>(kMaxIndexedFileBytes));
  if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  return text;
}

namespace {

// The bytes of the file at the front of `buffer` (grown as needed, never
// shrunk, so a reused buffer costs neither allocation nor zeroing), or
// nothing on any of try_read_source_text's grounds for passing it over.
//
// What fs::read_file does, with half the system calls: every file of a
// full pass comes through here, and a call costs more than reading a small
// file. The type is still known before anything opens the file for
// reading, so a FIFO or device is never opened; the reopen through /proc
// gives the very file that was checked, so no second check is needed.
std::optional<std::string_view> read_source_into(const std::filesystem::path& path,
                                                 std::string& buffer) {
  const UniqueFd probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!probe) return std::nullopt;
  struct stat st {};
  if (::fstat(probe.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  if (static_cast<std::uintmax_t>(st.st_size) > kMaxIndexedFileBytes) return std::nullopt;
  char fd_path[32] = "/proc/self/fd/";
  constexpr std::size_t kPrefix = sizeof "/proc/self/fd/" - 1;
  const auto printed = std::to_chars(fd_path + kPrefix, fd_path + sizeof fd_path - 1, probe.get());
  *printed.ptr = '\0';
  const UniqueFd fd(::open(fd_path, O_RDONLY | O_CLOEXEC));
  if (!fd) return std::nullopt;

  // One byte past the cap tells "exactly the cap" from "more than the cap";
  // a file that grew since fstat is read on until one or the other.
  constexpr std::size_t kWant = static_cast<std::size_t>(kMaxIndexedFileBytes) + 1;
  const std::size_t first = std::min(kWant, static_cast<std::size_t>(st.st_size) + 1);
  if (buffer.size() < first) buffer.resize(first);
  std::size_t room = first;
  std::size_t have = 0;
  for (;;) {
    if (have == room) {
      if (have >= kWant) break;
      room = std::min(kWant, std::max<std::size_t>(have * 2, 4096));
      if (buffer.size() < room) buffer.resize(room);
    }
    const ssize_t got = read_retry(fd.get(), buffer.data() + have, room - have);
    if (got < 0) return std::nullopt;
    if (got == 0) break;
    have += static_cast<std::size_t>(got);
  }
  if (have > kMaxIndexedFileBytes) return std::nullopt;
  const std::string_view text(buffer.data(), have);
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

}  // namespace

std::optional<std::string> try_read_source_text(const std::filesystem::path& path) {
  std::string text;
  const std::optional<std::string_view> read = read_source_into(path, text);
  if (!read) return std::nullopt;
  text.resize(read->size());
  return text;
}

std::optional<std::string_view> try_read_source_text(const std::filesystem::path& path,
                                                     std::string& scratch) {
  return read_source_into(path, scratch);
}

namespace {

// Names joined by single separators, none of them "." or empty, with no
// separator at either end: the spelling relative_to_root rebuilds anyway.
bool plain_names(std::string_view s) {
  if (s.empty()) return false;
  for (std::size_t i = 0;;) {
    const std::size_t end = s.find('/', i);
    const std::string_view name = s.substr(i, end - i);
    if (name.empty() || name == ".") return false;
    if (end == std::string_view::npos) return true;
    i = end + 1;
  }
}

// What the walk hands over: the root's own spelling, a separator and a
// plain rest. That rest is the key as it is, and taking it whole spares
// comparing and joining component by component.
std::optional<std::string_view> plain_rest(const std::filesystem::path& path,
                                           const std::filesystem::path& root) {
  const std::string_view whole = path.native();
  const std::string_view base = root.native();
  const std::string_view base_names = !base.empty() && base.front() == '/' ? base.substr(1) : base;
  if (whole.size() > base.size() + 1 && whole.compare(0, base.size(), base) == 0 &&
      whole[base.size()] == '/' && plain_names(base_names) &&
      plain_names(whole.substr(base.size() + 1))) {
    return whole.substr(base.size() + 1);
  }
  return std::nullopt;
}

}  // namespace

std::string relative_key(const std::filesystem::path& path, const std::filesystem::path& root) {
  if (const std::optional<std::string_view> rest = plain_rest(path, root)) return std::string(*rest);
  return relative_to_root(path, root).native();
}

std::filesystem::path relative_to_root(const std::filesystem::path& path,
                                       const std::filesystem::path& root) {
  if (const std::optional<std::string_view> rest = plain_rest(path, root)) {
    return std::filesystem::path(*rest);
  }
  auto p = path.begin();
  const auto p_end = path.end();
  bool under = !root.empty();
  for (auto r = root.begin(); r != root.end() && under; ++r) {
    if (!significant(*r)) continue;
    while (p != p_end && !significant(*p)) ++p;
    if (p == p_end || *p != *r) {
      under = false;
    } else {
      ++p;
    }
  }
  std::filesystem::path out;
  for (auto it = under ? p : path.begin(); it != p_end; ++it) {
    if (significant(*it)) out /= *it;
  }
  return out;
}

std::vector<std::filesystem::path> walk_source_files(const std::filesystem::path& root,
                                                     const LanguageAdapter& languages,
                                                     const EnvLookup& env) {
  std::vector<std::filesystem::path> out;
  for_each_source_file(root, languages, env,
                       [&](std::filesystem::path path) { out.push_back(std::move(path)); });
  return out;
}

void for_each_source_file(const std::filesystem::path& root, const LanguageAdapter& languages,
                          const EnvLookup& env,
                          const std::function<void(std::filesystem::path)>& found) {
  WalkOptions options;
  options.env = env;
  WorkspaceWalk walk(root, std::move(options));
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    auto* entry = std::get_if<WalkEntry>(&*item);
    if (entry == nullptr || !entry->is_file()) continue;
    if (!languages.handles(entry->path)) continue;
    found(std::move(entry->path));
  }
}

std::string& source_read_scratch() {
  thread_local std::string scratch;
  return scratch;
}

void release_source_read_scratch() {
  // Swapped, not assigned: assigning an empty string keeps the buffer.
  std::string().swap(source_read_scratch());
}

}  // namespace vireton::repo
