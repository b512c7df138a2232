/*
 * Exercises capped reading, atomic replacement, one-time creation, appending, folder creation and
 * file locking against real entries on disk. The readers are held to a byte cap, to regular files
 * and to exact error texts; the writers to what is left afterwards, including mode bits and stray
 * temporary files. Whether a folder was synced cannot be seen in the file system, so that test
 * runs folders_driver under strace and checks the order of the recorded calls. No test relies on
 * state left by another.
 */
#include "vireton/base/fs.h"

#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/failure.h"
#include "support/special_files.h"
#include "support/syscall_trace.h"
#include "support/temp_dir.h"
#include "vireton/base/cancel.h"
#include "vireton/base/process.h"

namespace vireton::fs {
namespace {

using ::testing::HasSubstr;
using vireton::testing::failure;
using TestDir = vireton::testing::TempDir;

// Sorted because directory_iterator gives no fixed order. Dot files are listed too, so a leftover
// temporary file shows up whatever its name.
std::vector<std::string> entries(const std::filesystem::path& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir)) {
    names.push_back(e.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  return names;
}

std::vector<std::string> lines_of(const std::string& text) {
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

TEST(ReadFile, CapTellsExactSizeFromLarger) {
  TestDir dir;
  auto path = dir.write("f.txt", "0123456789");
  struct Case {
    size_t cap;
    std::string content;
    bool truncated;
  };
  // The file holds ten bytes: cap 10 is met exactly and nothing counts as cut, while cap 9 returns
  // nine bytes and sets truncated.
  for (const Case& c : {Case{100, "0123456789", false}, Case{11, "0123456789", false},
                        Case{10, "0123456789", false}, Case{9, "012345678", true},
                        Case{0, "", true}}) {
    SCOPED_TRACE(c.cap);
    ReadResult r = read_file(path, c.cap);
    EXPECT_EQ(r.content, c.content);
    EXPECT_EQ(r.truncated, c.truncated);
  }
  // Cap 0 on an empty file cuts nothing, unlike cap 0 on the ten bytes above, so truncated must
  // follow from bytes left over and not from an empty result.
  ReadResult empty = read_file(dir.write("empty", ""), 0);
  EXPECT_EQ(empty.content, "");
  EXPECT_FALSE(empty.truncated);
}

TEST(ReadFile, ReadsPastAZeroSizeHint) {
  // /proc files are regular but report size 0.
  ReadResult r = read_file("/proc/self/status", 1 << 20);
  EXPECT_THAT(r.content, HasSubstr("Pid:"));
  EXPECT_FALSE(r.truncated);
}

TEST(ReadFile, LargeFileReadWhole) {
  TestDir dir;
  std::string big(3 << 20, 'x');
  // One odd byte in 3 MiB of equal ones lets the comparison notice pieces that were put together
  // in the wrong place, not just a wrong length.
  big[12345] = 'y';
  auto path = dir.write("big", big);
  EXPECT_EQ(read_whole_file(path, big.size()), big);
  EXPECT_EQ(read_file(path, big.size() - 1).content, big.substr(0, big.size() - 1));
}

TEST(ReadFile, RefusesNonRegularFilesWithoutBlocking) {
  TestDir dir;
  auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // Nobody writes to the FIFO. Should the reader block on it anyway, a
  // writer opened and closed late releases it, so the fault shows as a
  // failure rather than a hung suite.
  CancelToken finished;
  // Written by the rescue thread and read here only after join(), so it needs no lock.
  bool rescued = false;
  std::thread rescue([&] {
    if (finished.wait_for(std::chrono::seconds(5))) return;
    rescued = true;
    // With O_NONBLOCK this open fails at once when no reader holds the FIFO, so the rescue thread
    // cannot get stuck itself.
    int fd = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
    if (fd >= 0) ::close(fd);
  });
  try {
    read_file(fifo, 100);
    ADD_FAILURE() << "a FIFO was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "reading " + fifo.string() + ": not a regular file");
  }
  // Must come before join(): otherwise the thread sits out its five seconds and sets rescued, and
  // the check below fails although nothing blocked.
  finished.cancel();
  rescue.join();
  EXPECT_FALSE(rescued) << "reading a FIFO blocked";
  try {
    read_whole_file(dir.path(), 100);
    FAIL() << "a folder was read";
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "reading " + dir.path().string() + ": Is a directory");
  }
  // /dev/zero would gladly supply ten bytes, so the throw shows that the type of the file decides
  // and not whether a read succeeds.
  EXPECT_THROW(read_file("/dev/zero", 10), Error);
}

TEST(ReadFile, MissingFileCarriesErrno) {
  TestDir dir;
  auto path = dir.path() / "absent";
  try {
    read_file(path, 10);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "reading " + path.string() + ": No such file or directory");
    // The errno stays available as a typed payload beneath the "reading" context, so callers can
    // test for ENOENT without matching text.
    const OsError* os = e.find<OsError>();
    ASSERT_NE(os, nullptr);
    EXPECT_EQ(os->code(), ENOENT);
  }
}

TEST(ReadWholeFile, ErrorsAboveTheCap) {
  TestDir dir;
  auto path = dir.write("f", "abcdef");
  // A cap equal to the size is accepted. One byte less is an error here, where read_file would
  // return a shortened result with truncated set.
  EXPECT_EQ(read_whole_file(path, 6), "abcdef");
  try {
    read_whole_file(path, 5);
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "reading " + path.string() + ": file is larger than 5 bytes");
  }
}

TEST(ReadFile, DecidesTheFileTypeBeforeOpening) {
  // Opening a device can have side effects; this one's opening fails, so a
  // reader that opened it first reports that instead of the refusal.
  TestDir dir;
  const auto dev = dir.path() / "dev";
  if (!vireton::testing::make_unopenable_device(dev)) GTEST_SKIP() << "cannot make device nodes";
  EXPECT_EQ(failure([&] { read_file(dev, 10); }), "reading " + dev.string() + ": not a regular file");
  EXPECT_EQ(failure([&] { read_whole_file(dev, 10); }),
            "reading " + dev.string() + ": not a regular file");
}

TEST(ReadWholeFile, RefusesAFileAboveTheCapBeforeReadingIt) {
  TestDir dir;
  const auto huge = dir.path() / "huge";
  // A sparse file reports 20 GiB without occupying that space, which makes a refusal based on the
  // size alone cheap to test.
  vireton::testing::make_sparse_file(huge, std::uintmax_t{20} << 30);
  const size_t cap = size_t{64} << 20;
  const std::string refusal = "file is larger than 67108864 bytes";
  // Taken before both refusals, so the difference below covers the path and the descriptor variant
  // together. A reader that took in the 64 MiB allowed by the cap before refusing would far exceed
  // the 1 MiB limit.
  const std::uint64_t before = vireton::testing::bytes_read_so_far();
  EXPECT_EQ(failure([&] { read_whole_file(huge, cap); }), "reading " + huge.string() + ": " + refusal);
  UniqueFd fd(::open(huge.c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd);
  EXPECT_EQ(failure([&] { read_whole_descriptor(fd.get(), cap, "reading huge"); }),
            "reading huge: " + refusal);
  EXPECT_LT(vireton::testing::bytes_read_so_far() - before, std::uint64_t{1} << 20)
      << "the file was read before it was refused";

  // A size of 0 is only a hint (files under /proc): what is read decides.
  EXPECT_EQ(failure([] { read_whole_file("/proc/self/status", 10); }),
            "reading /proc/self/status: file is larger than 10 bytes");
  // The descriptor variant follows the same rule: a reported size of 0 must not be taken for an
  // empty file.
  UniqueFd status(::open("/proc/self/status", O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(status);
  EXPECT_THAT(read_whole_descriptor(status.get(), 1 << 20, "reading status"), HasSubstr("Pid:"));
}

TEST(AtomicWrite, NeverCarriesSetIdBitsOver) {
  TestDir dir;
  const auto path = dir.write("tool", "#!/bin/sh\n");
  // The probe's case, where it can be made: a set-uid file of another user
  // rewritten by root must not become a set-uid root file.
  if (::geteuid() == 0) {
    ASSERT_EQ(::chown(path.c_str(), 65534, 65534), 0);
  }
  // Comes after the chown because a change of owner can clear the set-id bits, which would leave
  // nothing to test.
  ASSERT_EQ(::chmod(path.c_str(), 06755), 0);
  atomic_write(path, "#!/bin/sh\nid\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask 07777 includes the set-id and sticky bits, so 06755 has to come back as exactly 0755:
  // the permissions survive and both set-id bits are gone.
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  EXPECT_EQ(dir.read("tool"), "#!/bin/sh\nid\n");
}

TEST(AtomicWrite, NamesUpToTheLongestAllowedAreWritten) {
  TestDir dir;
  // Two-byte characters, so cutting the temporary name must keep to
  // character boundaries to stay valid UTF-8.
  std::string wide;
  while (wide.size() + 2 <= 255) wide += "\xc3\xa9";
  // The lengths approach 255 bytes, the usual limit for one name on Linux, where a temporary name
  // made by adding to the full name would no longer fit. wide ends at 127 characters, 254 bytes,
  // as one more would make 256.
  for (const std::string& name :
       {std::string(200, 'n'), std::string(245, 'n'), std::string(250, 'n'),
        std::string(255, 'n'), wide}) {
    SCOPED_TRACE(name.size());
    const auto path = dir.path() / name;
    // The first write creates the file and the second replaces it, so both paths have to cope with
    // the long name.
    atomic_write(path, "one");
    atomic_write(path, "two");
    EXPECT_EQ(dir.read(name), "two");
    EXPECT_EQ(entries(dir.path()), std::vector<std::string>{name});
    // Removed so that the listing in the next round again holds a single name.
    std::filesystem::remove(path);
  }
}

TEST(AtomicWrite, CreatesAndReplacesLeavingNoTemporaryFile) {
  TestDir dir;
  auto path = dir.path() / "config.json";
  atomic_write(path, "first");
  EXPECT_EQ(dir.read("config.json"), "first");
  atomic_write(path, "second, longer");
  EXPECT_EQ(dir.read("config.json"), "second, longer");
  // Empty content must truly replace the old text, not be treated as nothing to write.
  atomic_write(path, "");
  EXPECT_EQ(dir.read("config.json"), "");
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"config.json"});
}

TEST(AtomicWrite, KeepsPermissionBitsOfTheTarget) {
  TestDir dir;
  auto path = dir.write("run.sh", "#!/bin/sh\n");
  // 0750 differs from both a private 0600 and a common 0644, so the match below can only come from
  // the mode of the replaced file.
  ASSERT_EQ(::chmod(path.c_str(), 0750), 0);
  atomic_write(path, "#!/bin/sh\necho hi\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0750u);
}

TEST(AtomicWrite, FailureRemovesTheTemporaryFile) {
  TestDir dir;
  // Renaming a file over a non-empty folder fails after the temporary
  // file has been written and synced.
  dir.write("target/inside", "keep");
  EXPECT_THROW(atomic_write(dir.path() / "target", "data"), Error);
  EXPECT_EQ(entries(dir.path()), std::vector<std::string>{"target"});
  EXPECT_EQ(dir.read("target/inside"), "keep");

  try {
    // Missing parent folders are not created on the way; the write fails with the system's own
    // reason.
    atomic_write(dir.path() / "no-such-folder" / "f", "data");
    FAIL();
  } catch (const Error& e) {
    EXPECT_THAT(e.alternate(), HasSubstr("No such file or directory"));
  }
}

TEST(WriteNewFile, CreatesOnceAndNeverReplacesAnyEntry) {
  TestDir dir;
  auto path = dir.path() / "out.json";
  write_new_file(path, "{}\n", "creating out");
  EXPECT_EQ(dir.read("out.json"), "{}\n");

  dir.write("elsewhere.txt", "keep");
  ASSERT_EQ(::symlink("elsewhere.txt", (dir.path() / "link").c_str()), 0);
  // A check that follows links would find nothing at this name, and an ordinary creating open
  // would go through it and make missing.txt. The last check of the test rules out the latter.
  ASSERT_EQ(::symlink("missing.txt", (dir.path() / "dangling").c_str()), 0);
  struct Case {
    const char* name;
    std::filesystem::path target;
  };
  for (const Case& c : {Case{"existing file", path}, Case{"link to a file", dir.path() / "link"},
                        Case{"dangling link", dir.path() / "dangling"},
                        Case{"folder", dir.path()}}) {
    SCOPED_TRACE(c.name);
    try {
      // The context is the caller's own phrase and replaces the path in the message, so the four
      // kinds of entry all give the same text.
      write_new_file(c.target, "new", "creating it");
      FAIL() << "replaced an existing entry";
    } catch (const Error& e) {
      EXPECT_EQ(e.alternate(), "creating it: File exists");
    }
  }
  EXPECT_EQ(dir.read("out.json"), "{}\n");
  EXPECT_EQ(dir.read("elsewhere.txt"), "keep");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "missing.txt"));
}

TEST(ReadDescriptor, ReadsWhatTheCallerOpenedAndRefusesTheRest) {
  TestDir dir;
  dir.write("sub/f.txt", "payload");
  // An O_PATH descriptor only marks a place in the tree: it serves openat() as a starting point
  // but cannot be read from.
  UniqueFd sub(::open((dir.path() / "sub").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(sub);
  UniqueFd file(::openat(sub.get(), "f.txt", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(file);
  ReadResult r = read_descriptor(file.get(), 100, "reading f");
  EXPECT_EQ(r.content, "payload");
  EXPECT_FALSE(r.truncated);
  // The first read left the descriptor's offset at the end of the file. read_descriptor does not
  // rewind, so a second call yields nothing rather than the payload again.
  EXPECT_EQ(read_descriptor(file.get(), 100, "again").content, "") << "reads from the offset";

  UniqueFd folder(::openat(sub.get(), ".", O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(folder);
  try {
    read_descriptor(folder.get(), 100, "reading sub");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "reading sub: Is a directory");
  }
  auto fifo = dir.path() / "pipe";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  // O_NONBLOCK lets this open return although nobody writes to the FIFO, so the refusal that
  // follows comes from read_descriptor and not from the open.
  UniqueFd pipe(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
  ASSERT_TRUE(pipe);
  try {
    read_descriptor(pipe.get(), 100, "reading pipe");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "reading pipe: not a regular file");
  }
}

TEST(AtomicWriteAt, WritesIntoTheOpenFolderEvenAfterItsPathMoved) {
  TestDir dir;
  dir.write("a/keep", "");
  UniqueFd folder(::open((dir.path() / "a").c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(folder);
  // The path now names a different folder; the write must follow the
  // descriptor, not the name.
  std::filesystem::rename(dir.path() / "a", dir.path() / "moved");
  std::filesystem::create_directory(dir.path() / "a");
  // Creating and then replacing through the same descriptor shows that both the temporary file and
  // the final rename are resolved against the open folder.
  atomic_write_at(folder.get(), "f.txt", "one", "writing f.txt");
  atomic_write_at(folder.get(), "f.txt", "two", "writing f.txt");
  EXPECT_EQ(dir.read("moved/f.txt"), "two");
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "a" / "f.txt"));
  EXPECT_EQ(entries(dir.path() / "moved"), (std::vector<std::string>{"f.txt", "keep"}));

  dir.write("moved/sub/inside", "");
  try {
    // A file cannot be renamed over a folder. The listing afterwards must show just the three
    // known names, so the temporary file was cleaned up on this failure as well.
    atomic_write_at(folder.get(), "sub", "data", "writing sub");
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), "writing sub: Is a directory");
  }
  EXPECT_EQ(entries(dir.path() / "moved"), (std::vector<std::string>{"f.txt", "keep", "sub"}));
}

TEST(AppendLine, AddsTheLineBreakOnceAndRefusesInnerBreaks) {
  TestDir dir;
  auto path = dir.path() / "journal.jsonl";
  // Three inputs, three lines: a missing break is added, a present one is not doubled, and an
  // empty text becomes an empty line.
  append_line(path, "{\"a\":1}");
  append_line(path, "{\"b\":2}\n");
  append_line(path, "");
  EXPECT_EQ(dir.read("journal.jsonl"), "{\"a\":1}\n{\"b\":2}\n\n");
  // An inner break would turn one record into two lines. Only a single final break is excused, so
  // the second form is refused too, and the unchanged file below shows that neither left a partial
  // write.
  EXPECT_THROW(append_line(path, "two\nlines"), Error);
  EXPECT_THROW(append_line(path, "two\nlines\n"), Error);
  EXPECT_EQ(dir.read("journal.jsonl"), "{\"a\":1}\n{\"b\":2}\n\n");
}

TEST(AppendLine, RefusesAFifoWithoutBlocking) {
  TestDir dir;
  auto fifo = dir.path() / "journal";
  // Opening a FIFO for writing normally waits for a reader, and none ever comes here, so both ways
  // of appending have to refuse it without that wait.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_THROW(append_line(fifo, "x"), Error);
  EXPECT_THROW(AppendFile{fifo}, Error);
}

TEST(AppendLineUnsynced, AppendsLikeAppendLineToAFileOfTheGivenMode) {
  TestDir dir;
  auto path = dir.path() / "trace.jsonl";
  append_line_unsynced(path, "{\"a\":1}");
  // The file already exists from the call above, which gave no mode, so 0644 has no effect and the
  // mode checked below is still 0600.
  append_line_unsynced(path, "{\"b\":2}\n", 0644);
  EXPECT_THROW(append_line_unsynced(path, "two\nlines\n"), Error);
  EXPECT_EQ(dir.read("trace.jsonl"), "{\"a\":1}\n{\"b\":2}\n");
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U) << "the mode applies only when creating";
  EXPECT_THROW(append_line_unsynced(dir.path(), "x"), Error);

  auto link = dir.path() / "link.jsonl";
  std::filesystem::create_symlink(path, link);
  // The same link is refused under one rule and written through under the other. The final content
  // holds a single {}, so the refused call appended nothing to the target.
  EXPECT_THROW(append_line_unsynced(link, "{}", 0600, FinalLink::refuse), Error);
  append_line_unsynced(link, "{}", 0600, FinalLink::follow);
  EXPECT_EQ(dir.read("trace.jsonl"), "{\"a\":1}\n{\"b\":2}\n{}\n");
}

TEST(OpenRegular, ALinkAtThePathIsRefusedOnlyWhenAskedAndInTheCallersWords) {
  TestDir dir;
  const auto target = dir.write("state.json", "{}");
  const auto link = dir.path() / "link.json";
  std::filesystem::create_symlink(target, link);
  struct Case {
    std::filesystem::path path;
    FinalLink rule;
    // Stands as the whole error message when a link is refused. If empty, the message is the
    // context followed by the system's text for ELOOP; when the path opens, it is ignored.
    std::string_view refused;
    std::string failure;  // "" when it opens
  };
  const Case cases[] = {
      {link, FinalLink::follow, "", ""},
      {link, FinalLink::follow, "no links here", ""},
      {target, FinalLink::refuse, "no links here", ""},
      {link, FinalLink::refuse, "no links here", "no links here"},
      {link, FinalLink::refuse, "", "opening link: Too many levels of symbolic links"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(failure([&] {
                (void)open_regular(c.path, O_RDONLY, "opening link", 0666, c.rule, c.refused);
              }),
              c.failure)
        << c.path << " " << c.refused;
  }
}

TEST(CreatePrivateDirectories, NewFoldersArePrivateExistingOnesKeepTheirMode) {
  TestDir dir;
  // Set to something other than 0700, so the last mode check can tell an existing folder that was
  // left alone from one that was made private.
  ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
  create_private_directories(dir.path() / "a" / "b");
  create_private_directories(dir.path() / "a" / "b");  // already there
  for (const char* rel : {"a", "a/b"}) {
    struct stat st {};
    ASSERT_EQ(::stat((dir.path() / rel).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700U) << rel;
  }
  struct stat st {};
  ASSERT_EQ(::stat(dir.path().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755U);

  dir.write("file", "x");
  try {
    create_private_directories(dir.path() / "file" / "sub");
    ADD_FAILURE() << "a file stands where a folder should";
  } catch (const Error& e) {
    EXPECT_THAT(e.alternate(), HasSubstr("creating folder"));
  }
  // Here the file stands at the end of the path, not in the middle as above: an entry that already
  // exists is accepted only if it is a folder.
  EXPECT_THROW(create_private_directories(dir.path() / "file"), Error);
}

// A record synced below a new folder is lost with the folder unless the
// folder's entry is synced too: the calls of a small program, recorded with
// strace, show each new folder's parent synced once, after the folder is
// made and before the call returns, and folders already there cost no sync.
TEST(CreatePrivateDirectories, SyncsTheParentOfEachFolderItMakes) {
  TestDir dir;
  // Paths from the recorded calls are compared as text, so symbolic links in the temporary
  // folder's own path have to be resolved first.
  const std::filesystem::path root = std::filesystem::canonical(dir.path());
  std::filesystem::create_directory(root / "have");
  const std::filesystem::path target = root / "have" / "a" / "b" / "c";
  process::Command command;
  command.program = vireton::testing::driver_path("base", "folders_driver");
  command.args = {target.string()};
  command.timeout = std::chrono::seconds(60);
  const auto syncs = [](const vireton::testing::Syscall& c) {
    return c.name == "fsync" || c.name == "fdatasync";
  };

  // write is traced along with the folder and sync calls because the driver prints "made" right
  // after create_private_directories returns, which marks that moment in the recording.
  std::optional<vireton::testing::SyscallTrace> first =
      vireton::testing::run_traced(command, "mkdir,mkdirat,fsync,fdatasync,write");
  if (!first) GTEST_SKIP() << "strace is not installed (scripts/setup installs it)";
  ASSERT_EQ(first->outcome.exit_code, 0) << first->outcome.err;
  const std::vector<vireton::testing::Syscall>& calls = first->calls;
  const std::size_t done = vireton::testing::first_call(calls, [](const auto& c) {
    return c.name == "write" && c.args.find("\"made\\n\"") != std::string::npos;
  });
  // first_call gives the size of the list when nothing matches, so this makes sure the marker was
  // found before its position is used as a limit.
  ASSERT_LT(done, calls.size());
  for (const char* made : {"have/a", "have/a/b", "have/a/b/c"}) {
    EXPECT_EQ(vireton::testing::made_and_synced_before(calls, (root / made).string(), done), "");
  }
  std::vector<std::string> synced;
  for (const auto& c : calls) {
    if (syncs(c)) synced.push_back(c.descriptor_path());
  }
  // Making a, b and c changes the entries of have, a and b, so these three are synced, from the
  // top down. The new innermost folder and the root, whose entries did not change, are not.
  EXPECT_EQ(synced, (std::vector<std::string>{(root / "have").string(),
                                              (root / "have/a").string(),
                                              (root / "have/a/b").string()}));

  // The same command once more: now the whole path exists, so an index equal to the size of the
  // list means no sync was recorded.
  std::optional<vireton::testing::SyscallTrace> again =
      vireton::testing::run_traced(command, "mkdir,mkdirat,fsync,fdatasync,write");
  ASSERT_TRUE(again);
  ASSERT_EQ(again->outcome.exit_code, 0) << again->outcome.err;
  EXPECT_EQ(vireton::testing::first_call(again->calls, syncs), again->calls.size())
      << "nothing new, nothing synced";
}

TEST(ReadFileTail, KeepsTheNewestBytes) {
  TestDir dir;
  auto path = dir.write("log", "0123456789");
  // The cap counts from the end: 9 drops only the leading 0, and 1 keeps just the final 9. As with
  // read_file, a cap equal to the size cuts nothing.
  const struct {
    std::size_t cap;
    std::string content;
    bool truncated;
  } cases[] = {{20, "0123456789", false}, {10, "0123456789", false}, {9, "123456789", true},
               {1, "9", true}, {0, "", true}};
  for (const auto& c : cases) {
    const ReadResult r = read_file_tail(path, c.cap);
    EXPECT_EQ(r.content, c.content) << c.cap;
    EXPECT_EQ(r.truncated, c.truncated) << c.cap;
  }
  EXPECT_THROW(read_file_tail(dir.path() / "missing", 4), Error);
  EXPECT_THROW(read_file_tail(dir.path(), 4), Error);
}

TEST(AppendFile, ConcurrentAppendersNeverSplitALine) {
  TestDir dir;
  auto path = dir.path() / "journal.jsonl";
  const int writers = 4;
  const int per_writer = 40;
  std::vector<std::thread> threads;
  for (int w = 0; w < writers; ++w) {
    threads.emplace_back([&, w] {
      // Each thread opens the file for itself, so the writers share neither a descriptor nor a
      // lock of the test's making.
      AppendFile file(path);
      for (int i = 0; i < per_writer; ++i) {
        // Long lines: a split write would interleave within them.
        file.append_line(std::string(5000, static_cast<char>('a' + w)) + std::to_string(i));
      }
    });
  }
  for (auto& t : threads) t.join();

  std::vector<std::string> lines = lines_of(dir.read("journal.jsonl"));
  // The count and the lookups work together: 160 lines containing 160 different expected ones
  // leave no room for a lost, doubled or damaged line.
  ASSERT_EQ(lines.size(), static_cast<size_t>(writers * per_writer));
  std::set<std::string> seen(lines.begin(), lines.end());
  for (int w = 0; w < writers; ++w) {
    for (int i = 0; i < per_writer; ++i) {
      EXPECT_EQ(seen.count(std::string(5000, static_cast<char>('a' + w)) + std::to_string(i)), 1u);
    }
  }
}

TEST(AppendFile, AppendsToAnExistingFileThroughOneDescriptor) {
  TestDir dir;
  auto path = dir.write("log", "old\n");
  AppendFile file(path);
  file.append_line("one");
  file.append_line("two");
  // The free function writes through the descriptor that file still owns, and its line lands after
  // those appended by the object.
  append_line(file.fd(), "three");
  EXPECT_EQ(dir.read("log"), "old\none\ntwo\nthree\n");
}

TEST(FileLock, SecondLockFailsAtOnceEvenInTheSameProcess) {
  TestDir dir;
  auto path = dir.path() / "mission.lock";
  std::optional<FileLock> first = FileLock::try_lock(path);
  ASSERT_TRUE(first.has_value());
  // A lock held elsewhere is an ordinary answer, an empty optional, not an exception. POSIX record
  // locks belong to the process and would not conflict here, so the lock has to be tied to the
  // open file.
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
  // From another thread, too.
  bool other_got_it = true;
  // other_got_it starts as true, so the check passes only if the attempt really ran and failed;
  // join() makes the result visible before it is read.
  std::thread([&] { other_got_it = FileLock::try_lock(path).has_value(); }).join();
  EXPECT_FALSE(other_got_it);

  // Destroying the FileLock releases it, and the lock can then be taken again at the same path.
  first.reset();
  std::optional<FileLock> again = FileLock::try_lock(path);
  EXPECT_TRUE(again.has_value());

  // Moving the lock keeps it held.
  std::optional<FileLock> moved = std::move(again);
  // Moving from an optional leaves it engaged, so this reset destroys the moved-from FileLock,
  // which must not release the lock that moved now holds.
  again.reset();
  EXPECT_FALSE(FileLock::try_lock(path).has_value());
}

TEST(FileLock, UnusablePathThrows) {
  TestDir dir;
  // A path that cannot be locked at all throws, which keeps it apart from the empty optional that
  // means someone else holds the lock.
  EXPECT_THROW(FileLock::try_lock(dir.path() / "missing" / "x.lock"), Error);
  EXPECT_THROW(FileLock::try_lock(dir.path()), Error);
}

// A link planted where a lock file goes is refused, whether or not the file
// it names exists: that file is never created or locked.
TEST(FileLock, ALinkAtThePathIsRefused) {
  TestDir dir;
  dir.write("elsewhere/held", "");
  for (const char* target : {"elsewhere/made", "elsewhere/held"}) {
    const std::filesystem::path link = dir.path() / "x.lock";
    // Removes the link and not the file it names; in the first round there is nothing to remove,
    // which is no error.
    std::filesystem::remove(link);
    std::filesystem::create_symlink(dir.path() / target, link);
    EXPECT_THROW(FileLock::try_lock(link), Error) << target;
  }
  EXPECT_FALSE(std::filesystem::exists(dir.path() / "elsewhere" / "made"));
}

}  // namespace
}  // namespace vireton::fs
