#pragma once
// Collects the program's log records while it lives, for tests of what is
// logged; the process-wide logger is removed again on scope exit.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vireton::testing {

class LogCapture {
 public:
  // Records at `filter` (a log filter text, "warn" by default) and above.
  explicit LogCapture(const std::string& filter = "warn");
  ~LogCapture();
  LogCapture(const LogCapture&) = delete;
  LogCapture& operator=(const LogCapture&) = delete;

  // Each record as logged, without colour and without its line feed
  // (" WARN could not …").
  std::vector<std::string> lines() const;

 private:
  struct Shared {
    std::mutex lock;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Shared> shared_;
};

}  // namespace vireton::testing
