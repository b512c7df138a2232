/*
 * Runs a command inside a private tmux server so that a test can type into it and read its screen.
 * The server is one long-lived child; every other action is a short tmux client that reaches it
 * through a socket in the caller's temporary folder, which therefore has to outlive this object.
 * The constructor starts the server and then opens the session "t", which the later calls target.
 * The waiting methods poll the pane until their text or state shows up or time runs out.
 */
#include "support/terminal.h"

#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <fstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "vireton/base/error.h"

namespace vireton::testing {

Terminal::Terminal(const TempDir& dir, const std::vector<std::string>& command,
                   const std::filesystem::path& folder)
    : socket_((dir.path() / "tmux.sock").string()),
      config_((dir.path() / "tmux.conf").string()) {
  // Keeps the pane after its command ends, so the last screen can still be read and wait_ended has
  // a pane to ask about. The file must exist before start_server, as the server reads it when it
  // starts.
  std::ofstream(config_) << "set -g remain-on-exit on\n";
  std::vector<std::string> args = {"new-session", "-d", "-x", "160", "-y", "50", "-s", "t"};
  if (!folder.empty()) {
    args.push_back("-c");
    args.push_back(folder.string());
  }
  args.insert(args.end(), command.begin(), command.end());
  // The session is requested only once the server answers, since a new-session client that finds
  // no server starts one itself.
  ok_ = start_server() && tmux(args).exit_code == 0;
  EXPECT_TRUE(ok_) << "tmux did not start";
}

Terminal::~Terminal() {
  if (server_) (void)tmux({"kill-server"});
}

std::string Terminal::screen() {
  // -J rejoins lines wrapped at the 160 columns, so a long text is found whole; -S -200 also takes
  // up to 200 lines of scrollback, and text further up is not seen.
  return tmux({"capture-pane", "-p", "-J", "-S", "-200", "-t", "t"}).out;
}

bool Terminal::wait_for(const std::string& text, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // The time is checked before each look, so a limit of zero returns false without reading the
  // screen.
  while (std::chrono::steady_clock::now() < deadline) {
    if (screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Terminal::wait_ended(std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    if (pane("#{pane_dead}") == "1") return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

bool Terminal::wait_for_after(const std::string& anchor, const std::string& text,
                              std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string shown = screen();
    // Searching from the last anchor keeps an older answer from counting: with the anchor "go",
    // the screen "go done go" does not yet show "done" after it.
    const std::size_t at = shown.rfind(anchor);
    if (at != std::string::npos && shown.find(text, at + anchor.size()) != std::string::npos) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

namespace {

std::size_t count(const std::string& text, const std::string& what) {
  std::size_t n = 0;
  for (std::size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace

bool Terminal::see_turn_through(std::size_t turn) {
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(120);
  std::size_t answered = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    const std::string shown = screen();
    if (count(shown, "step(s)]") >= turn) return true;
    // Answered questions stay on the screen, so their number is compared rather than their
    // presence. The first question makes the count 1 against 0 and gets a "y"; later passes still
    // count 1 and type nothing until a second question makes it 2.
    if (count(shown, "allow? [y/N]") > answered) {
      ++answered;
      type("y");
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  return false;
}

// The text goes to tmux as one argument and is looked up as a key name, such as C-c, whereas
// `type` sends its line literally.
void Terminal::keys(const std::string& names) { (void)tmux({"send-keys", "-t", "t", names}); }

void Terminal::close_window() { (void)tmux({"kill-window", "-t", "t"}); }

// With -l even a line reading "Enter" is spelled out, so the key press that submits it needs a
// call of its own.
void Terminal::type(const std::string& line) {
  (void)tmux({"send-keys", "-t", "t", "-l", line});
  (void)tmux({"send-keys", "-t", "t", "Enter"});
}

// The server runs in the foreground, as a job of this process's own that
// lasts as long as the terminal: a server a client starts would leave that
// client's job, which ends it. Ready once its socket answers.
bool Terminal::start_server() {
  process::Command command;
  command.program = "/usr/bin/tmux";
  command.args = {"-D", "-S", socket_, "-f", config_};
  command.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
  try {
    server_.emplace(process::Child::spawn(command));
  } catch (const Error& e) {
    ADD_FAILURE() << e.alternate();
    return false;
  }
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  // try_wait ends the loop early when the server has already exited, instead of asking a dead
  // socket for a minute.
  while (std::chrono::steady_clock::now() < deadline && !server_->try_wait()) {
    // A command that never starts a server of its own.
    if (tmux({"show-options", "-g"}).exit_code == 0) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

std::string Terminal::pane(const std::string& format) {
  // tmux ends its answer with a newline, which would keep "1" from matching in wait_ended.
  std::string value = tmux({"display-message", "-p", "-t", "t", format}).out;
  while (!value.empty() && value.back() == '\n') value.pop_back();
  return value;
}

process::Outcome Terminal::tmux(std::vector<std::string> args) {
  process::Command command;
  command.program = "/usr/bin/tmux";
  // The socket has to be the one the server was given; the empty configuration keeps a user's own
  // tmux settings out.
  command.args = {"-S", socket_, "-f", "/dev/null"};
  command.args.insert(command.args.end(), args.begin(), args.end());
  command.env = {{"PATH", "/usr/bin:/bin"}, {"TERM", "xterm"}};
  command.timeout = std::chrono::milliseconds(30'000);
  return process::run(command);
}

}  // namespace vireton::testing
