#pragma once
// Small text files of the walk (ignore files, git configuration) are read
// through the base reader, which refuses FIFOs, sockets and devices before
// anything blocks on them.

#include <cstdint>
#include <filesystem>
#include <string>

#include "vireton/base/fs.h"

namespace vireton::repo::detail {

// Ignore files and git configuration larger than this are refused.
inline constexpr std::uint64_t kMaxSmallFileBytes = 16u << 20;

// Reads a whole regular file (symbolic links followed). Throws vireton::Error
// when the file cannot be opened, is not a regular file or exceeds max_bytes.
inline std::string read_file(const std::filesystem::path& path,
                             std::uint64_t max_bytes = kMaxSmallFileBytes) {
  return fs::read_whole_file(path, static_cast<std::size_t>(max_bytes));
}

}  // namespace vireton::repo::detail
