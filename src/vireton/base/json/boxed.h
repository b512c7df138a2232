#pragma once
// A generic JSON value held behind a pointer, so that a record holding one
// by value needs only the generic type's declaration: the headers of such
// records stay light, and only the files that read or build the value
// include the whole library.
//
//   struct ToolUse { std::string id; json::Boxed input; };
//   ToolUse call{"t1", {{"path", "a.txt"}}};
//   if (call.input->contains("path")) use(call.input->at("path"));
//
// A value: copies are deep, moves only hand over the pointer. A braced list
// builds what the generic value builds from it, so a box stands wherever a
// value stood: {{"path", "a.txt"}} is the object, not a two-item array.
// An empty box (default-constructed or moved from) reads as null. Reads
// never change a box, even through a non-const reference; writing goes
// through edit(), which first puts a null in an empty box.

#include <initializer_list>
#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/fwd.h"

// The element of the generic value's braced lists, which the library
// declares only in its full header.
NLOHMANN_JSON_NAMESPACE_BEGIN
namespace detail {
template <typename BasicJsonType>
class json_ref;
}  // namespace detail
NLOHMANN_JSON_NAMESPACE_END

namespace vireton::json {

class Boxed {
 public:
  Boxed() noexcept;
  Boxed(const nlohmann::json& value);  // NOLINT: stands where the value stood
  Boxed(nlohmann::json&& value);       // NOLINT
  Boxed(std::initializer_list<nlohmann::detail::json_ref<nlohmann::json>> init);
  Boxed(const Boxed& other);
  Boxed(Boxed&& other) noexcept;
  Boxed& operator=(const Boxed& other);
  Boxed& operator=(Boxed&& other) noexcept;
  ~Boxed();

  const nlohmann::json& operator*() const noexcept;
  const nlohmann::json* operator->() const noexcept;
  nlohmann::json& edit();

  // By value, as the generic values compare (an empty box equals null).
  friend bool operator==(const Boxed& a, const Boxed& b);

 private:
  std::unique_ptr<nlohmann::json> value_;
};

// The kit's reader and writer (bind.h): the same forms as the generic
// value it holds.
Boxed read_boxed(const Value& v);
void write_boxed(Writer& w, const Boxed& x);

}  // namespace vireton::json
