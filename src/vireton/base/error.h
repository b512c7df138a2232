#pragma once
// The one error type of the program: a message with a chain of context
// messages, optionally carrying a typed payload that callers can find
// beneath the context (an engine failure, a JSON-RPC error object).

#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>

namespace vireton {

// Base of the typed errors. Its display text is the error's own message.
class ErrorPayload {
 public:
  virtual ~ErrorPayload() = default;
  virtual std::string display() const = 0;
};

class Error : public std::exception {
 public:
  explicit Error(std::string message);
  // A typed error; its message is the payload's display text.
  explicit Error(std::shared_ptr<const ErrorPayload> payload);

  template <typename... Args>
  static Error format(fmt::format_string<Args...> f, Args&&... args) {
    return Error(fmt::format(f, std::forward<Args>(args)...));
  }

  // Wraps this error in a new outer message; the old messages become causes.
  Error context(std::string outer) const&;
  Error context(std::string outer) &&;

  // Outermost message first.
  const std::vector<std::string>& chain() const { return chain_; }
  const std::string& message() const { return chain_.front(); }
  const char* what() const noexcept override { return chain_.front().c_str(); }

  // "msg: cause: cause" — the alternate form used when an error is shown
  // to the engine or inside a report.
  std::string alternate() const;
  // "msg", then "\n\nCaused by:" and the causes, one indented line each
  // (numbered from 0 when there are several): what main prints.
  std::string report() const;

  // The typed payload beneath the context, when it is a T.
  template <typename T>
  const T* find() const {
    return dynamic_cast<const T*>(payload_.get());
  }

 private:
  std::vector<std::string> chain_;
  std::shared_ptr<const ErrorPayload> payload_;
};

// An error carrying a new T payload, with no context of its own:
//   throw typed_error<SendError>("request cancelled");
//   catch (const Error& e) { if (e.find<SendError>() != nullptr) … }
template <typename T, typename... Args>
Error typed_error(Args&&... args) {
  return Error(std::make_shared<const T>(std::forward<Args>(args)...));
}

// Turns any exception in flight into an Error (unknown ones keep what()).
Error current_error();

// Runs f; an error thrown from it is rethrown with `outer` as context.
template <typename F>
auto with_context(std::string outer, F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (...) {
    throw current_error().context(std::move(outer));
  }
}

}  // namespace vireton
