#include "vireton/base/json/boxed.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace vireton::json {
namespace {

const nlohmann::json& null_value() {
  static const nlohmann::json null;
  return null;
}

}  // namespace

Boxed::Boxed() noexcept = default;
Boxed::Boxed(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Boxed::Boxed(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Boxed::Boxed(const Boxed& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
Boxed::Boxed(Boxed&& other) noexcept = default;
Boxed& Boxed::operator=(const Boxed& other) {
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}
Boxed& Boxed::operator=(Boxed&& other) noexcept = default;
Boxed::~Boxed() = default;

const nlohmann::json& Boxed::operator*() const { return value_ ? *value_ : null_value(); }
nlohmann::json& Boxed::operator*() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}
const nlohmann::json* Boxed::operator->() const { return &**this; }
nlohmann::json* Boxed::operator->() { return &**this; }

bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

Boxed read_boxed(const Value& v) { return Boxed(to_generic(v)); }
void write_boxed(Writer& w, const Boxed& x) { w.generic(*x); }

}  // namespace vireton::json
