#pragma once
// Workspace trees for environment tests, described as a list of entries.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <future>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/base/hash.h"
#include "vireton/mission/environment.h"

namespace vireton::mission::testing {

// With the trees, what their tests use beside them (`using namespace testing`).
using records::EnvironmentRecord;
using vireton::testing::failure;
using vireton::testing::TempDir;

struct Entry {
  enum class Kind { file, folder, link, fifo, sized };
  Kind kind;
  std::string name;
  // file: the content; link: the target as written into the link.
  std::string text;
  // sized: a sparse file of this many zero bytes.
  std::uint64_t size = 0;
};

inline Entry file(std::string name, std::string content = "") {
  return {Entry::Kind::file, std::move(name), std::move(content)};
}
inline Entry folder(std::string name) { return {Entry::Kind::folder, std::move(name), ""}; }
inline Entry link(std::string name, std::string target) {
  return {Entry::Kind::link, std::move(name), std::move(target)};
}
inline Entry fifo(std::string name) { return {Entry::Kind::fifo, std::move(name), ""}; }
inline Entry sized(std::string name, std::uint64_t size) {
  return {Entry::Kind::sized, std::move(name), "", size};
}

inline void build_tree(const std::filesystem::path& root, const std::vector<Entry>& entries) {
  for (const Entry& e : entries) {
    const std::filesystem::path p = root / e.name;
    std::filesystem::create_directories(p.parent_path());
    int rc = 0;
    switch (e.kind) {
      case Entry::Kind::file: {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + p.string());
        rc = ::write(fd, e.text.data(), e.text.size()) == static_cast<ssize_t>(e.text.size())
                 ? 0
                 : -1;
        ::close(fd);
        break;
      }
      case Entry::Kind::folder: std::filesystem::create_directories(p); break;
      case Entry::Kind::link: rc = ::symlink(e.text.c_str(), p.c_str()); break;
      case Entry::Kind::fifo: rc = ::mkfifo(p.c_str(), 0644); break;
      case Entry::Kind::sized: {
        int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        if (fd < 0) throw std::runtime_error("cannot create " + p.string());
        rc = ::ftruncate(fd, static_cast<off_t>(e.size));
        ::close(fd);
        break;
      }
    }
    if (rc != 0) throw std::runtime_error("cannot make " + p.string());
  }
}

// The fingerprint text of `content`.
inline std::string fingerprint(std::string_view content) { return hash_text(content); }

// Discovery run on another thread with a deadline, so a FIFO that made it
// wait fails the test instead of hanging it. On a timeout every FIFO of the
// tree is opened for writing and closed, which lets the stuck read end.
inline std::function<records::EnvironmentRecord()> probe_with_deadline(
    const std::filesystem::path& root, const std::vector<Entry>& entries) {
  return [root, entries] {
    auto pending = std::async(std::launch::async, [root] { return probe_environment(root); });
    if (pending.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
      ADD_FAILURE() << "discovery did not finish within 20 s (blocked on a FIFO?)";
      for (const Entry& e : entries) {
        if (e.kind != Entry::Kind::fifo) continue;
        int fd = ::open((root / e.name).c_str(), O_RDWR | O_NONBLOCK);
        if (fd >= 0) ::close(fd);
      }
    }
    return pending.get();
  };
}

}  // namespace vireton::mission::testing
