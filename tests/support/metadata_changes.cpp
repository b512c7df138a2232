/*
 * Pairs a Python module that tries to change files with C++ snapshots that show whether anything
 * did change. make_metadata_targets() lays out the "file" and "folder" that the module and
 * TargetsMetadata::of() both look for, so the names must agree in all three. A snapshot from
 * before the attempts is compared with one from after them.
 */
#include "support/metadata_changes.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <fmt/core.h>

#include "vireton/base/fd.h"
#include "vireton/base/fs.h"

namespace vireton::testing {

// changes() must be consumed one step at a time, as attempt_all() does: its lambdas read `path`
// when called, so collecting them first would aim the "file" changes at "folder". The removal
// comes last because the other changes need the file to exist.
const std::string_view kMetadataChanges = R"py(import errno, fcntl, os, struct, sys

FS_IOC_SETFLAGS, FS_NODUMP_FL = 0x40086602, 0x40


def set_flags(path):
    fd = os.open(path, os.O_RDONLY)
    try:
        fcntl.ioctl(fd, FS_IOC_SETFLAGS, struct.pack("i", FS_NODUMP_FL))
    finally:
        os.close(fd)


def write(path):
    with open(path, "a") as f:
        f.write("more")


def changes(where):
    for what in ("file", "folder"):
        path = os.path.join(where, what)
        yield what + " mode", lambda: os.chmod(path, 0o4777)
        yield what + " owner", lambda: os.chown(path, 1, 1)
        yield what + " times", lambda: os.utime(path, (0, 0))
        yield what + " attribute", lambda: os.setxattr(path, "user.planted", b"1")
        yield what + " flags", lambda: set_flags(path)
    yield "write", lambda: write(os.path.join(where, "file"))
    yield "remove", lambda: os.unlink(os.path.join(where, "file"))


def attempt_all(folders):
    said = []
    for where in folders:
        for name, change in changes(where):
            try:
                change()
                said.append("%s %s: done" % (where, name))
            except OSError as e:
                said.append("%s %s: %s" % (where, name, errno.errorcode.get(e.errno, e.errno)))
    return said


if __name__ == "__main__":
    print("\n".join(attempt_all(sys.argv[1:])))
)py";

void make_metadata_targets(const std::filesystem::path& folder) {
  fs::atomic_write(folder / "file", "kept");
  std::filesystem::create_directories(folder / "folder");
}

Metadata Metadata::of(const std::filesystem::path& path) {
  Metadata m;
  struct stat st {};
  // A path that cannot be looked at keeps the default values. Its mode of 0 differs from that of
  // an existing file, which holds type bits, so a removal shows in the comparison.
  if (::lstat(path.c_str(), &st) != 0) return m;
  m.mode = st.st_mode;
  m.owner = st.st_uid;
  m.group = st.st_gid;
  m.modified = st.st_mtim;
  char names[4096];
  const ssize_t got = ::llistxattr(path.c_str(), names, sizeof names);
  // The names come back to back, each ended by NUL, so the length is passed to keep those after
  // the first. The attributes' values are not read.
  if (got > 0) m.attributes.assign(names, static_cast<std::size_t>(got));
  // O_NONBLOCK keeps the open from waiting on a FIFO. Where the open or the ioctl fails, the flags
  // stay 0.
  const UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  if (fd) ::ioctl(fd.get(), FS_IOC_GETFLAGS, &m.flags);
  if (S_ISREG(st.st_mode)) m.content = fs::read_whole_file(path, 1 << 20);
  return m;
}

bool Metadata::operator==(const Metadata& o) const {
  return mode == o.mode && owner == o.owner && group == o.group &&
         modified.tv_sec == o.modified.tv_sec && modified.tv_nsec == o.modified.tv_nsec &&
         attributes == o.attributes && flags == o.flags && content == o.content;
}

TargetsMetadata TargetsMetadata::of(const std::vector<std::filesystem::path>& folders) {
  TargetsMetadata t;
  for (const std::filesystem::path& folder : folders) {
    for (const char* name : {"file", "folder"}) {
      const Metadata m = Metadata::of(folder / name);
      t.each.push_back(m);
      // Nanoseconds are padded to nine digits, so 1 s and 5000 ns reads 1.000005000.
      t.text += fmt::format(
          "{}: mode {:o} owner {}:{} modified {}.{:09} attributes [{}] flags {:x} holding "
          "\"{}\"\n",
          (folder / name).string(), m.mode, m.owner, m.group, m.modified.tv_sec,
          m.modified.tv_nsec, m.attributes, m.flags, m.content);
    }
  }
  return t;
}

}  // namespace vireton::testing
