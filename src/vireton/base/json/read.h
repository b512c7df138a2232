#pragma once
// Strict readers from a parsed json::Value, with the serde-style failure
// texts of error.h. A reader returns the value or throws json::ReadError
// (bare reason, position kept); read_text() parses and reads, adding
// " at line {} column {}".
//
//   struct Usage { std::uint64_t input_tokens = 0, output_tokens = 0; };
//   constexpr json::Field kUsageFields[] = {{"input_tokens"}, {"output_tokens"}};
//   constexpr json::RecordShape kUsage{.expectation = "struct Usage",
//                                      .fields = kUsageFields,
//                                      .surplus = json::Surplus::fewer_in_array};
//   Usage read_usage(const json::Value& v) {
//     Usage u;
//     json::read_record(v, kUsage, [&](std::size_t field, const json::Value& x) {
//       (field == 0 ? u.input_tokens : u.output_tokens) = json::read_u64(x);
//     });
//     return u;
//   }
//   Usage a = read_usage(value);                      // "missing field `output_tokens`"
//   Usage b = json::read_text(line, read_usage);      // "... at line 1 column 1"
//
// Records: members in any order; undeclared members skipped; a declared
// member met twice fails "duplicate field" before its value is read; values
// are read in document order (the first fault in the document wins); then
// the first missing required member in declaration order fails "missing
// field". The array form holds the values in declaration order.
//
// Where a failure points (its position, shown by read_text): a wrong type
// or value at that value; a repeated member at its second name; a missing
// member or a short array at the enclosing object or array; surplus
// elements at the first surplus one; an unknown variant at the tag's value
// (or, externally tagged, at the member name).

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/detail.h"
#include "vireton/base/json/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/value.h"

namespace vireton::json {

// ---- Primitives ("invalid type: {found}, expected {text}") ----

std::string read_string(const Value& v);             // "a string"
const std::string& string_ref(const Value& v);       // same, without a copy
bool read_bool(const Value& v);                      // "a boolean"
// Unsigned integers: a negative integer or one above the width is an
// invalid value; a float (even a whole one such as 65536.0) an invalid type.
std::uint8_t read_u8(const Value& v);                // "u8"
std::uint16_t read_u16(const Value& v);              // "u16"
std::uint32_t read_u32(const Value& v);              // "u32"
std::uint64_t read_u64(const Value& v);              // "u64"
std::size_t read_usize(const Value& v);              // "usize"
std::int64_t read_i64(const Value& v);               // "i64"
// Any JSON number.
float read_f32(const Value& v);                      // "f32"
double read_f64(const Value& v);                     // "f64"

// ---- Containers ----

// Fails "invalid type: {}, expected a sequence" unless v is an array.
const Array& sequence_ref(const Value& v);
// Fails "invalid type: {}, expected a map" unless v is an object.
const Object& map_ref(const Value& v);

// Each element read by `element`, in order; the first failure fails all.
template <typename F>
auto read_list(const Value& v, F&& element) {
  using T = std::decay_t<std::invoke_result_t<F&, const Value&>>;
  const Array& elements = sequence_ref(v);
  std::vector<T> out;
  out.reserve(elements.size());
  for (const Value& e : elements) out.push_back(element(e));
  return out;
}
std::vector<std::string> read_string_list(const Value& v);
// An ordered set: ascending byte order, a repeated string kept once.
std::set<std::string> read_string_set(const Value& v);

// An ordered map keyed by member names (ascending byte order); every value
// is read in document order and a repeated key keeps the later value.
template <typename F>
auto read_map(const Value& v, F&& value) {
  using T = std::decay_t<std::invoke_result_t<F&, const Value&>>;
  std::map<std::string, T> out;
  for (const Member& m : map_ref(v)) out.insert_or_assign(m.name, value(m.value));
  return out;
}
std::map<std::string, std::string> read_string_map(const Value& v);

// null reads as absent; anything else through `value`.
template <typename F>
auto read_optional(const Value& v, F&& value) {
  using T = std::decay_t<std::invoke_result_t<F&, const Value&>>;
  if (v.is_null()) return std::optional<T>();
  return std::optional<T>(value(v));
}

// The generic JSON value: objects keep one member per name, the later
// occurrence winning, sorted by bytes as nlohmann's objects are.
nlohmann::json to_generic(const Value& v);
// The reverse (no positions), for generic values read by record readers.
Value from_generic(const nlohmann::json& j);

// ---- Records ----

enum class Presence : std::uint8_t {
  required,            // must be present; in the array form must have its element
  optional,            // absent or null reads as absent; the array form needs its element
  defaulted,           // absent takes the default (null is read, and refused by most readers)
  optional_defaulted,  // absent or null reads as absent, also off the array form's end
};

struct Field {
  std::string_view name;
  Presence presence = Presence::required;
};

// What an array form with surplus elements fails with: "invalid length
// {total}, expected {}" filled with "N elements in sequence" (the mission
// records, the serve commands, and every variant record reached through a
// tagged enum) or "fewer elements in array" (the engine records).
enum class Surplus : std::uint8_t { in_sequence, fewer_in_array };

struct RecordShape {
  std::string_view expectation;  // "struct Message", "struct variant Content::Text"
  std::span<const Field> fields;
  bool array_form = true;  // false: an array is "invalid type: sequence, ..."
  Surplus surplus = Surplus::in_sequence;
};

// Called once per member value to read, with the field's index in the
// shape. Members not called for keep whatever the caller put there first:
// initialise defaults before reading. Optional members given null are not
// called for (they stay absent).
using FieldReader = detail::FunctionRef<void(std::size_t field, const Value& value)>;
// Called for each member whose name the shape does not declare.
using OtherMember = detail::FunctionRef<void(const Member& member)>;

void read_record(const Value& v, const RecordShape& shape, FieldReader read_field);
void read_record(const Value& v, const RecordShape& shape, FieldReader read_field,
                 OtherMember other);

// ---- Internally tagged enums ----

struct TaggedShape {
  std::string_view tag;          // "kind", "cmd", "event"
  std::string_view expectation;  // "internally tagged enum Content"
  std::span<const std::string_view> variants;
  // Also accept a non-negative integer tag as the variant's index.
  bool integer_index = false;
};

// What follows the tag: the other members in document order (object
// form) or the elements after the tag (array form). It refers into the
// Value it came from, which must outlive it.
class TaggedRest {
 public:
  bool is_array() const { return is_array_; }
  std::span<const Member* const> members() const { return members_; }
  std::span<const Value> elements() const { return elements_; }
  Position position() const { return position_; }

 private:
  friend struct TaggedAccess;
  bool is_array_ = false;
  std::vector<const Member*> members_;
  std::span<const Value> elements_;
  Position position_;
};

struct Tagged {
  std::size_t variant = 0;  // index into TaggedShape::variants
  TaggedRest rest;
};

// From an object: one scan; the tag may stand anywhere and its value is
// read when met (a string naming a variant, or an index when allowed); a
// second tag fails "duplicate field `tag`", none "missing field `tag`".
// From an array: the first element is the tag (an empty array fails
// "missing field `tag`"). Any other type fails "invalid type: {},
// expected {shape.expectation}". A tag that is not a string fails with
// the expectation "variant identifier"; an unknown name "unknown variant".
Tagged read_tagged(const Value& v, const TaggedShape& shape);
// The same over members already gathered (a journal line's members that
// are not envelope members); `where` is the enclosing object's position.
Tagged read_tagged(std::span<const Member* const> members, Position where,
                   const TaggedShape& shape);

// Reads the chosen variant's record from what followed the tag. Surplus
// elements fail with "N elements in sequence" whatever shape.surplus says.
void read_record(const TaggedRest& rest, const RecordShape& shape, FieldReader read_field);

// ---- Externally tagged enums ----

struct ExternalTag {
  std::size_t variant = 0;
  const Value* payload = nullptr;  // null for the bare-string form
  Position position;               // of the name
};

// From a string (the variant's name) or an object with exactly one member
// (name -> variant, value -> payload). An object with no member or several
// fails "invalid value: map, expected map with a single key"; another type
// "invalid type: {}, expected string or map"; an unknown name "unknown
// variant".
ExternalTag read_external_tag(const Value& v, std::span<const std::string_view> variants);
// A unit variant: no payload, or a null one (or `{}` when allowed);
// otherwise "invalid type: {}, expected unit".
void expect_unit(const ExternalTag& tag, bool allow_empty_object = false);
// A newtype variant's payload; the bare-string form fails "invalid type:
// unit variant, expected newtype variant".
const Value& newtype_payload(const ExternalTag& tag);
// An enumeration whose variants carry nothing: the variant's index.
std::size_t read_unit_enum(const Value& v, std::span<const std::string_view> variants,
                           bool allow_empty_object = false);

// ---- From text ----

// Parses `text` and reads it with `reader` (any callable taking a const
// Value&); every failure's text ends with " at line {} column {}".
template <typename F>
auto read_text(std::string_view text, F&& reader, const ParseOptions& options = {}) {
  const Value v = parse(text, options);
  try {
    return reader(v);
  } catch (const Error& e) {
    const ReadError* failure = own_read_error(e);
    if (failure == nullptr) throw;
    throw positioned(*failure);
  }
}

}  // namespace vireton::json
