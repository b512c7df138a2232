#include "vireton/repo/dededa/source_file.h"

#include <fmt/format.h>

#include <system_error>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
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

std::optional<std::string> try_read_source_text(const std::filesystem::path& path) {
  if (known_too_large(path)) return std::nullopt;
  try {
    fs::ReadResult read = fs::read_file(path, static_cast<size_t>(kMaxIndexedFileBytes));
    if (read.truncated || !utf8::is_valid(read.content)) return std::nullopt;
    return std::move(read.content);
  } catch (const Error&) {
    return std::nullopt;
  }
}

std::filesystem::path relative_to_root(const std::filesystem::path& path,
                                       const std::filesystem::path& root) {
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
  WalkOptions options;
  options.env = env;
  WorkspaceWalk walk(root, std::move(options));
  while (std::optional<WalkItem> item = next_workspace_entry(walk)) {
    auto* entry = std::get_if<WalkEntry>(&*item);
    if (entry == nullptr || !entry->is_file()) continue;
    if (!languages.handles(entry->path)) continue;
    out.push_back(std::move(entry->path));
  }
  return out;
}

}  // namespace vireton::repo
