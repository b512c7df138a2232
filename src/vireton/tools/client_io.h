#pragma once
// The attached editor, as the tools see it: its own view of files (unsaved
// buffers included), its terminal and a way to ask the user. The editor
// protocol implements ClientIo above this room; the tools only hold it.
//
// An implementation answers "no result" (nullopt, false) whenever it cannot
// give one: the editor did not announce the capability, the session's turn
// was cancelled, the request failed or ran out of time. Callers then fall
// back to the disk or the sandbox. The client_* functions below are how the
// tools call it: they also turn an exception escaping an implementation
// into "no result", so a broken editor link never fails a tool.

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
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

// One editor session's client handle, shared by reference count; it may be
// called from several threads at once.
class ClientIo {
 public:
  virtual ~ClientIo() = default;

  // The editor's text of the file at the absolute `path`.
  virtual std::optional<std::string> read_text_file(const std::filesystem::path& path) = 0;
  // True when the editor accepted `text` as the file's whole content.
  virtual bool write_text_file(const std::filesystem::path& path, std::string_view text) = 0;
  // Runs `words` (program first; never empty here) in an editor terminal.
  virtual std::optional<TerminalRun> terminal_run(const std::filesystem::path& cwd,
                                                  const std::vector<std::string>& words,
                                                  std::chrono::milliseconds timeout) = 0;
  // Asks the user `question`, offering `choices` when there are any.
  virtual std::optional<std::string> elicit(std::string_view question,
                                            const std::vector<std::string>& choices) = 0;
};

std::optional<std::string> client_read_text_file(ClientIo& client,
                                                 const std::filesystem::path& path);
bool client_write_text_file(ClientIo& client, const std::filesystem::path& path,
                            std::string_view text);
// Nothing for an empty word list, without asking the editor.
std::optional<TerminalRun> client_terminal_run(ClientIo& client, const std::filesystem::path& cwd,
                                               const std::vector<std::string>& words,
                                               std::chrono::milliseconds timeout);
std::optional<std::string> client_elicit(ClientIo& client, std::string_view question,
                                         const std::vector<std::string>& choices);

}  // namespace vireton::tools
