#pragma once
// Reading workspace source files for the indexes, and the keys they are
// stored under.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"

namespace vireton::repo {

class LanguageAdapter;

// Files larger than this are passed over by the symbol and chunk indexes: a
// generated or vendored monster (or a multi-gigabyte data file with a source
// extension) would otherwise cost its whole size in memory, several times
// over once chunked.
inline constexpr std::uint64_t kMaxIndexedFileBytes = std::uint64_t{32} << 20;

// The whole text of a regular file (symbolic links followed) as UTF-8.
// Throws vireton::Error when it cannot be read, is larger than
// kMaxIndexedFileBytes, or is not valid UTF-8 ("stream did not contain valid
// UTF-8").
std::string read_source_text(const std::filesystem::path& path);

// The same, but nothing instead of an error: what the full passes use, which
// skip such files silently.
std::optional<std::string> try_read_source_text(const std::filesystem::path& path);

// The same text read into `scratch`, which is grown as needed and never
// shrunk: a caller reading many files through one scratch string pays for
// no allocation and no zeroing per file. The view is valid until `scratch`
// is next used or changed.
std::optional<std::string_view> try_read_source_text(const std::filesystem::path& path,
                                                     std::string& scratch);

// This thread's scratch for full passes, and its release: a pass calls the
// release on the thread that started it, whose scratch would otherwise keep
// the largest file's size for good (the workers' goes with their threads).
std::string& source_read_scratch();
void release_source_read_scratch();

// The part of `path` below `root` when `path` lies under it (compared
// component by component), otherwise `path` itself; either way rebuilt from
// its components, without "." components, repeated separators or a trailing
// one, so that every spelling of one file gives one key.
std::filesystem::path relative_to_root(const std::filesystem::path& path,
                                       const std::filesystem::path& root);

// The same as text: the key the symbol index stores.
std::string relative_key(const std::filesystem::path& path, const std::filesystem::path& root);

// The files of the workspace walk (honouring the global excludes file found
// in `env`) that `languages` handles, in walk order: what the symbol and
// chunk indexes read. Folders, links, FIFOs, sockets, devices and walk
// errors are left out.
std::vector<std::filesystem::path> walk_source_files(const std::filesystem::path& root,
                                                     const LanguageAdapter& languages,
                                                     const EnvLookup& env);
// The same files handed to `found` one by one as the walk meets them.
void for_each_source_file(const std::filesystem::path& root, const LanguageAdapter& languages,
                          const EnvLookup& env,
                          const std::function<void(std::filesystem::path)>& found);

}  // namespace vireton::repo
