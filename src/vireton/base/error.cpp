#include "vireton/base/error.h"

#include <new>
#include <system_error>

namespace vireton {

Error::Error(std::string message) { chain_.push_back(std::move(message)); }

Error::Error(std::shared_ptr<const ErrorPayload> payload)
    : payload_(std::move(payload)) {
  chain_.push_back(payload_ ? payload_->display() : std::string());
}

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
  if (chain_.size() == 2) {
    out += "\n    ";
    out += chain_[1];
    return out;
  }
  for (size_t i = 1; i < chain_.size(); ++i) {
    out += fmt::format("\n    {}: {}", i - 1, chain_[i]);
  }
  return out;
}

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
