#pragma once
// What the targets share: the input as a file a reader can open or read
// from a descriptor, and in-memory streams for the peers, where a line that
// answers a request is handed over only once a request has been written
// (or a short wait has passed), so scripted replies meet their requests.

#include <dirent.h>
#include <sys/mman.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "vireton/base/fd.h"
#include "vireton/rpc/peer.h"

namespace vireton::fuzzing {

inline std::string_view as_text(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// The bytes in an anonymous file, read from its start.
inline UniqueFd memory_file(std::string_view bytes) {
  UniqueFd fd(::memfd_create("fuzz-input", MFD_CLOEXEC));
  if (!fd) std::abort();
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t put = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (put <= 0) std::abort();
    done += static_cast<std::size_t>(put);
  }
  if (::lseek(fd.get(), 0, SEEK_SET) != 0) std::abort();
  return fd;
}

// A path naming that file while `fd` stays open.
inline std::string path_of(const UniqueFd& fd) { return "/proc/self/fd/" + std::to_string(fd.get()); }

// What both ends of an in-memory peer share: the requests written so far,
// and whether the objects the peer owns are gone (its threads are done
// with them).
struct Wire {
  std::mutex mu;
  std::condition_variable changed;
  std::size_t requests = 0;
  std::string written;
  int alive = 0;

  void wait_gone() {
    std::unique_lock lock(mu);
    changed.wait(lock, [&] { return alive == 0; });
  }
};

// The threads this process runs now.
inline std::size_t thread_count() {
  std::size_t count = 0;
  if (DIR* tasks = ::opendir("/proc/self/task")) {
    while (const dirent* entry = ::readdir(tasks)) {
      if (entry->d_name[0] != '.') ++count;
    }
    ::closedir(tasks);
  }
  return count;
}

// Waits until threads a run let go have ended. The objects a peer's thread
// owns die while it still runs: the leak check that follows a run must not
// meet one half torn down.
inline void wait_threads_end(std::size_t before) {
  while (thread_count() > before) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

// The peer's input: the scripted lines through the real descriptor reader
// and its cap.
class ScriptedReader : public rpc::LineReader {
 public:
  ScriptedReader(std::shared_ptr<Wire> wire, std::string_view script, std::size_t max_line)
      : wire_(std::move(wire)), inner_(memory_file(script), max_line) {
    std::lock_guard lock(wire_->mu);
    ++wire_->alive;
  }
  ~ScriptedReader() override {
    std::lock_guard lock(wire_->mu);
    --wire_->alive;
    wire_->changed.notify_all();
  }
  Status read_line(std::string& line) override {
    const Status status = inner_.read_line(line);
    if (status == Status::line && line.find("\"id\"") != std::string::npos &&
        (line.find("\"result\"") != std::string::npos ||
         line.find("\"error\"") != std::string::npos)) {
      // A reply: let its request be written first.
      std::unique_lock lock(wire_->mu);
      ++replies_;
      wire_->changed.wait_for(lock, std::chrono::milliseconds(20),
                              [&] { return wire_->requests >= replies_; });
    }
    return status;
  }
  std::size_t max_line() const override { return inner_.max_line(); }

 private:
  std::shared_ptr<Wire> wire_;
  rpc::FdLineReader inner_;
  std::size_t replies_ = 0;
};

// The peer's output: kept (bounded), each request counted.
class CountingSink : public rpc::ByteSink {
 public:
  explicit CountingSink(std::shared_ptr<Wire> wire) : wire_(std::move(wire)) {
    std::lock_guard lock(wire_->mu);
    ++wire_->alive;
  }
  ~CountingSink() override {
    std::lock_guard lock(wire_->mu);
    --wire_->alive;
    wire_->changed.notify_all();
  }
  void write(std::string_view bytes) override {
    std::lock_guard lock(wire_->mu);
    if (bytes.find("\"method\"") != std::string_view::npos &&
        bytes.find("\"id\"") != std::string_view::npos) {
      ++wire_->requests;
    }
    if (wire_->written.size() < (1U << 20)) wire_->written.append(bytes);
    wire_->changed.notify_all();
  }
  void flush() override {}

 private:
  std::shared_ptr<Wire> wire_;
};

}  // namespace vireton::fuzzing
