/*
 * Keeps one generic JSON value on the heap and lets an empty pointer stand for null. Construction
 * and copying allocate a fresh value, while both read operators, comparison and writing go through
 * one dereference path that falls back to a shared null. Access allocates only in edit(), which
 * needs real storage to hand out.
 */
#include "vireton/base/json/boxed.h"

#include <type_traits>
#include <utility>

#include <nlohmann/json.hpp>

#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"

namespace vireton::json {
namespace {

// The header spells out this list type from a forward declaration, so a library change to it stops
// the build here.
static_assert(std::is_same_v<std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>>,
                             nlohmann::json::initializer_list_t>,
              "the header's braced list must be the generic value's own");

// One immutable null, built on first use, serves all empty boxes; references to it outlive the box
// that returned them.
const nlohmann::json& null_value() {
  static const nlohmann::json null;
  return null;
}

}  // namespace

Boxed::Boxed() noexcept = default;
Boxed::Boxed(const nlohmann::json& value) : value_(std::make_unique<nlohmann::json>(value)) {}
Boxed::Boxed(nlohmann::json&& value)
    : value_(std::make_unique<nlohmann::json>(std::move(value))) {}
Boxed::Boxed(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init)
    : value_(std::make_unique<nlohmann::json>(init)) {}
Boxed::Boxed(const Boxed& other)
    : value_(other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr) {}
Boxed::Boxed(Boxed&& other) noexcept = default;
Boxed& Boxed::operator=(const Boxed& other) {
  // Skips a needless deep copy on self-assignment. Otherwise the new copy is complete before the
  // old value is released, so a throwing copy leaves this box unchanged.
  if (this != &other) {
    value_ = other.value_ ? std::make_unique<nlohmann::json>(*other.value_) : nullptr;
  }
  return *this;
}
Boxed& Boxed::operator=(Boxed&& other) noexcept = default;
Boxed::~Boxed() = default;

const nlohmann::json& Boxed::operator*() const noexcept {
  return value_ ? *value_ : null_value();
}
// Goes through operator*, so the pointer is non-null even for an empty box.
const nlohmann::json* Boxed::operator->() const noexcept { return &**this; }
nlohmann::json& Boxed::edit() {
  if (!value_) value_ = std::make_unique<nlohmann::json>();
  return *value_;
}

bool operator==(const Boxed& a, const Boxed& b) { return *a == *b; }

Boxed read_boxed(const Value& v) { return Boxed(to_generic(v)); }
void write_boxed(Writer& w, const Boxed& x) { w.generic(*x); }

}  // namespace vireton::json
