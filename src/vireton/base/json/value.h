#pragma once
// A parsed JSON value that keeps what strict record readers need and a
// generic JSON tree loses: every object member in document order, repeated
// names included; three kinds of number; where each value stood.
//
//   json::Value v = json::parse(R"({"a":1,"a":-2,"b":1.5})");
//   for (const json::Member& m : v.as_object())        // a, a, b
//     if (m.value.kind() == json::Kind::negative_integer)
//       fmt::print("{} at {}:{}\n", m.name, m.value.line(), m.value.column());
//
// Positions are 1-based: the line, and the byte column of the value's first
// byte on that line. Values built in memory have line 0 (no position).

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace vireton::json {

enum class Kind : std::uint8_t {
  null,
  boolean,
  unsigned_integer,  // a non-negative integer literal that fits 64 bits
  negative_integer,  // a negative integer literal that fits 64 bits
  floating,          // every other number: fraction, exponent, out of range, -0
  string,
  array,
  object,
};

struct Position {
  std::uint32_t line = 0;    // 1-based; 0 = no position
  std::uint32_t column = 0;  // 1-based byte column
  bool known() const { return line != 0; }
  friend bool operator==(const Position&, const Position&) = default;
};

class Value;
struct Member;
using Array = std::vector<Value>;
using Object = std::vector<Member>;

class Value {
 public:
  Value() = default;  // null, no position

  static Value make_null(Position at = {});
  static Value make_bool(bool b, Position at = {});
  static Value make_unsigned(std::uint64_t u, Position at = {});
  // n must be negative; use make_unsigned for the others.
  static Value make_negative(std::int64_t n, Position at = {});
  static Value make_float(double d, Position at = {});
  static Value make_string(std::string s, Position at = {});
  static Value make_array(Array elements, Position at = {});
  static Value make_object(Object members, Position at = {});

  Kind kind() const { return static_cast<Kind>(data_.index()); }
  bool is_null() const { return kind() == Kind::null; }
  bool is_bool() const { return kind() == Kind::boolean; }
  bool is_string() const { return kind() == Kind::string; }
  bool is_array() const { return kind() == Kind::array; }
  bool is_object() const { return kind() == Kind::object; }
  bool is_integer() const {
    return kind() == Kind::unsigned_integer || kind() == Kind::negative_integer;
  }
  bool is_number() const { return is_integer() || kind() == Kind::floating; }

  Position position() const { return at_; }
  std::uint32_t line() const { return at_.line; }
  std::uint32_t column() const { return at_.column; }

  // Accessors; each requires the matching kind (std::bad_variant_access
  // otherwise).
  bool as_bool() const { return std::get<bool>(data_); }
  std::uint64_t as_unsigned() const { return std::get<std::uint64_t>(data_); }
  std::int64_t as_negative() const { return std::get<std::int64_t>(data_); }
  double as_float() const { return std::get<double>(data_); }
  const std::string& as_string() const { return std::get<std::string>(data_); }
  const Array& as_array() const { return std::get<Array>(data_); }
  const Object& as_object() const { return std::get<Object>(data_); }
  std::string& as_string() { return std::get<std::string>(data_); }
  Array& as_array() { return std::get<Array>(data_); }
  Object& as_object() { return std::get<Object>(data_); }

  // Any number as a double (integers converted, rounding to nearest).
  double number_as_double() const;

  // The member named `name` as a JSON map would keep it: the last one when
  // the name repeats, as a generic value and an ordered map read it. Null
  // when absent or when this is not an object. (Records refuse a repeated
  // member instead.)
  const Value* find(std::string_view name) const;

 private:
  // The alternative order is Kind's order.
  using Data = std::variant<std::monostate, bool, std::uint64_t, std::int64_t,
                            double, std::string, Array, Object>;
  // Defined after Member: the variant's members need it complete.
  Value(Data data, Position at);

  Data data_;
  Position at_;
};

struct Member {
  std::string name;
  Value value;
  Position name_position;  // where the member's name stood
};

inline Value::Value(Data data, Position at) : data_(std::move(data)), at_(at) {}

}  // namespace vireton::json
