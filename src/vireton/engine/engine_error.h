#pragma once
// The typed failure of an engine call that callers must tell apart: a
// service that answered with an error status, a service that could not be
// reached, and a local quota that refused the call. It travels inside a
// vireton::Error; find it with `err.find<EngineError>()`.

#include <cstdint>
#include <string>
#include <variant>

#include "vireton/base/error.h"

namespace vireton::engine {

// How much of a reply body an error message keeps: enough to read the
// service's own explanation, never the whole of a huge reply.
inline constexpr std::size_t kKeptBodyBytes = 4096;

// `body` itself when it fits in kKeptBodyBytes; otherwise its start, cut at
// a character boundary, followed by "... (N more bytes left out)".
std::string shortened_body(std::string body);

class EngineError : public ErrorPayload {
 public:
  struct Status {
    std::string provider;  // the service's label
    std::uint16_t status = 0;
    std::string body;
    bool operator==(const Status&) const = default;
  };
  struct Transport {
    std::string provider;
    std::string detail;
    bool operator==(const Transport&) const = default;
  };
  struct Budget {
    std::string kind;  // "request", "token" or "concurrency"
    std::string detail;
    bool operator==(const Budget&) const = default;
  };
  using Value = std::variant<Status, Transport, Budget>;

  explicit EngineError(Value value) : value_(std::move(value)) {}

  // The body is kept only up to kKeptBodyBytes (see shortened_body).
  static EngineError status(std::string provider, std::uint16_t status,
                            std::string body);
  static EngineError transport(std::string provider, std::string detail);
  static EngineError budget(std::string kind, std::string detail);

  const Value& value() const { return value_; }
  const Status* as_status() const { return std::get_if<Status>(&value_); }
  const Transport* as_transport() const {
    return std::get_if<Transport>(&value_);
  }
  const Budget* as_budget() const { return std::get_if<Budget>(&value_); }

  // "{} returned {}: {}", "{}: {}" or "local {} budget exhausted: {}".
  std::string display() const override;
  // The variant's name, then each member with its value, for diagnostics:
  // `Status { provider: "x", status: 429, body: "slow down" }`.
  std::string debug() const;

  // The general error carrying this one, with no context of its own.
  Error into_error() const&;
  Error into_error() &&;

  bool operator==(const EngineError& other) const {
    return value_ == other.value_;
  }

 private:
  Value value_;
};

// A request an engine refused to send as built (tools the backend does
// not take, a body over its advertised size): every attempt would build
// the same, so the retrying wrapper does not repeat it.
class RequestRefused : public ErrorPayload {
 public:
  explicit RequestRefused(std::string message) : message_(std::move(message)) {}
  std::string display() const override { return message_; }

 private:
  std::string message_;
};

// The engine error beneath an error's context, or null.
inline const EngineError* find_engine_error(const Error& err) {
  return err.find<EngineError>();
}

}  // namespace vireton::engine
