#pragma once
// Where mission files live and the rules every one of them obeys.
//
//   <root>/.vireton/                 0700, holding a ".gitignore" of "*"
//   <root>/.vireton/missions/<id>/   0700; its files 0600
//
// Every storage path is refused when it or any ancestor is a symbolic link
// (the workspace root and everything above it included), and files are
// opened with O_NOFOLLOW and checked on the open descriptor, so a link
// planted after the check is refused too. Records, traces and checkpoints
// can carry secrets read from the workspace; the ignore file keeps them out
// of commits.

#include <sys/types.h>

#include <cstddef>
#include <filesystem>
#include <string>
#include <string_view>

#include "vireton/base/fd.h"

namespace vireton::mission {

inline constexpr std::size_t kMissionIdMax = 96;

// 1 to 96 bytes of ASCII letters, digits, "_" and "-".
bool is_valid_mission_id(std::string_view id);
// Throws "mission id must be 1-96 safe ASCII characters".
void check_mission_id(std::string_view id);

// <root>/.vireton/missions/<id>, after checking the id; touches no disk.
std::filesystem::path mission_dir(const std::filesystem::path& root, std::string_view id);

// Throws "mission storage path contains a symlink: {}" naming the first
// link met walking from `path` up to the file-system root; entries that do
// not exist yet are passed over.
void refuse_symlinked_path(const std::filesystem::path& path);

// "sha256:" and the 64 lower-case hex digits of the SHA-256 of `bytes`:
// what new journal lines, snapshots and checkpoints carry.
std::string sha256_tag(std::string_view bytes);
// "sha1:" and 40 hex digits: the older form, only ever read.
std::string sha1_tag(std::string_view bytes);

// <root>/.vireton, created 0700 with its ".gitignore" when missing
// (symbolic links refused) and synced into the root even when it was there
// already: another writer (the trace, the episodes memory, another
// process) may have made it and been stopped before syncing it. Returns
// the path.
std::filesystem::path ensure_vireton_dir(const std::filesystem::path& root);
// ensure_vireton_dir, then "missions" and the mission's own folder, each
// 0700 and, like ".vireton", synced into its parent whoever made it.
// Returns the mission directory.
std::filesystem::path ensure_mission_dir(const std::filesystem::path& root, std::string_view id);
// Creates one folder level (0700) when missing; refuses a link or a
// non-folder in its place. Syncs the parent when it made the folder, and
// only then; returns whether it did.
bool ensure_private_dir(const std::filesystem::path& dir);

// Makes entries created or renamed in `dir` ("." when empty) durable.
void sync_dir(const std::filesystem::path& dir);

// Opens a storage file without following a link at its last component and
// refuses anything but a regular file (checked with fstat on the
// descriptor). `flags` are open(2) flags; files are created 0600. `what`
// heads errors; the errno text is the cause.
UniqueFd open_storage_file(const std::filesystem::path& path, int flags, const std::string& what);

}  // namespace vireton::mission
