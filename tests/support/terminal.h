#pragma once
// A real terminal for tests of what the program asks a user: a tmux server
// of the test's own (its socket in a temporary folder) with one window
// running one command. The window stays once the command has ended, so
// its last words can still be read.

#include <chrono>
#include <cstddef>
#include <filesystem>
#include <optional>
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

  // True once the window's program has ended.
  [[nodiscard]] bool wait_ended(std::chrono::seconds limit = std::chrono::seconds(60));

  // True once `text` shows after the last `anchor` on the screen.
  [[nodiscard]] bool wait_for_after(const std::string& anchor, const std::string& text,
                                    std::chrono::seconds limit = std::chrono::seconds(60));

  // Answers every tool approval with "y" until the turn's result, the
  // `turn`-th "step(s)]" of the session, shows.
  [[nodiscard]] bool see_turn_through(std::size_t turn);

  // Keys by their tmux names ("C-c").
  void keys(const std::string& names);

  // Closes the window as a user does: tmux hangs up its program and the
  // terminal goes away.
  void close_window();

  void type(const std::string& line);

 private:
  bool start_server();
  process::Outcome tmux(std::vector<std::string> args);
  // One of the window's format variables, without its line feed.
  std::string pane(const std::string& format);

  std::optional<process::Child> server_;
  std::string socket_;
  std::string config_;
  bool ok_ = false;
};

}  // namespace vireton::testing
