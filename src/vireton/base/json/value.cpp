/*
 * Builds values of each kind with the position they are given, and answers two queries that must
 * look at the kind first: a number as a double and a member by name.
 */
#include "vireton/base/json/value.h"

namespace vireton::json {

Value Value::make_null(Position at) { return Value(Data(std::monostate{}), at); }
Value Value::make_bool(bool b, Position at) { return Value(Data(b), at); }
Value Value::make_unsigned(std::uint64_t u, Position at) { return Value(Data(u), at); }
Value Value::make_negative(std::int64_t n, Position at) { return Value(Data(n), at); }
Value Value::make_float(double d, Position at) { return Value(Data(d), at); }
Value Value::make_string(std::string s, Position at) {
  return Value(Data(std::in_place_type<std::string>, std::move(s)), at);
}
Value Value::make_array(Array elements, Position at) {
  return Value(Data(std::in_place_type<Array>, std::move(elements)), at);
}
Value Value::make_object(Object members, Position at) {
  return Value(Data(std::in_place_type<Object>, std::move(members)), at);
}

double Value::number_as_double() const {
  switch (kind()) {
    case Kind::unsigned_integer:
      return static_cast<double>(as_unsigned());
    case Kind::negative_integer:
      return static_cast<double>(as_negative());
    default:
      // A value that is no number also lands here and throws std::bad_variant_access, so
      // is_number() must hold beforehand.
      return as_float();
  }
}

const Value* Value::find(std::string_view name) const {
  if (!is_object()) return nullptr;
  const Object& members = as_object();
  // Searching from the back meets the last of repeated names first: in {"a":1,"a":-2}, find("a")
  // points at -2.
  for (auto m = members.rbegin(); m != members.rend(); ++m) {
    if (m->name == name) return &m->value;
  }
  return nullptr;
}

}  // namespace vireton::json
