#pragma once
// Disk access confined to the workspace at the moment of opening. Every
// open starts from a descriptor of the workspace root and resolves beneath
// it with openat2(RESOLVE_BENEATH); where the kernel lacks openat2, or
// refuses a link with an absolute target, the file is opened without side
// effects (O_PATH), its real path is checked against the root's, and only
// then is it opened for use. A link swapped after resolve_in_workspace
// approved the path therefore still cannot lead outside. Writes, folder
// creation and deletions also refuse a real location inside a protected
// folder (".git", ".vireton").
//
// Paths are absolute paths inside `root` (as resolve_in_workspace gives
// them); one holding a NUL byte is refused. Failures are vireton::Error: "reading {path}", "writing {path}",
// "listing {path}", "removing {path}" or "creating folder {path}" over the
// errno text (an OsError payload), or one of the jail's refusal texts.

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/fd.h"

namespace vireton::tools {

// The largest workspace file the tools read whole; a larger one is
// unreadable ("file is larger than {} bytes") rather than read into memory.
inline constexpr std::size_t kMaxWorkspaceFileBytes = std::size_t{64} << 20;

// The bytes of a regular file. Anything else (a device, a FIFO) is refused
// before it is opened for reading, and a file above the cap by its size
// before a byte is read.
std::string read_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

// Replaces the file's whole content durably (temporary file and rename in
// the file's real folder). A link inside the workspace is written through,
// to its real target, and stays a link. With `create_parents`, missing
// folders are made one level at a time, each beneath the root; when the
// write then fails, those it made are removed again (while empty).
void write_beneath(const std::filesystem::path& root, const std::filesystem::path& path,
                   std::string_view bytes, bool create_parents);

// Deletes the entry itself (a link, not its target), and syncs its folder
// before it returns, so that a removal once reported stays done. A name
// gone already throws ENOENT, its folder synced all the same.
void remove_beneath(const std::filesystem::path& root, const std::filesystem::path& path);

struct DirEntry {
  enum class Kind { folder, other, unknown };
  // The raw file name.
  std::string name;
  // A link to a folder is `other`: the entry itself is not a folder.
  Kind kind = Kind::unknown;
  bool operator==(const DirEntry&) const = default;
};

// A folder opened for listing.
class DirListing {
 public:
  // Throws when the folder cannot be opened (missing, not a folder, no
  // access).
  static DirListing open(const std::filesystem::path& root, const std::filesystem::path& path);
  // Every entry but "." and ".."; throws when reading the next entry fails.
  std::vector<DirEntry> read_all();

 private:
  DirListing(UniqueFd fd, std::string what) : fd_(std::move(fd)), what_(std::move(what)) {}
  UniqueFd fd_;
  std::string what_;
};

// For tests: with false, opens take the path-checking route even where the
// kernel has openat2, so both routes can be exercised on one machine.
void set_openat2_allowed(bool allowed);

}  // namespace vireton::tools
