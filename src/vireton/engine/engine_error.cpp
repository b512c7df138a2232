/*
 * Builds the three kinds of engine failure and renders each as a readable sentence or as a quoted
 * diagnostic line. The status factory shortens the body before storing it, so both renderings show
 * the cut text. into_error then puts the value behind a shared pointer inside a vireton::Error for
 * throwing.
 */
#include "vireton/engine/engine_error.h"

#include <memory>

#include "vireton/base/utf8.h"

namespace vireton::engine {
namespace {

// A text as the diagnostic form shows it: quoted, with quotes, backslashes
// and control characters escaped so that one error stays one line.
std::string debug_quote(const std::string& text) {
  std::string out = "\"";
  for (char c : text) {
    // Where char is signed, a UTF-8 byte such as 0xC3 would be negative and pass the test below
    // 0x20; as unsigned it is copied unchanged.
    auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\0': out += "\\0"; break;
      default:
        if (byte < 0x20 || byte == 0x7f) {
          out += fmt::format("\\u{{{:x}}}", byte);
        } else {
          out += c;
        }
    }
  }
  out += '"';
  return out;
}

// Merges one lambda per alternative into a single visitor, so std::visit fails to compile if an
// alternative has no matching lambda.
template <class... Ts>
struct Overloaded : Ts... {
  using Ts::operator()...;
};
template <class... Ts>
Overloaded(Ts...) -> Overloaded<Ts...>;

}  // namespace

std::string shortened_body(std::string body) {
  if (body.size() <= kKeptBodyBytes) return body;
  const std::size_t kept = utf8::cut(body, kKeptBodyBytes).size();
  // Counted from the length really kept, which may be below the limit when the cut falls earlier.
  // A 1000-byte body cut to 798 bytes reports 202. The note is added on top, so the result can
  // exceed kKeptBodyBytes.
  const std::size_t left_out = body.size() - kept;
  body.resize(kept);
  body += fmt::format("... ({} more bytes left out)", left_out);
  // resize leaves the capacity of the full body in place; this asks for that memory back, as the
  // error may be held for long.
  body.shrink_to_fit();
  return body;
}

EngineError EngineError::status(std::string provider, std::uint16_t status,
                                std::string body) {
  return EngineError(Status{std::move(provider), status, shortened_body(std::move(body))});
}

EngineError EngineError::transport(std::string provider, std::string detail) {
  return EngineError(Transport{std::move(provider), std::move(detail)});
}

EngineError EngineError::budget(std::string kind, std::string detail) {
  return EngineError(Budget{std::move(kind), std::move(detail)});
}

std::string EngineError::display() const {
  return std::visit(
      Overloaded{
          [](const Status& s) {
            return fmt::format("{} returned {}: {}", s.provider, s.status,
                               s.body);
          },
          [](const Transport& t) {
            return fmt::format("{}: {}", t.provider, t.detail);
          },
          [](const Budget& b) {
            return fmt::format("local {} budget exhausted: {}", b.kind,
                               b.detail);
          },
      },
      value_);
}

std::string EngineError::debug() const {
  return std::visit(
      Overloaded{
          [](const Status& s) {
            return fmt::format("Status {{ provider: {}, status: {}, body: {} }}",
                               debug_quote(s.provider), s.status,
                               debug_quote(s.body));
          },
          [](const Transport& t) {
            return fmt::format("Transport {{ provider: {}, detail: {} }}",
                               debug_quote(t.provider), debug_quote(t.detail));
          },
          [](const Budget& b) {
            return fmt::format("Budget {{ kind: {}, detail: {} }}",
                               debug_quote(b.kind), debug_quote(b.detail));
          },
      },
      value_);
}

Error EngineError::into_error() const& {
  return Error(std::make_shared<const EngineError>(*this));
}

// Chosen for temporaries, such as a factory's result, and moves the texts instead of copying them.
Error EngineError::into_error() && {
  return Error(std::make_shared<const EngineError>(std::move(*this)));
}

}  // namespace vireton::engine
