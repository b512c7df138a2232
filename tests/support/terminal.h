#pragma once
// A real terminal for tests of what the program asks a user: a tmux server
// of the test's own (its socket in a temporary folder) with one window
// running one command.

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include "support/temp_dir.h"
#include "vireton/base/process.h"

namespace vireton::testing {

class Terminal {
 public:
  // The window runs `command` in `folder` (empty: this process's own).
  Terminal(const TempDir& dir, const std::vector<std::string>& command,
           const std::filesystem::path& folder = {});
  ~Terminal();
  Terminal(const Terminal&) = delete;
  Terminal& operator=(const Terminal&) = delete;

  bool ok() const { return ok_; }

  // Trailing spaces of a line are not kept.
  std::string screen();

  [[nodiscard]] bool wait_for(const std::string& text,
                              std::chrono::seconds limit = std::chrono::seconds(60));

  // True once the window's program has ended (its session goes with it).
  [[nodiscard]] bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(60));

  // Keys by their tmux names ("C-c").
  void keys(const std::string& names);

  void type(const std::string& line);

 private:
  bool start_server(const std::vector<std::string>& args);
  process::Outcome tmux(std::vector<std::string> args);

  std::string socket_;
  bool ok_ = false;
};

}  // namespace vireton::testing
