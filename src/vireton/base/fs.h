#pragma once
// File reading and durable writing. Every whole-file read in the program
// goes through read_file/read_whole_file so that a FIFO, device or folder
// met in a workspace is refused at once instead of hanging the reader.
//
// Failures are vireton::Error with the operation and path as the message
// ("reading /a/b") and the errno text beneath it as an OsError payload.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/fd.h"

namespace vireton::fs {

struct ReadResult {
  // The first bytes of the file, at most the cap.
  std::string content;
  // The file holds more than the cap; `content` is then exactly the cap's
  // worth of bytes.
  bool truncated = false;
};

// Reads at most `max_bytes` of a regular file (symbolic links followed).
// Anything else (folder, FIFO, socket, device) is an error, found before
// it is opened for reading, as is a file that cannot be opened. The size fstat reports is only a hint: files
// under /proc report 0 and are still read to their end.
ReadResult read_file(const std::filesystem::path& path, size_t max_bytes);

// Reads a whole regular file; a file larger than `max_bytes` is an error
// ("file is larger than {max_bytes} bytes"), found before reading when its
// size shows it.
std::string read_whole_file(const std::filesystem::path& path, size_t max_bytes);

// read_file for a descriptor the caller opened itself (beneath a folder
// descriptor, say); it should be opened with O_NONBLOCK so that opening a
// FIFO did not wait. Anything but a regular file is refused, the descriptor
// is made blocking and read from its current offset. `what` heads errors
// ("reading /a/b").
ReadResult read_descriptor(int fd, size_t max_bytes, const std::string& what);

// Whether a symbolic link as the last component of a path is followed.
enum class FinalLink : std::uint8_t { follow, refuse };

// Opens `path` with `flags` (open(2) flags) and refuses anything but a
// regular file (fstat on the descriptor). It opens without blocking, so a
// FIFO never waits for a peer, and close-on-exec. A file it creates gets
// `create_mode` (before the umask). With FinalLink::refuse a symbolic link
// at `path` is an error: `link_refused` alone when given, else the
// system's text beneath `what`, as every other failure is.
UniqueFd open_regular(const std::filesystem::path& path, int flags, const std::string& what,
                      unsigned create_mode = 0666, FinalLink link = FinalLink::follow,
                      std::string_view link_refused = {});

// Opens for use, with `flags` (O_RDONLY and the like), the file that
// `path_fd` (an O_PATH descriptor) names, once fstat on it shows a regular
// file, or a folder when `flags` hold O_DIRECTORY. Anything else is refused
// before it is opened ("not a regular file"; a folder otherwise "Is a
// directory"), since opening a device can have side effects. The reopening
// goes through /proc/self/fd, so it is that very file whatever became of
// its path meanwhile.
UniqueFd reopen_checked(int path_fd, int flags, const std::string& what);

// read_descriptor of a whole file: one whose size (fstat on the
// descriptor) is above the cap is refused before a byte is read, and so is
// one that proves larger while being read (files under /proc report 0):
// "file is larger than {max_bytes} bytes" beneath `what`.
std::string read_whole_descriptor(int fd, size_t max_bytes, const std::string& what);

// Replaces `path` with `bytes` so that readers see the old or the new
// content, never a mix, and the new content survives a crash once this
// returns: a unique temporary file in the same folder is written, synced and
// renamed over the target, then the folder is synced. An existing target's
// permission bits are kept, but never set-uid or set-gid (as the kernel
// drops them when someone other than the owner writes). The temporary name
// always fits, even beside a name of the longest length allowed. The
// temporary file is removed on any failure. A symbolic link at `path` is
// replaced by the file, not followed.
void atomic_write(const std::filesystem::path& path, std::string_view bytes);

// atomic_write of the entry `name` (one path component) of the folder open
// as `dir_fd` (O_PATH will do): the temporary file, the rename and the
// folder sync all go through that descriptor, so the folder cannot be
// swapped for another between checking it and writing. `what` heads errors.
void atomic_write_at(int dir_fd, const std::string& name, std::string_view bytes,
                     const std::string& what);

// Writes `bytes` into a file that did not exist: the creation fails when
// any entry of that name is there (a dangling link too), so nothing is
// ever replaced. The file is fsynced and closed, then its folder fsynced so
// the new entry survives a crash. A creation failure is an OsError under
// `create_what`; a later failure is one under "writing {path}", and the
// created file then stays with whatever was written.
void write_new_file(const std::filesystem::path& path, std::string_view bytes,
                    const std::string& create_what);

// Durable append of one line in a single write(2) on an O_APPEND
// descriptor, then fsync, so concurrent appenders never interleave within
// a line. "\n" is added when `line` does not end with it; a line break
// anywhere else is refused, since it would split the record in two.
void append_line(const std::filesystem::path& path, std::string_view line);
void append_line(int fd, std::string_view line);

// append_line without the fsync, for advisory logs that need not survive a
// crash (the trace, the episodes memory): one open, one write(2) of the
// whole line on an O_APPEND descriptor, one close. A file it creates gets
// `create_mode` (before the umask). With FinalLink::refuse a symbolic link
// at `path` is an error (for files inside a workspace that anyone may have
// planted a link at).
void append_line_unsynced(const std::filesystem::path& path, std::string_view line,
                          unsigned create_mode = 0600, FinalLink link = FinalLink::follow);

// Creates `path` and any missing ancestors, each new folder with `mode`
// (before the umask), and syncs the parent of each folder it makes right
// after making it: a record later synced below it cannot then be lost with
// a folder on its way. Existing folders keep their mode and cost no sync;
// an existing non-folder is an error.
void create_durable_directories(const std::filesystem::path& path, unsigned mode);

// create_durable_directories with mode 0700, for folders that hold private
// records.
void create_private_directories(const std::filesystem::path& path);

// Makes the entries created, renamed or removed in a folder durable: the
// folder open as `dir_fd` (O_PATH will do), or the one at `path` ("." when
// empty). `what` heads errors; sync_folder's is "syncing {path}". A file
// system that cannot sync folders (EINVAL) is taken as having nothing to
// do.
void sync_folder_at(int dir_fd, const std::string& what);
void sync_folder(const std::filesystem::path& path);

// The last `max_bytes` of a regular file, for logs whose newest lines
// matter most. `truncated` says older bytes were left out; the content may
// then begin inside a line.
ReadResult read_file_tail(const std::filesystem::path& path, size_t max_bytes);

// Keeps an append descriptor open for repeated append_line calls (journals).
// The file is created when missing; a path that is not a regular file is
// refused.
class AppendFile {
 public:
  explicit AppendFile(std::filesystem::path path);
  void append_line(std::string_view line);
  int fd() const { return fd_.get(); }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
  UniqueFd fd_;
};

// An exclusive advisory lock on a file (created when missing), held until
// destruction. It is a flock lock on its own open file description, so a
// second FileLock on the same path fails even inside this process, and the
// descriptor never passes to child processes.
class FileLock {
 public:
  // The lock, or nothing when someone else holds it; never waits. Other
  // failures (cannot create the file, a link at `path`, not a regular file)
  // throw.
  static std::optional<FileLock> try_lock(const std::filesystem::path& path);
  // The same on a descriptor the caller opened (with O_CLOEXEC) under its
  // own rules, say without following links; only a failure of the lock
  // request itself throws.
  static std::optional<FileLock> try_lock(std::filesystem::path path, UniqueFd fd);

  const std::filesystem::path& path() const { return path_; }

 private:
  FileLock(std::filesystem::path path, UniqueFd fd)
      : path_(std::move(path)), fd_(std::move(fd)) {}
  std::filesystem::path path_;
  UniqueFd fd_;
};

}  // namespace vireton::fs
