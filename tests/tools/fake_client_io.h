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
  // The session's cancel flag: every request then gets no result.
  void set_cancelled(bool on) {
    std::lock_guard lock(mu_);
    cancelled_ = on;
  }
  // Every request throws, as a broken implementation might.
  void set_throws(bool on) {
    std::lock_guard lock(mu_);
    throws_ = on;
  }
  void set_terminal_result(std::optional<tools::TerminalRun> run) {
    std::lock_guard lock(mu_);
    terminal_ = std::move(run);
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

  bool write_text_file(const std::filesystem::path& path, std::string_view text) override {
    std::lock_guard lock(mu_);
    if (!ask(caps_.write)) return false;
    requests_.push_back("write " + path.string());
    buffers_[path] = std::string(text);
    if (saves_) {
      std::ofstream out(path, std::ios::binary | std::ios::trunc);
      out.write(text.data(), static_cast<std::streamsize>(text.size()));
    }
    return true;
  }

  std::optional<tools::TerminalRun> terminal_run(const std::filesystem::path&,
                                                 const std::vector<std::string>& words,
                                                 std::chrono::milliseconds) override {
    std::lock_guard lock(mu_);
    if (!ask(caps_.terminal)) return std::nullopt;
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
    return capability && !cancelled_;
  }

  mutable std::mutex mu_;
  Capabilities caps_;
  std::map<std::filesystem::path, std::string> buffers_;
  std::vector<std::string> requests_;
  std::optional<tools::TerminalRun> terminal_;
  std::optional<std::string> answer_;
  bool saves_ = false;
  bool cancelled_ = false;
  bool throws_ = false;
};

}  // namespace vireton::testing
