#pragma once
// Exact JSON writers: compact (no whitespace) and pretty (two spaces per
// level), byte for byte the same for the same calls; they never throw.
//
//   std::string out;
//   json::Writer w(out);                                 // compact
//   w.begin_object();
//   w.key("kind").string("tool_result");
//   w.key("content").string("line 1\nline 2");
//   w.key("is_error").boolean(false);
//   w.end_object();
//   // {"kind":"tool_result","content":"line 1\nline 2","is_error":false}
//
//   json::Writer p(out, json::Style::pretty, 1);         // nested one level
//   p.begin_object().key("a").begin_array().end_array().end_object();
//   // {\n    "a": []\n  }      (members one unit deeper than depth 1)
//
// Pretty layout: a line feed and two spaces per open level before each
// member and element, ": " after a name, "," between, `[]` and `{}` for
// empty containers, the closing bracket of a non-empty one on its own line
// at its opening line's indentation, no trailing line feed. A writer made
// at depth d writes as if d containers were already open around it.
//
// Strings: `"` and `\` escaped, \b \f \n \r \t, other bytes below 0x20 as
// \u00xx (lower-case hex); the solidus, DEL and non-ASCII stay raw.
// Ill-formed UTF-8 is written lossily, each maximal ill-formed subpart as
// U+FFFD. Floats: the shortest text that reads back to the same value, in
// the layout of the ryu formatter ("1.0", "0.001234", "1e16", "1.5e300",
// "1e-7"); non-finite values as null.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/value.h"

namespace vireton::json {

// Appends `text` as a quoted JSON string.
void append_quoted(std::string& out, std::string_view text);
// How many bytes append_quoted would append.
std::size_t quoted_size(std::string_view text);
std::string quote(std::string_view text);

// Number texts. f64: fixed notation while 1e-5 <= |d| < 1e16, else
// exponent form; f32: while 1e-6 <= |f| < 1e13. Whole numbers in fixed
// notation end in ".0"; "-0.0" keeps its sign.
void append_f64(std::string& out, double d);
void append_f32(std::string& out, float f);
std::string format_f64(double d);  // "null" when not finite
std::string format_f32(float f);

enum class Style : std::uint8_t { compact, pretty };

class Writer {
 public:
  explicit Writer(std::string& out, Style style = Style::compact, std::size_t depth = 0);

  Writer& begin_object();
  Writer& end_object();
  Writer& begin_array();
  Writer& end_array();
  // A member's name; the next call writes its value.
  Writer& key(std::string_view name);

  Writer& string(std::string_view text);
  Writer& boolean(bool b);
  Writer& null();
  Writer& u64(std::uint64_t n);
  Writer& i64(std::int64_t n);
  Writer& f64(double d);
  Writer& f32(float f);
  // A generic JSON value: objects in their (byte-sorted) order.
  Writer& generic(const nlohmann::json& j);
  // A parsed value as held: members in document order, repeats kept.
  Writer& value(const Value& v);

  // The current depth: the writer's starting depth plus open containers.
  std::size_t depth() const { return base_depth_ + open_.size(); }
  std::string& out() { return out_; }

 private:
  void before_value();
  void separate();
  void indent(std::size_t levels);
  void close(char bracket);

  std::string& out_;
  Style style_;
  std::size_t base_depth_;
  std::vector<bool> open_;  // per open container: holds a value yet
  bool after_key_ = false;
};

// A generic JSON value as one text.
std::string compact_text(const nlohmann::json& j);

// How big compact_text(j) is, and how many JSON values it holds (every
// scalar, array and object, nested ones included).
struct TextSize {
  std::size_t bytes = 0;
  std::size_t values = 0;
};
// Measured without building the whole text. Counting stops once `bytes`
// passes `stop_after`; both counts are then partial, `bytes` above it.
TextSize compact_text_size(const nlohmann::json& j, std::size_t stop_after = SIZE_MAX);
std::string pretty_text(const nlohmann::json& j, std::size_t depth = 0);

}  // namespace vireton::json
