/*
 * Wraps the ClientIo calls in catch-all handlers, where the kind of call decides what an exception
 * becomes. A read or question gives nullopt, while a write or command gives failed and not
 * unavailable, which would invite the caller to repeat an action that may already have happened.
 */
#include "vireton/tools/client_io.h"

#include <exception>

#include <fmt/core.h>

#include "vireton/base/error.h"

namespace vireton::tools {
namespace {

// The editor link broke after the action may have reached the editor.
std::string failure_text(std::exception_ptr failure) {
  // Rethrowing lets the handlers choose the text by type; Error comes first so that its
  // alternate() text is used.
  try {
    std::rethrow_exception(std::move(failure));
  } catch (const Error& e) {
    return fmt::format("the editor link failed: {}", e.alternate());
  } catch (const std::exception& e) {
    return fmt::format("the editor link failed: {}", e.what());
  } catch (...) {
    return "the editor link failed";
  }
}

}  // namespace

std::optional<std::string> client_read_text_file(ClientIo& client,
                                                 const std::filesystem::path& path) {
  try {
    return client.read_text_file(path);
  } catch (...) {
    return std::nullopt;
  }
}

ClientWrite client_write_text_file(ClientIo& client, const std::filesystem::path& path,
                                  std::string_view text) {
  try {
    return client.write_text_file(path, text);
  } catch (...) {
    // Call this inside the handler: outside it current_exception() is null, and rethrowing null is
    // undefined.
    return ClientWrite::failed(failure_text(std::current_exception()));
  }
}

ClientRun client_terminal_run(ClientIo& client, const std::filesystem::path& cwd,
                              const std::vector<std::string>& words,
                              std::chrono::milliseconds timeout) {
  // Nothing was started, so this is unavailable and not failed.
  if (words.empty()) return ClientRun::unavailable();
  try {
    return client.terminal_run(cwd, words, timeout);
  } catch (...) {
    return ClientRun::failed(failure_text(std::current_exception()));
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
