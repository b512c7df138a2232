// Lines read from a descriptor: lines that straddle reads, the cap with and
// without the line's end in sight, what is kept of an over-long line, bad
// UTF-8, the end of input in the middle of a line, a failed read, and a
// read that a stop token ends.

#include "vireton/base/fd_lines.h"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <future>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/wait.h"
#include "vireton/base/cancel.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"

namespace vireton {
namespace {

// Every line of `input` as "{status} {bytes}", a not_utf8 one with its
// count of good bytes, up to and including the end.
std::vector<std::string> fd_lines_read_all(const std::string& input, LineCaps caps) {
  int fds[2];
  if (::pipe(fds) != 0) throw Error("pipe");
  UniqueFd read_end(fds[0]);
  {
    UniqueFd write_end(fds[1]);
    write_all(write_end.get(), input);
  }
  FdLines lines(read_end.get(), caps);
  std::vector<std::string> got;
  std::string line;
  for (;;) {
    switch (lines.next(line)) {
      case FdLines::Status::line:
        got.push_back("line " + line);
        break;
      case FdLines::Status::not_utf8:
        got.push_back("not_utf8@" + std::to_string(lines.valid_bytes()) + " " + line);
        break;
      case FdLines::Status::too_long:
        got.push_back("too_long " + line);
        break;
      case FdLines::Status::end:
        got.push_back("end");
        return got;
    }
  }
}

TEST(FdLines, CutsCapsAndChecksEachLine) {
  struct Case {
    const char* label;
    std::string input;
    LineCaps caps;
    std::vector<std::string> lines;
  };
  const std::vector<Case> cases = {
      {"lines straddle reads", "alpha\nbe\n\ngamma\n", {.chunk = 3},
       {"line alpha\n", "line be\n", "line \n", "line gamma\n", "end"}},
      {"the end of input in mid-line", "first\nlast", {.chunk = 4},
       {"line first\n", "line last", "end"}},
      {"nothing at all", "", {}, {"end"}},
      {"carriage returns stay", "a\r\nb\r\n", {}, {"line a\r\n", "line b\r\n", "end"}},
      {"a line at the cap, its end counted", "abcde\nabcdef", {.max_line = 6, .chunk = 2},
       {"line abcde\n", "line abcdef", "end"}},
      {"a line past the cap is skipped to its end", "abcdef\nok\n",
       {.max_line = 6, .chunk = 2}, {"too_long ", "line ok\n", "end"}},
      {"so is one far past it, over many reads", std::string(100, 'x') + "\nok\n",
       {.max_line = 8, .keep_head = 3, .chunk = 5}, {"too_long xxx", "line ok\n", "end"}},
      {"the head kept stops at the line's end", "0123456789\nok\n",
       {.max_line = 8, .keep_head = 64, .chunk = 64}, {"too_long 0123456789", "line ok\n", "end"}},
      {"a last line past the cap without an end", "ok\nabcdefgh",
       {.max_line = 6, .chunk = 3}, {"line ok\n", "too_long ", "end"}},
      {"bad UTF-8 is handed over as such", "ok\n\xff\xfe x\nab\xC3\nfine\n", {.chunk = 5},
       {"line ok\n", "not_utf8@0 \xff\xfe x\n", "not_utf8@2 ab\xC3\n", "line fine\n", "end"}},
      {"a character cut by the end of input", "ab\xE2\x82", {},
       {"not_utf8@2 ab\xE2\x82", "end"}},
      {"a character across reads is whole", "\xE2\x82\xAC\n", {.chunk = 1},
       {"line \xE2\x82\xAC\n", "end"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    EXPECT_EQ(fd_lines_read_all(c.input, c.caps), c.lines);
  }
}

TEST(FdLines, AFailedReadIsThrownUnderWhatWasBeingRead) {
  // A directory opens but cannot be read.
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  FdLines lines(directory.get(), LineCaps{.reading = "reading the test input"});
  std::string line;
  try {
    lines.next(line);
    FAIL() << "the failure was not reported";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "reading the test input");
    ASSERT_NE(e.find<OsError>(), nullptr);
    EXPECT_EQ(e.find<OsError>()->code(), EISDIR);
  }
  EXPECT_EQ(lines.next(line), FdLines::Status::end) << "the input ends with its failure";
}

TEST(FdLines, AReaderThatTakesAFailedReadForTheEndGetsTheEnd) {
  UniqueFd directory(::open("/", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(directory);
  FdLines lines(directory.get(), LineCaps{.reading = "reading the test input"});
  std::string line;
  EXPECT_EQ(lines.next_or_end(line), FdLines::Status::end);
}

// A pipe whose reading end is read on a thread of its own, through a
// stop token.
class StoppableRead {
 public:
  StoppableRead() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) throw Error("pipe");
    read_end = UniqueFd(fds[0]);
    write_end = UniqueFd(fds[1]);
  }
  // Reads up to the end on another thread: each line, then "end".
  void start() {
    reading = std::async(std::launch::async, [this] {
      thread = ::gettid();
      FdLines lines(read_end.get(), LineCaps{.chunk = 4});
      std::vector<std::string> got;
      std::string line;
      while (lines.next(line, &stop) == FdLines::Status::line) got.push_back(line);
      got.push_back("end");
      return got;
    });
  }
  // True once the reading thread waits in poll for the pipe.
  bool waiting() const {
    const pid_t tid = thread.load();
    if (tid == 0) return false;
    std::ifstream syscall("/proc/self/task/" + std::to_string(tid) + "/syscall");
    long number = -1;
    return syscall >> number && (number == SYS_poll || number == SYS_ppoll);
  }
  std::vector<std::string> result() {
    if (reading.wait_for(testing::kWaitLimit) != std::future_status::ready) {
      ADD_FAILURE() << "the read did not end";
      stop.cancel();
    }
    return reading.get();
  }

  UniqueFd read_end;
  UniqueFd write_end;
  CancelToken stop;

 private:
  std::atomic<pid_t> thread{0};
  std::future<std::vector<std::string>> reading;
};

TEST(FdLines, AStopEndsTheInputWhileAReadWaitsAndDropsAHalfLine) {
  StoppableRead pipe;
  write_all(pipe.write_end.get(), "whole\nhalf");
  pipe.start();
  ASSERT_TRUE(testing::eventually([&] { return pipe.waiting(); }));
  pipe.stop.cancel();
  EXPECT_EQ(pipe.result(), (std::vector<std::string>{"whole\n", "end"}));
}

// An input shared with a program that left it non-blocking (a socket an
// editor hands over, say) is waited on, not taken for a failed read.
TEST(FdLines, AReadThatCanBeStoppedWaitsOnANonBlockingInput) {
  StoppableRead pipe;
  set_nonblocking(pipe.read_end.get(), true);
  pipe.start();
  ASSERT_TRUE(testing::eventually([&] { return pipe.waiting(); }));
  write_all(pipe.write_end.get(), "late\n");
  pipe.write_end.reset();
  EXPECT_EQ(pipe.result(), (std::vector<std::string>{"late\n", "end"}));
}

}  // namespace
}  // namespace vireton
