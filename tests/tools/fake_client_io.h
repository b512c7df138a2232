#pragma once
// An editor client for tests: announces the capabilities a test chooses,
// keeps the editor's buffers in memory and records every request.

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "vireton/tools/client_io.h"

namespace vireton::testing {

class FakeClientIo : public tools::ClientIo {
 public:
  struct Capabilities {
    bool read = true;
    bool write = true;
    bool terminal = false;
    bool elicit = false;
  };

  explicit FakeClientIo(Capabilities caps) : caps_(caps) {}
  FakeClientIo() : FakeClientIo(Capabilities{}) {}

  // The editor's text of a file (an unsaved buffer, say).
  void set_buffer(const std::filesystem::path& path, std::string text) {
    std::lock_guard lock(mu_);
    buffers_[path] = std::move(text);
  }
  std::optional<std::string> buffer(const std::filesystem::path& path) const {
    std::lock_guard lock(mu_);
    auto it = buffers_.find(path);
    if (it == buffers_.end()) return std::nullopt;
    return it->second;
  }
  // Accepted writes also go to the disk, as an editor that saves does.
  void set_saves_to_disk(bool on) {
    std::lock_guard lock(mu_);
    saves_ = on;
  }
  // The session's cancel flag: reads and questions then get no result, and
  // actions fail without reaching the editor.
  void set_cancelled(bool on) {
    std::lock_guard lock(mu_);
    cancelled_ = on;
  }
  // The connection is down: nothing reaches the editor, and actions are
  // left to the caller.
  void set_disconnected(bool on) {
    std::lock_guard lock(mu_);
    disconnected_ = on;
  }
  // How the editor answers writes from now on (written, by default).
  void set_write_answer(tools::ClientWrite answer) {
    std::lock_guard lock(mu_);
    write_answer_ = std::move(answer);
  }
  // Every request throws, as a broken implementation might.
  void set_throws(bool on) {
    std::lock_guard lock(mu_);
    throws_ = on;
  }
  void set_terminal_result(tools::TerminalRun run) {
    set_terminal_answer(tools::ClientRun::finished(std::move(run)));
  }
  void set_terminal_answer(tools::ClientRun answer) {
    std::lock_guard lock(mu_);
    terminal_ = std::move(answer);
  }
  void set_answer(std::optional<std::string> answer) {
    std::lock_guard lock(mu_);
    answer_ = std::move(answer);
  }

  // "read {path}", "write {path}", "terminal {program}", "elicit {question}",
  // for the requests the editor was actually asked.
  std::vector<std::string> requests() const {
    std::lock_guard lock(mu_);
    return requests_;
  }

  std::optional<std::string> read_text_file(const std::filesystem::path& path) override {
    std::lock_guard lock(mu_);
    if (!ask(caps_.read)) return std::nullopt;
    requests_.push_back("read " + path.string());
    auto it = buffers_.find(path);
    if (it == buffers_.end()) return std::nullopt;
    return it->second;
  }

  tools::ClientWrite write_text_file(const std::filesystem::path& path,
                                     std::string_view text) override {
    std::lock_guard lock(mu_);
    if (std::optional<tools::ClientWrite> refused = refuse_action<tools::ClientWrite>(caps_.write)) {
      return *refused;
    }
    requests_.push_back("write " + path.string());
    if (write_answer_.outcome != tools::ClientOutcome::done) return write_answer_;
    buffers_[path] = std::string(text);
    if (saves_) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return write_answer_;
  }

  tools::ClientRun terminal_run(const std::filesystem::path&,
                                const std::vector<std::string>& words,
                                std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (std::optional<tools::ClientRun> refused = refuse_action<tools::ClientRun>(caps_.terminal)) {
      return *refused;
    }
    requests_.push_back("terminal " + words.front());
    return terminal_;
  }

  std::optional<std::string> elicit(std::string_view question,
                                    const std::vector<std::string>&) override {
    std::lock_guard lock(mu_);
    if (!ask(caps_.elicit)) return std::nullopt;
    requests_.push_back("elicit " + std::string(question));
    return answer_;
  }

 private:
  bool ask(bool capability) const {
    if (throws_) throw std::runtime_error("editor link broke");
    return capability && !cancelled_ && !disconnected_;
  }
  // An action the editor never sees: left to the caller without the
  // capability or the connection, failed when the turn was cancelled.
  template <class Answer>
  std::optional<Answer> refuse_action(bool capability) const {
    if (throws_) throw std::runtime_error("editor link broke");
    if (!capability || disconnected_) return Answer::unavailable();
    if (cancelled_) return Answer::failed("the turn was cancelled");
    return std::nullopt;
  }

  mutable std::mutex mu_;
  Capabilities caps_;
  std::map<std::filesystem::path, std::string> buffers_;
  std::vector<std::string> requests_;
  tools::ClientRun terminal_ = tools::ClientRun::unavailable();
  tools::ClientWrite write_answer_ = tools::ClientWrite::written();
  std::optional<std::string> answer_;
  bool saves_ = false;
  bool cancelled_ = false;
  bool disconnected_ = false;
  bool throws_ = false;
};

}  // namespace vireton::testing
