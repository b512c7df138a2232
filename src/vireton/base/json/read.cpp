/*
 * Turns parsed Values into primitives, containers, records and enums, failing when the kind, range
 * or shape is wrong. read_record() matches object members by name, or array elements by index,
 * against a RecordShape and calls back with the field's index and value. For a tagged enum,
 * read_tagged() first picks the variant and hands back the remaining members or elements, which
 * read_record() can then read as a record. read_external_tag() yields a variant and payload for
 * expect_unit() or newtype_payload() to check. Both kinds of result point into the Value, which
 * must outlive them.
 */
#include "vireton/base/json/read.h"

#include <limits>

#include <nlohmann/json.hpp>

namespace vireton::json {

// ---- Primitives ----

const std::string& string_ref(const Value& v) {
  // Returns a reference, so v must outlive the result; read_string() gives a copy.
  if (!v.is_string()) fail_type(v, "a string");
  return v.as_string();
}

std::string read_string(const Value& v) { return string_ref(v); }

bool read_bool(const Value& v) {
  if (!v.is_bool()) fail_type(v, "a boolean");
  return v.as_bool();
}

namespace {

// Tells two failures apart: an integer out of range, such as 300 or -1 for u8, is a bad value,
// while another kind, 1.0 included, is a bad type. The check against max is what lets the callers
// narrow the result without loss.
std::uint64_t read_unsigned(const Value& v, std::string_view expected, std::uint64_t max) {
  switch (v.kind()) {
    case Kind::unsigned_integer:
      if (v.as_unsigned() > max) fail_value(v, expected);
      return v.as_unsigned();
    case Kind::negative_integer:
      fail_value(v, expected);
    default:
      fail_type(v, expected);
  }
}

}  // namespace

std::uint8_t read_u8(const Value& v) {
  return static_cast<std::uint8_t>(read_unsigned(v, "u8", std::numeric_limits<std::uint8_t>::max()));
}

std::uint16_t read_u16(const Value& v) {
  return static_cast<std::uint16_t>(
      read_unsigned(v, "u16", std::numeric_limits<std::uint16_t>::max()));
}

std::uint32_t read_u32(const Value& v) {
  return static_cast<std::uint32_t>(
      read_unsigned(v, "u32", std::numeric_limits<std::uint32_t>::max()));
}

std::uint64_t read_u64(const Value& v) {
  return read_unsigned(v, "u64", std::numeric_limits<std::uint64_t>::max());
}

std::size_t read_usize(const Value& v) {
  return static_cast<std::size_t>(
      read_unsigned(v, "usize", std::numeric_limits<std::size_t>::max()));
}

std::int64_t read_i64(const Value& v) {
  switch (v.kind()) {
    case Kind::unsigned_integer:
      // Checked before the cast: 9223372036854775808 fits the unsigned kind but not int64.
      if (v.as_unsigned() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
        fail_value(v, "i64");
      }
      return static_cast<std::int64_t>(v.as_unsigned());
    case Kind::negative_integer:
      return v.as_negative();
    default:
      fail_type(v, "i64");
  }
}

float read_f32(const Value& v) {
  if (!v.is_number()) fail_type(v, "f32");
  return static_cast<float>(v.number_as_double());
}

double read_f64(const Value& v) {
  if (!v.is_number()) fail_type(v, "f64");
  return v.number_as_double();
}

// ---- Containers ----

const Array& sequence_ref(const Value& v) {
  if (!v.is_array()) fail_type(v, kSequence);
  return v.as_array();
}

const Object& map_ref(const Value& v) {
  if (!v.is_object()) fail_type(v, kMap);
  return v.as_object();
}

std::vector<std::string> read_string_list(const Value& v) { return read_list(v, read_string); }

// Repeated strings collapse into one without a failure.
std::set<std::string> read_string_set(const Value& v) {
  std::set<std::string> out;
  for (const Value& e : sequence_ref(v)) out.insert(read_string(e));
  return out;
}

std::map<std::string, std::string> read_string_map(const Value& v) {
  return read_map(v, read_string);
}

// A repeated name keeps its last value, as insert_or_assign() overwrites: {"a":1,"a":2} becomes
// {"a":2}. The library's object sorts by name, so text order is lost, and positions are dropped.
nlohmann::json to_generic(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return nullptr;
    case Kind::boolean:
      return v.as_bool();
    case Kind::unsigned_integer:
      return v.as_unsigned();
    case Kind::negative_integer:
      return v.as_negative();
    case Kind::floating:
      return v.as_float();
    case Kind::string:
      return v.as_string();
    case Kind::array: {
      nlohmann::json out = nlohmann::json::array();
      auto& elements = out.get_ref<nlohmann::json::array_t&>();
      elements.reserve(v.as_array().size());
      for (const Value& e : v.as_array()) elements.push_back(to_generic(e));
      return out;
    }
    case Kind::object: {
      nlohmann::json out = nlohmann::json::object();
      auto& members = out.get_ref<nlohmann::json::object_t&>();
      for (const Member& m : v.as_object()) members.insert_or_assign(m.name, to_generic(m.value));
      return out;
    }
  }
  return nullptr;
}

Value from_generic(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean:
      return Value::make_bool(j.get<bool>());
    case T::number_unsigned:
      return Value::make_unsigned(j.get<std::uint64_t>());
    case T::number_integer: {
      const auto n = j.get<std::int64_t>();
      // A signed but non-negative number must become unsigned, because read_unsigned() refuses the
      // negative kind outright: a signed 5 would fail to read as u8.
      return n < 0 ? Value::make_negative(n) : Value::make_unsigned(static_cast<std::uint64_t>(n));
    }
    case T::number_float:
      return Value::make_float(j.get<double>());
    case T::string:
      return Value::make_string(j.get_ref<const std::string&>());
    case T::array: {
      Array out;
      out.reserve(j.size());
      for (const auto& e : j) out.push_back(from_generic(e));
      return Value::make_array(std::move(out));
    }
    case T::object: {
      Object out;
      out.reserve(j.size());
      for (const auto& [name, value] : j.items()) out.push_back(Member{name, from_generic(value), {}});
      return Value::make_object(std::move(out));
    }
    // JSON has no byte strings, so binary data becomes an array of numbers from 0 to 255.
    case T::binary: {
      Array out;
      for (std::uint8_t b : j.get_binary()) out.push_back(Value::make_unsigned(b));
      return Value::make_array(std::move(out));
    }
    default:
      return Value::make_null();
  }
}

// ---- Records ----

namespace {

// The no-match result of both find_field() and find_variant().
constexpr std::size_t kNotField = static_cast<std::size_t>(-1);

std::size_t find_field(const RecordShape& shape, std::string_view name) {
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (shape.fields[i].name == name) return i;
  }
  return kNotField;
}

// For these fields a null leaves the target as it was, without a call to read_field; for the
// others null is passed on to the field's reader.
bool null_is_absent(Presence p) {
  return p == Presence::optional || p == Presence::optional_defaulted;
}

// Matters to the array form. A plain optional field may be missing from an object, but in an array
// its place must be filled, if just with null.
bool may_be_left_off(Presence p) {
  return p == Presence::defaulted || p == Presence::optional_defaulted;
}

// Which fields have been met; no allocation for records of up to 64.
class Seen {
 public:
  explicit Seen(std::size_t n) {
    // more_ stays empty for up to 64 fields, and test() and set() choose bits_ by that emptiness.
    // i must be below n, as a shift by 64 or more is undefined.
    if (n > 64) more_.assign(n, false);
  }
  bool test(std::size_t i) const { return more_.empty() ? (bits_ >> i) & 1U : more_[i]; }
  void set(std::size_t i) {
    if (more_.empty()) {
      bits_ |= std::uint64_t{1} << i;
    } else {
      more_[i] = true;
    }
  }

 private:
  std::uint64_t bits_ = 0;
  std::vector<bool> more_;
};

// The two overloads let the templates below walk either an Object's members or a list of pointers
// to members.
const Member& member_of(const Member& m) { return m; }
const Member& member_of(const Member* m) { return *m; }

// Fields are read in the order of the members, not of the shape. Unlisted names go to other, or
// are ignored when it is null. The first missing required field, in shape order, is reported at
// the record's own position once the members are read.
template <typename Members>
void read_members(const Members& members, const RecordShape& shape, Position where,
                  FieldReader read_field, const OtherMember* other) {
  Seen seen(shape.fields.size());
  for (const auto& item : members) {
    const Member& m = member_of(item);
    const std::size_t i = find_field(shape, m.name);
    if (i == kNotField) {
      if (other != nullptr) (*other)(m);
      continue;
    }
    if (seen.test(i)) fail(m.name_position, duplicate_field(m.name));
    // Marked before the null check, so {"a":null,"a":1} is a duplicate even when a is optional.
    seen.set(i);
    if (m.value.is_null() && null_is_absent(shape.fields[i].presence)) continue;
    read_field(i, m.value);
  }
  for (std::size_t i = 0; i < shape.fields.size(); ++i) {
    if (!seen.test(i) && shape.fields[i].presence == Presence::required) {
      fail(where, missing_field(shape.fields[i].name));
    }
  }
}

// Reads the elements that are there before judging the length, so a bad element is reported ahead
// of a missing or surplus one.
void read_elements(std::span<const Value> elements, const RecordShape& shape, Position where,
                   Surplus surplus, FieldReader read_field) {
  const std::size_t n = shape.fields.size();
  for (std::size_t i = 0; i < n; ++i) {
    if (i >= elements.size()) {
      // Off the end: defaulted members take their defaults; the first
      // other one is missing.
      for (std::size_t j = i; j < n; ++j) {
        // With fields required, defaulted, required and one element, j goes from 1 to 2 and the
        // failure gives length 2, the index of the field that cannot be left off.
        if (!may_be_left_off(shape.fields[j].presence)) {
          fail(where, invalid_length(j, count_form(shape.expectation, n)));
        }
      }
      return;
    }
    const Value& e = elements[i];
    if (e.is_null() && null_is_absent(shape.fields[i].presence)) continue;
    read_field(i, e);
  }
  // Passes the first surplus element but the full count: with two fields, "[1,2,3]" fails on the 3
  // with length 3.
  if (elements.size() > n) {
    fail(elements[n], invalid_length(elements.size(), surplus == Surplus::in_sequence
                                                          ? elements_in_sequence(n)
                                                          : std::string(kFewerElementsInArray)));
  }
}

void read_record_impl(const Value& v, const RecordShape& shape, FieldReader read_field,
                      const OtherMember* other) {
  if (v.is_object()) {
    read_members(v.as_object(), shape, v.position(), read_field, other);
  } else if (v.is_array() && shape.array_form) {
    // Without array_form an array fails as a wrong type, just as a string or number does.
    read_elements(v.as_array(), shape, v.position(), shape.surplus, read_field);
  } else {
    fail_type(v, shape.expectation);
  }
}

std::size_t find_variant(std::span<const std::string_view> variants, std::string_view name) {
  for (std::size_t i = 0; i < variants.size(); ++i) {
    if (variants[i] == name) return i;
  }
  return kNotField;
}

// Returns an index into shape.variants. With integer_index, three variants accept 0 to 2 and fail
// 3 as a bad value, while a negative or fractional number is a bad type.
std::size_t tag_variant(const Value& tag, const TaggedShape& shape) {
  if (tag.is_string()) {
    const std::size_t i = find_variant(shape.variants, tag.as_string());
    if (i == kNotField) fail(tag, unknown_variant(tag.as_string(), shape.variants));
    return i;
  }
  if (shape.integer_index && tag.kind() == Kind::unsigned_integer) {
    if (tag.as_unsigned() >= shape.variants.size()) {
      fail_value(tag, variant_index_text(shape.variants.size()));
    }
    return static_cast<std::size_t>(tag.as_unsigned());
  }
  fail_type(tag, kVariantIdentifier);
}

}  // namespace

void read_record(const Value& v, const RecordShape& shape, FieldReader read_field) {
  read_record_impl(v, shape, read_field, nullptr);
}

void read_record(const Value& v, const RecordShape& shape, FieldReader read_field,
                 OtherMember other) {
  read_record_impl(v, shape, read_field, &other);
}

// The tag is already taken off. An array is read here without asking the shape's array_form, and
// in_sequence is used in place of its surplus; unlisted members are ignored.
void read_record(const TaggedRest& rest, const RecordShape& shape, FieldReader read_field) {
  if (rest.is_array()) {
    read_elements(rest.elements(), shape, rest.position(), Surplus::in_sequence, read_field);
  } else {
    read_members(rest.members(), shape, rest.position(), read_field, nullptr);
  }
}

// ---- Internally tagged enums ----

struct TaggedAccess {
  // The tag may stand anywhere among the members; the others are kept in order as pointers, not
  // copies. An unknown variant fails at once, ahead of a second tag further on.
  template <typename Members>
  static Tagged scan(const Members& members, std::size_t count, Position where,
                     const TaggedShape& shape) {
    Tagged out;
    out.rest.position_ = where;
    out.rest.members_.reserve(count);
    bool found = false;
    for (const auto& item : members) {
      const Member& m = member_of(item);
      if (m.name == shape.tag) {
        if (found) fail(m.name_position, duplicate_field(shape.tag));
        out.variant = tag_variant(m.value, shape);
        found = true;
      } else {
        out.rest.members_.push_back(&m);
      }
    }
    if (!found) fail(where, missing_field(shape.tag));
    return out;
  }

  // The first element is the tag and the rest become a view of the same array: ["a",1,2] leaves 1
  // and 2.
  static Tagged from_array(const Value& v, const TaggedShape& shape) {
    const Array& elements = v.as_array();
    if (elements.empty()) fail(v, missing_field(shape.tag));
    Tagged out;
    out.variant = tag_variant(elements.front(), shape);
    out.rest.is_array_ = true;
    out.rest.elements_ = std::span<const Value>(elements).subspan(1);
    out.rest.position_ = v.position();
    return out;
  }
};

Tagged read_tagged(const Value& v, const TaggedShape& shape) {
  if (v.is_object()) {
    return TaggedAccess::scan(v.as_object(), v.as_object().size(), v.position(), shape);
  }
  if (v.is_array()) return TaggedAccess::from_array(v, shape);
  fail_type(v, shape.expectation);
}

// Takes members already collected as pointers, such as those left over from an earlier tag, so
// another tag can be read from the same object.
Tagged read_tagged(std::span<const Member* const> members, Position where,
                   const TaggedShape& shape) {
  return TaggedAccess::scan(members, members.size(), where, shape);
}

// ---- Externally tagged enums ----

ExternalTag read_external_tag(const Value& v, std::span<const std::string_view> variants) {
  // A bare string leaves payload null; an object must have exactly one member, whose name is the
  // variant and whose value is the payload. Both {} and {"a":1,"b":2} fail before any name is
  // looked up.
  if (v.is_string()) {
    const std::size_t i = find_variant(variants, v.as_string());
    if (i == kNotField) fail(v, unknown_variant(v.as_string(), variants));
    return {i, nullptr, v.position()};
  }
  if (v.is_object()) {
    const Object& members = v.as_object();
    if (members.size() != 1) fail(v, invalid_value("map", kSingleKeyMap));
    const Member& m = members.front();
    const std::size_t i = find_variant(variants, m.name);
    if (i == kNotField) fail(m.name_position, unknown_variant(m.name, variants));
    return {i, &m.value, m.name_position};
  }
  fail_type(v, kStringOrMap);
}

// Accepts "a" and {"a":null} alike, and {"a":{}} when allow_empty_object is set.
void expect_unit(const ExternalTag& tag, bool allow_empty_object) {
  const Value* p = tag.payload;
  if (p == nullptr || p->is_null()) return;
  if (allow_empty_object && p->is_object() && p->as_object().empty()) return;
  fail_type(*p, "unit");
}

// A bare string fails here for want of a payload. A null payload is returned like any other, for
// its reader to judge.
const Value& newtype_payload(const ExternalTag& tag) {
  if (tag.payload == nullptr) fail(tag.position, invalid_type("unit variant", "newtype variant"));
  return *tag.payload;
}

// The name is looked up before the payload is checked, so an unknown variant is reported first
// when both are wrong.
std::size_t read_unit_enum(const Value& v, std::span<const std::string_view> variants,
                           bool allow_empty_object) {
  const ExternalTag tag = read_external_tag(v, variants);
  expect_unit(tag, allow_empty_object);
  return tag.variant;
}

}  // namespace vireton::json
