/*
 * Keeps an error as a list of messages, outermost first, beside an optional shared payload, and
 * renders the list on one line or as a block of causes. Both constructors push one message, which
 * lets the renderers take front() unchecked.
 */
#include "vireton/base/error.h"

#include <new>
#include <string_view>
#include <system_error>

namespace vireton {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::shared_ptr<const ErrorPayload> payload)
    : payload_(std::move(payload)) {
  chain_.push_back(payload_ ? payload_->display() : std::string());
}

// The copy shares the payload, so find() still works on the wrapped error.
Error Error::context(std::string outer) const& {
  Error copy = *this;
  return std::move(copy).context(std::move(outer));
}

Error Error::context(std::string outer) && {
  chain_.insert(chain_.begin(), std::move(outer));
  return std::move(*this);
}

std::string Error::alternate() const {
  std::string out = chain_.front();
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += ": ";
    out += chain_[i];
  }
  return out;
}

std::string Error::report() const {
  std::string out = chain_.front();
  if (chain_.size() == 1) return out;
  out += "\n\nCaused by:";
  // Two messages give one plain indented cause; three give causes numbered 0 and 1.
  const bool numbered = chain_.size() > 2;
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += numbered ? fmt::format("\n{:>5}: ", i - 1) : std::string("\n    ");
    // A cause of several lines keeps every line under its first one.
    const std::string_view cause = chain_[i];
    size_t start = 0;
    for (size_t nl; (nl = cause.find('\n', start)) != std::string_view::npos; start = nl + 1) {
      out.append(cause, start, nl + 1 - start);
      out += numbered ? "       " : "    ";
    }
    out.append(cause, start);
  }
  return out;
}

// Call it only while an exception is being handled, since it rethrows to sort by type. Error comes
// before its base std::exception, or its chain and payload would be lost.
Error current_error() {
  try {
    throw;
  } catch (const Error& e) {
    return e;
  } catch (const std::bad_alloc&) {
    return Error("out of memory");
  } catch (const std::exception& e) {
    return Error(e.what());
  } catch (...) {
    return Error("unknown error");
  }
}

}  // namespace vireton
