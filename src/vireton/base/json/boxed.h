#pragma once
// A generic JSON value held behind a pointer, so that a record holding one
// by value needs only the generic type's declaration: the headers of such
// records stay light, and only the files that read or build the value
// include the whole library.
//
//   struct ToolUse { std::string id; json::Boxed input; };
//   ToolUse call{"t1", nlohmann::json{{"path", "a.txt"}}};
//   if (call.input->contains("path")) use((*call.input)["path"]);
//
// A value: copies are deep, moves only hand over the pointer. An empty box
// (default-constructed or moved from) reads as null, and writing through it
// first puts a null in place.

#include <memory>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/fwd.h"

namespace vireton::json {

class Boxed {
 public:
  Boxed() noexcept;
  Boxed(const nlohmann::json& value);  // NOLINT: stands where the value stood
  Boxed(nlohmann::json&& value);       // NOLINT
  Boxed(const Boxed& other);
  Boxed(Boxed&& other) noexcept;
  Boxed& operator=(const Boxed& other);
  Boxed& operator=(Boxed&& other) noexcept;
  ~Boxed();

  const nlohmann::json& operator*() const;
  nlohmann::json& operator*();
  const nlohmann::json* operator->() const;
  nlohmann::json* operator->();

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
