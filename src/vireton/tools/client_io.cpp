#include "vireton/tools/client_io.h"

namespace vireton::tools {

std::optional<std::string> client_read_text_file(ClientIo& client,
                                                 const std::filesystem::path& path) {
  try {
    return client.read_text_file(path);
  } catch (...) {
    return std::nullopt;
  }
}

bool client_write_text_file(ClientIo& client, const std::filesystem::path& path,
                            std::string_view text) {
  try {
    return client.write_text_file(path, text);
  } catch (...) {
    return false;
  }
}

std::optional<TerminalRun> client_terminal_run(ClientIo& client, const std::filesystem::path& cwd,
                                               const std::vector<std::string>& words,
                                               std::chrono::milliseconds timeout) {
  if (words.empty()) return std::nullopt;
  try {
    return client.terminal_run(cwd, words, timeout);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> client_elicit(ClientIo& client, std::string_view question,
                                         const std::vector<std::string>& choices) {
  try {
    return client.elicit(question, choices);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace vireton::tools
