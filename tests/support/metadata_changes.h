#pragma once
// What a run may try on files outside the places it may write: every change
// of a file's or folder's metadata, and writing and removing, with what the
// machine sees of those files before and after.

#include <sys/types.h>
#include <time.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::testing {

// A Python module: attempt_all(folders) tries, on "file" and "folder" in
// each folder, setting the mode (04777), the owner, the times (1970), a
// user.* extended attribute and a file flag (FS_IOC_SETFLAGS), then
// writing and removing "file", and gives a line per try: "FOLDER CHANGE:
// done" or the name of the error. Run as a program, it prints them for
// the folders named on its command line.
extern const std::string_view kMetadataChanges;

// Makes "file" (holding "kept") and "folder" in `folder`.
void make_metadata_targets(const std::filesystem::path& folder);

// What a file's owner, or root, could change of a file without writing it,
// and what it holds.
struct Metadata {
  mode_t mode = 0;
  uid_t owner = 0;
  gid_t group = 0;
  timespec modified{};
  std::string attributes;
  int flags = 0;
  std::string content;

  static Metadata of(const std::filesystem::path& path);
  bool operator==(const Metadata& other) const;
};

// "file" and "folder" of each target folder, in turn.
struct TargetsMetadata {
  std::string text;  // for a failure's message
  std::vector<Metadata> each;

  static TargetsMetadata of(const std::vector<std::filesystem::path>& folders);
  bool operator==(const TargetsMetadata& other) const { return each == other.each; }
};

}  // namespace vireton::testing
