#pragma once
// The attached editor, as the tools see it: its own view of files (unsaved
// buffers included), its terminal and a way to ask the user. The editor
// protocol implements ClientIo above this room; the tools only hold it.
//
// Reads and questions answer "no result" (nullopt) whenever they cannot give
// one, and the caller reads the disk or reports nobody to ask. Writes and
// commands are actions, and may not be repeated once the editor has taken
// them on: an action comes back done, unavailable (the editor never took it
// on: it lacks the capability or the connection is down, so the caller does
// it itself) or failed (refused, cancelled, timed out or broken at the
// editor: the caller reports the failure and never does it again locally,
// so nothing is written or run twice). The client_* functions below are how
// the tools call it; they also turn an exception escaping an implementation
// into no result for reads and questions and into a failure for actions,
// whose fate is then unknown.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vireton::tools {

// What the editor's terminal reported for one command.
struct TerminalRun {
  // -1 when the editor reported none, or a negative one.
  int exit_code = -1;
  // With the editor's truncation and signal notes appended.
  std::string output;
  bool operator==(const TerminalRun&) const = default;
};

enum class ClientOutcome : std::uint8_t { done, unavailable, failed };

// The editor's answer to a write.
struct ClientWrite {
  ClientOutcome outcome = ClientOutcome::unavailable;
  // Why, when it failed.
  std::string error;

  static ClientWrite written() { return {ClientOutcome::done, {}}; }
  static ClientWrite unavailable() { return {ClientOutcome::unavailable, {}}; }
  static ClientWrite failed(std::string why) { return {ClientOutcome::failed, std::move(why)}; }
  bool operator==(const ClientWrite&) const = default;
};

// The editor's answer to a command. On failure `run.output` keeps what the
// command printed before it, when the editor told.
struct ClientRun {
  ClientOutcome outcome = ClientOutcome::unavailable;
  TerminalRun run;
  // Why, when it failed: "timed out after 300s and was killed", say.
  std::string error;

  static ClientRun finished(TerminalRun result) {
    return {ClientOutcome::done, std::move(result), {}};
  }
  static ClientRun unavailable() { return {ClientOutcome::unavailable, {}, {}}; }
  static ClientRun failed(std::string why, std::string output = {}) {
    return {ClientOutcome::failed, TerminalRun{-1, std::move(output)}, std::move(why)};
  }
  bool operator==(const ClientRun&) const = default;
};

// One editor session's client handle, shared by reference count; it may be
// called from several threads at once.
class ClientIo {
 public:
  virtual ~ClientIo() = default;

  // The editor's text of the file at the absolute `path`.
  virtual std::optional<std::string> read_text_file(const std::filesystem::path& path) = 0;
  // Asks the editor to make `text` the file's whole content.
  virtual ClientWrite write_text_file(const std::filesystem::path& path,
                                      std::string_view text) = 0;
  // Runs `words` (program first; never empty here) in an editor terminal,
  // killing it there after `timeout`.
  virtual ClientRun terminal_run(const std::filesystem::path& cwd,
                                 const std::vector<std::string>& words,
                                 std::chrono::milliseconds timeout) = 0;
  // Asks the user `question`, offering `choices` when there are any.
  virtual std::optional<std::string> elicit(std::string_view question,
                                            const std::vector<std::string>& choices) = 0;
};

std::optional<std::string> client_read_text_file(ClientIo& client,
                                                 const std::filesystem::path& path);
ClientWrite client_write_text_file(ClientIo& client, const std::filesystem::path& path,
                                  std::string_view text);
// Unavailable for an empty word list, without asking the editor.
ClientRun client_terminal_run(ClientIo& client, const std::filesystem::path& cwd,
                              const std::vector<std::string>& words,
                              std::chrono::milliseconds timeout);
std::optional<std::string> client_elicit(ClientIo& client, std::string_view question,
                                         const std::vector<std::string>& choices);

}  // namespace vireton::tools
