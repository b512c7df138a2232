#pragma once
// The one place in this room that opens files for reading. It stands in for
// the shared base helper until that lands, so it keeps the same contract:
// FIFOs, sockets and devices are refused before anything blocks on them.

#include <cstdint>
#include <filesystem>
#include <string>

namespace vireton::repo::detail {

// Ignore files and git configuration larger than this are refused.
inline constexpr std::uint64_t kMaxSmallFileBytes = 16u << 20;

// Reads a whole regular file (symbolic links followed). Throws vireton::Error
// when the file cannot be opened, is not a regular file or exceeds max_bytes.
std::string read_file(const std::filesystem::path& path,
                      std::uint64_t max_bytes = kMaxSmallFileBytes);

}  // namespace vireton::repo::detail
