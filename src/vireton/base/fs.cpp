/*
 * Reads, replaces, appends to and locks files, with each failure reported under a text naming the
 * operation. Whole-file and tail reads all end in read_descriptor, which applies the size cap,
 * while appends all end in append_whole_line. Replacing a file goes through a temporary in the
 * same folder and a rename. Where a result must survive a crash, the file is synced first and its
 * folder after it, since the folder holds the name.
 */
#include "vireton/base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <limits>

#include <fmt/core.h>

#include "vireton/base/utf8.h"

namespace vireton::fs {
namespace {

// NAME_MAX of Linux file systems.
constexpr size_t kMaxNameBytes = 255;

std::string reading(const std::filesystem::path& path) {
  return fmt::format("reading {}", path.string());
}

// Writes exactly one record: "a" and "a\n" both put down "a\n", an empty line puts down a lone
// line feed, and "a\nb" is refused before anything is written. The descriptor should be in append
// mode, since nothing here moves to the end of the file.
void append_whole_line(int fd, std::string_view line, const std::string& what, bool sync) {
  size_t body = line.size();
  if (body > 0 && line[body - 1] == '\n') --body;
  if (line.substr(0, body).find('\n') != std::string_view::npos) {
    throw Error("a line to append contains a line break").context(what);
  }
  // A line that already ends in its line feed goes out as it is, without
  // a copy (trace lines can be large).
  std::string record;
  std::string_view rest = line;
  if (body == line.size()) {
    record.reserve(body + 1);
    record.append(line).push_back('\n');
    rest = record;
  }
  for (;;) {
    // The record and its line feed go out in one call, so in append mode another writer's record
    // does not normally land between them.
    ssize_t put = ::write(fd, rest.data(), rest.size());
    if (put < 0) {
      if (errno == EINTR) continue;
      throw os_error(errno, what);
    }
    rest.remove_prefix(static_cast<size_t>(put));
    if (rest.empty()) break;
    // A short write only happens when the disk is full or a signal came
    // mid-way; finishing the line keeps the next record from being glued
    // onto a torn one.
  }
  if (sync && ::fsync(fd) != 0) throw os_error(errno, what);
}

std::string appending(const std::filesystem::path& path) {
  return fmt::format("appending to {}", path.string());
}

}  // namespace

UniqueFd open_regular(const std::filesystem::path& path, int flags, const std::string& what,
                      unsigned create_mode, FinalLink link, std::string_view link_refused) {
  if (link == FinalLink::refuse) flags |= O_NOFOLLOW;
  // O_NONBLOCK keeps the open from hanging on a FIFO with no peer. The flag is dropped again
  // below, once the file is known to be regular.
  UniqueFd fd(
      ::open(path.c_str(), flags | O_NONBLOCK | O_CLOEXEC, static_cast<mode_t>(create_mode)));
  if (!fd) {
    if (errno == ELOOP && link == FinalLink::refuse && !link_refused.empty()) {
      throw Error(std::string(link_refused));
    }
    throw os_error(errno, what);
  }
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, what);
  // A folder is reported as EISDIR, so callers can find the code through OsError; other kinds of
  // file get only a message.
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, what);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file").context(what);
  set_nonblocking(fd.get(), false);
  return fd;
}

// Turns a descriptor that merely names a file into one that can be read or written. The type is
// checked on path_fd and the open goes through /proc/self/fd, so both concern the same file even
// if the path is replaced in between. It needs /proc mounted, and path_fd stays the caller's to
// close.
UniqueFd reopen_checked(int path_fd, int flags, const std::string& what) {
  struct stat st {};
  if (::fstat(path_fd, &st) != 0) throw os_error(errno, what);
  if (S_ISDIR(st.st_mode)) {
    if ((flags & O_DIRECTORY) == 0) throw os_error(EISDIR, what);
  } else if (!S_ISREG(st.st_mode)) {
    throw Error("not a regular file").context(what);
  }
  UniqueFd fd(::open(fmt::format("/proc/self/fd/{}", path_fd).c_str(), flags | O_CLOEXEC));
  if (!fd) throw os_error(errno, what);
  return fd;
}

namespace {

// Opens a regular file for reading; its type is known before the open.
UniqueFd open_for_reading(const std::filesystem::path& path, const std::string& what) {
  // O_PATH does not open the file for reading, so a device or FIFO is left undisturbed until its
  // type has been checked.
  UniqueFd probe(::open(path.c_str(), O_PATH | O_CLOEXEC));
  if (!probe) throw os_error(errno, what);
  return reopen_checked(probe.get(), O_RDONLY | O_NONBLOCK, what);
}

}  // namespace

ReadResult read_file(const std::filesystem::path& path, size_t max_bytes) {
  const std::string what = reading(path);
  UniqueFd fd = open_for_reading(path, what);
  return read_descriptor(fd.get(), max_bytes, what);
}

// Reads from the current offset, which read_file_tail relies on, and leaves the descriptor open.
// Clearing O_NONBLOCK acts on the open file description, so duplicates of the descriptor become
// blocking too.
ReadResult read_descriptor(int fd, size_t max_bytes, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno, what);
  if (S_ISDIR(st.st_mode)) throw os_error(EISDIR, what);
  if (!S_ISREG(st.st_mode)) throw Error("not a regular file").context(what);
  set_nonblocking(fd, false);

  // One byte past the cap tells "exactly the cap" from "more than the cap".
  const size_t want =
      max_bytes == std::numeric_limits<size_t>::max() ? max_bytes : max_bytes + 1;
  ReadResult result;
  size_t hint = st.st_size > 0 ? static_cast<size_t>(st.st_size) : 0;
  // The extra byte leaves room for the read that finds the end: a 10000-byte file gets a
  // 10001-byte buffer and needs no growth. The floor of 4096 serves files that report size 0 yet
  // have content.
  result.content.resize(std::min(want, std::max<size_t>(hint + 1, 4096)));
  size_t have = 0;
  for (;;) {
    if (have == result.content.size()) {
      if (have >= want) break;
      // The buffer starts with at least one byte, so doubling always makes progress.
      result.content.resize(std::min(want, have * 2));
    }
    ssize_t got = read_retry(fd, result.content.data() + have, result.content.size() - have);
    if (got < 0) throw os_error(errno, what);
    if (got == 0) break;
    have += static_cast<size_t>(got);
  }
  // With a cap of 100, up to 101 bytes are read; having all 101 proves there was more, and the
  // last one is cut off.
  if (have > max_bytes) {
    result.truncated = true;
    have = max_bytes;
  }
  result.content.resize(have);
  return result;
}

std::string read_whole_descriptor(int fd, size_t max_bytes, const std::string& what) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) throw os_error(errno, what);
  // A sparse file of many gigabytes costs nothing to make; reading up to
  // the cap before refusing it would cost every reader dearly.
  if (S_ISREG(st.st_mode) && static_cast<std::uintmax_t>(st.st_size) > max_bytes) {
    throw Error(fmt::format("file is larger than {} bytes", max_bytes)).context(what);
  }
  ReadResult result = read_descriptor(fd, max_bytes, what);
  // Catches a file that grew past the cap after the size check above.
  if (result.truncated) {
    throw Error(fmt::format("file is larger than {} bytes", max_bytes)).context(what);
  }
  // A member is not moved implicitly on return, so without std::move the content would be copied.
  return std::move(result.content);
}

std::string read_whole_file(const std::filesystem::path& path, size_t max_bytes) {
  const std::string what = reading(path);
  UniqueFd fd = open_for_reading(path, what);
  return read_whole_descriptor(fd.get(), max_bytes, what);
}

void atomic_write(const std::filesystem::path& path, std::string_view bytes) {
  const std::string what = fmt::format("writing {}", path.string());
  std::filesystem::path folder = path.parent_path();
  // A bare file name has no parent path and means the current folder.
  if (folder.empty()) folder = ".";
  // Holding the folder open makes the temporary, the rename and the sync all act on the same
  // folder, even if its path changes meanwhile.
  UniqueFd dir(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw os_error(errno, what);
  atomic_write_at(dir.get(), path.filename().string(), bytes, what);
}

// Writes a temporary file beside the target and renames it over the name, so a reader opening the
// name finds either the old content or the new. Before the rename, a failure removes the temporary
// and leaves the target untouched. An error from the folder sync at the end is thrown when the new
// content is already in place.
void atomic_write_at(int dir_fd, const std::string& name, std::string_view bytes,
                     const std::string& what) {
  static std::atomic<unsigned> counter{0};
  std::string temp;
  UniqueFd fd;
  // Each attempt draws a new counter value and so a new name. Only a name already taken is
  // retried, and the attempt numbered 100 is the last.
  for (int attempt = 0; !fd; ++attempt) {
    // The target's name is cut (on a character boundary) so the temporary
    // name stays within the limit for one name.
    const std::string suffix = fmt::format(".{}.{}.tmp", ::getpid(), counter.fetch_add(1));
    // For process 1234 and counter 0 the suffix ".1234.0.tmp" is 11 bytes, which leaves 243 for
    // the name; with the leading dot that makes 255.
    const size_t room = kMaxNameBytes - 1 - suffix.size();
    temp = fmt::format(".{}{}", utf8::cut(name, room), suffix);
    fd.reset(::openat(dir_fd, temp.c_str(),
                      O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
    if (!fd && (errno != EEXIST || attempt >= 100)) throw os_error(errno, what);
  }

  try {
    struct stat old {};
    // Replacing a regular file keeps its permission bits but not set-user-ID or set-group-ID:
    // 04755 becomes 0755. A new file keeps the 0666 of the open, less the umask.
    if (::fstatat(dir_fd, name.c_str(), &old, 0) == 0 && S_ISREG(old.st_mode)) {
      const mode_t kept = old.st_mode & 07777 & ~static_cast<mode_t>(S_ISUID | S_ISGID);
      if (::fchmod(fd.get(), kept) != 0) throw os_error(errno, what);
    }
    write_all(fd.get(), bytes, what);
    // The data must reach the disk before the rename, or a crash could leave the name pointing at
    // incomplete content.
    if (::fsync(fd.get()) != 0) throw os_error(errno, what);
    // Ownership is given up first so that the descriptor is not closed twice, and closing by hand
    // lets an error be reported.
    if (::close(fd.release()) != 0) throw os_error(errno, what);
    if (::renameat(dir_fd, temp.c_str(), dir_fd, name.c_str()) != 0) {
      throw os_error(errno, what);
    }
  } catch (...) {
    fd.reset();
    ::unlinkat(dir_fd, temp.c_str(), 0);
    throw;
  }

  // The rename is durable only once the folder itself is synced.
  sync_folder_at(dir_fd, what);
}

// Creates a file that must not exist yet; O_EXCL makes an existing name, even a dangling link,
// fail under create_what. The bytes go straight into the final name, so a reader may see the file
// before it is complete.
void write_new_file(const std::filesystem::path& path, std::string_view bytes,
                    const std::string& create_what) {
  UniqueFd fd(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666));
  if (!fd) throw os_error(errno, create_what);
  const std::string what = fmt::format("writing {}", path.string());
  write_all(fd.get(), bytes, what);
  if (::fsync(fd.get()) != 0) throw os_error(errno, what);
  if (::close(fd.release()) != 0) throw os_error(errno, what);
  std::filesystem::path folder = path.parent_path();
  if (folder.empty()) folder = ".";
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw os_error(errno, what);
  // Some file systems cannot sync a folder and answer EINVAL, which is not counted as a failure.
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw os_error(errno, what);
}

void append_line(const std::filesystem::path& path, std::string_view line) {
  const std::string what = appending(path);
  UniqueFd fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, what);
  append_whole_line(fd.get(), line, what, true);
}

void append_line(int fd, std::string_view line) {
  append_whole_line(fd, line, "appending a line", true);
}

void append_line_unsynced(const std::filesystem::path& path, std::string_view line,
                          unsigned create_mode, FinalLink link) {
  const std::string what = appending(path);
  UniqueFd fd = open_regular(path, O_WRONLY | O_APPEND | O_CREAT, what, create_mode, link);
  append_whole_line(fd.get(), line, what, false);
  // Without a sync, close is the last chance to hear of a delayed write error.
  if (::close(fd.release()) != 0) throw os_error(errno, what);
}

// Builds the path one part at a time, syncing the parent after each folder it makes: "a/b" makes
// "a" and syncs ".", then makes "a/b" and syncs "a". The mode applies, less the umask, to new
// folders only; existing ones keep theirs.
void create_durable_directories(const std::filesystem::path& path, unsigned mode) {
  const std::string what = fmt::format("creating folder {}", path.string());
  std::filesystem::path built;
  for (const std::filesystem::path& part : path) {
    built /= part;
    if (::mkdir(built.c_str(), static_cast<mode_t>(mode)) == 0) {
      sync_folder(built.parent_path());
      continue;
    }
    const int err = errno;
    struct stat st {};
    // stat follows links, so a link to a folder is accepted as one. Anything else in the way is
    // reported as ENOTDIR, which says more than "exists" would.
    if (err == EEXIST && ::stat(built.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
    throw os_error(err == EEXIST ? ENOTDIR : err, what);
  }
}

void create_private_directories(const std::filesystem::path& path) {
  create_durable_directories(path, 0700);
}

void sync_folder_at(int dir_fd, const std::string& what) {
  // An O_PATH descriptor cannot be synced, so the folder is opened through
  // it.
  UniqueFd dir(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!dir) throw os_error(errno, what);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw os_error(errno, what);
}

void sync_folder(const std::filesystem::path& path) {
  // An empty path is what parent_path gives for a single relative name, and it stands for the
  // current folder.
  const std::filesystem::path folder = path.empty() ? std::filesystem::path(".") : path;
  UniqueFd dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  const std::string what = fmt::format("syncing {}", folder.string());
  if (!dir) throw os_error(errno, what);
  if (::fsync(dir.get()) != 0 && errno != EINVAL) throw os_error(errno, what);
}

ReadResult read_file_tail(const std::filesystem::path& path, size_t max_bytes) {
  const std::string what = reading(path);
  // Nothing has checked the type yet, so O_NONBLOCK keeps a FIFO from hanging the open;
  // read_descriptor then refuses whatever is not a regular file.
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (!fd) throw os_error(errno, what);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) throw os_error(errno, what);
  const auto size = static_cast<size_t>(std::max<off_t>(st.st_size, 0));
  const bool truncated = S_ISREG(st.st_mode) && size > max_bytes;
  // For 1000 bytes and a cap of 300 the read starts at offset 700, which may fall in the middle of
  // a line or a character.
  if (truncated && ::lseek(fd.get(), static_cast<off_t>(size - max_bytes), SEEK_SET) < 0) {
    throw os_error(errno, what);
  }
  ReadResult result = read_descriptor(fd.get(), max_bytes, what);
  // Bytes appended while reading are newer than the cap allows for; they
  // are left for the next reader rather than counted as an older overflow.
  result.truncated = truncated;
  return result;
}

// The file is opened once and kept, so later appends follow that file even if it is renamed. From
// then on the path serves only the error texts.
AppendFile::AppendFile(std::filesystem::path path) : path_(std::move(path)) {
  fd_ = open_regular(path_, O_WRONLY | O_APPEND | O_CREAT, appending(path_));
}

void AppendFile::append_line(std::string_view line) {
  append_whole_line(fd_.get(), line, appending(path_), true);
}

std::optional<FileLock> FileLock::try_lock(const std::filesystem::path& path) {
  const std::string what = fmt::format("locking {}", path.string());
  // A link planted at the name would have the lock create or hold a file
  // somewhere else.
  UniqueFd fd = open_regular(path, O_RDWR | O_CREAT, what, 0666, FinalLink::refuse);
  return try_lock(path, std::move(fd));
}

std::optional<FileLock> FileLock::try_lock(std::filesystem::path path, UniqueFd fd) {
  for (;;) {
    // The lock belongs to the open file description, so it lasts as long as the descriptor handed
    // to FileLock, or a duplicate of it, stays open.
    if (::flock(fd.get(), LOCK_EX | LOCK_NB) == 0) return FileLock(std::move(path), std::move(fd));
    // Someone else holds the lock, possibly this same process through another open. That is an
    // answer rather than an error, and fd is closed on return.
    if (errno == EWOULDBLOCK) return std::nullopt;
    if (errno != EINTR) throw os_error(errno, fmt::format("locking {}", path.string()));
  }
}

}  // namespace vireton::fs
