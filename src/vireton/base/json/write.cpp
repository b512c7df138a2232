/*
 * Appends JSON text to a caller's string, piece by piece through Writer or from a whole tree, and
 * measures compact text without building all of it. Writer keeps one flag per open container, from
 * which it decides on commas and line breaks before a key or value. Strings and names go through
 * append_quoted, floats through append_float. The size count repeats the writer's rules for
 * structure and strings, so a change to either side must be made in both.
 */
#include "vireton/base/json/write.h"

#include <array>
#include <cassert>
#include <charconv>
#include <cmath>
#include <cstring>

#include <nlohmann/json.hpp>

#include "vireton/base/json/detail.h"
#include "vireton/base/json/scan.h"

namespace vireton::json {
namespace {

// 0: copy as is; 1: needs an escape; 2: starts a multi-byte sequence.
constexpr std::array<std::uint8_t, 256> kByteClass = [] {
  // Must agree with skip_plain: the bytes it stops at are those of class 1 or 2. Byte 0x7F is
  // plain in both.
  std::array<std::uint8_t, 256> t{};
  for (int c = 0; c < 0x20; ++c) t[static_cast<std::size_t>(c)] = 1;
  t['"'] = 1;
  t['\\'] = 1;
  for (int c = 0x80; c < 0x100; ++c) t[static_cast<std::size_t>(c)] = 2;
  return t;
}();

void append_escape(std::string& out, unsigned char c) {
  switch (c) {
    case '"': out += "\\\""; break;
    case '\\': out += "\\\\"; break;
    case '\b': out += "\\b"; break;
    case '\f': out += "\\f"; break;
    case '\n': out += "\\n"; break;
    case '\r': out += "\\r"; break;
    case '\t': out += "\\t"; break;
    default: {
      static constexpr char kHex[] = "0123456789abcdef";
      const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
      out.append(esc, sizeof esc);
    }
  }
}

// Appends the ryu layout of `digits` (the shortest significant digits,
// no leading or trailing zeros) times 10^(point - digits.size()).
void append_layout(std::string& out, bool negative, std::string_view digits, int point,
                   int max_fixed, int min_fixed) {
  const int length = static_cast<int>(digits.size());
  // With the digits read as a whole number, k is the power of ten still to apply, while point
  // counts the digits before the decimal point. "1234" with point 2 gives k = -2, hence 12.34.
  const int k = point - length;
  if (negative) out += '-';
  if (k >= 0 && point <= max_fixed) {
    // 1234e7 -> 12340000000.0
    out += digits;
    out.append(static_cast<std::size_t>(k), '0');
    out += ".0";
  } else if (point > 0 && point <= max_fixed) {
    // 1234e-2 -> 12.34
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  } else if (point > min_fixed && point <= 0) {
    // 1234e-6 -> 0.001234
    out += "0.";
    // The zeros between the decimal point and the first digit: "1234" with point -2 gives two of
    // them, 0.001234.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else {
    // 1e30, 1234e30 -> 1.234e33
    out += digits.front();
    if (length > 1) {
      out += '.';
      out += digits.substr(1);
    }
    out += 'e';
    char buf[8];
    // One digit stands before the decimal point, so the exponent is point - 1: "1234" with point
    // 34 ends in e33. to_chars writes a minus sign but no plus.
    const auto res = std::to_chars(buf, buf + sizeof buf, point - 1);
    out.append(buf, res.ptr);
  }
}

// F stays float for f32, so the digits are the shortest for that width: 0.1f gives 0.1, where
// widening it first would give 0.10000000149011612.
template <typename F>
void append_float(std::string& out, F value, int max_fixed, int min_fixed) {
  // JSON has no form for NaN or the infinities.
  if (!std::isfinite(value)) {
    out += "null";
    return;
  }
  // Taken from the sign bit because -0.0 compares equal to zero and would lose its sign in a
  // comparison.
  const bool negative = std::signbit(value);
  if (value == 0) {
    out += negative ? "-0.0" : "0.0";
    return;
  }
  // Shortest round-trip digits in scientific form: "d.ddde±x".
  char buf[48];
  // The sign is passed on separately, so only the magnitude is formatted and no minus gets among
  // the digits.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(value), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  char digits[24];
  std::size_t n = 0;
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits[n++] = c;
  }
  while (n > 1 && digits[n - 1] == '0') --n;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars does not accept a leading plus; left in, it would leave exponent at 0.
  if (exp_text.front() == '+') exp_text.remove_prefix(1);
  int exponent = 0;
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Scientific form has one digit before the point, hence the + 1: 12.34 is 1.234e+01, so exponent
  // 1 becomes point 2.
  append_layout(out, negative, std::string_view(digits, n), exponent + 1, max_fixed, min_fixed);
}

}  // namespace

// Copies unchanged stretches in runs and breaks a run only for an escape or for malformed UTF-8,
// which becomes U+FFFD. text must not refer into out, whose buffer may move as it grows.
void append_quoted(std::string& out, std::string_view text) {
  const std::size_t n = text.size();
  std::size_t i = detail::skip_plain(text, 0);
  if (i == n) {
    // Names and most texts need no escape: copied in one piece.
    const std::size_t at = out.size();
    out.resize(at + n + 2);
    char* p = out.data() + at;
    p[0] = '"';
    // An empty view may hold a null pointer, which memcpy must not be given.
    if (n != 0) std::memcpy(p + 1, text.data(), n);
    p[n + 1] = '"';
    return;
  }
  out.reserve(out.size() + n + 2);
  out += '"';
  std::size_t run = 0;  // start of the bytes not yet copied
  while (i < n) {
    i = detail::skip_plain(text, i);
    if (i == n) break;
    const auto c = static_cast<unsigned char>(text[i]);
    const std::uint8_t cls = kByteClass[c];
    if (cls == 2) {
      // A well-formed two-byte sequence (the Latin letters) without a call.
      if (c >= 0xC2 && c <= 0xDF && i + 1 < n &&
          (static_cast<unsigned char>(text[i + 1]) & 0xC0) == 0x80) {
        // Only i moves on; run stays behind, so the sequence is copied later with the plain bytes
        // around it. Lead bytes 0xC0 and 0xC1 are left out of the test because they could only
        // start overlong forms.
        i += 2;
        continue;
      }
      std::size_t bad = 0;
      const std::size_t len = detail::utf8_sequence(text, i, bad);
      if (len != 0) {
        i += len;
        continue;
      }
      // The good bytes before the fault go out first, then the replacement, and run jumps past the
      // bad bytes. The loop needs bad to be at least 1 here to move on.
      out.append(text.data() + run, i - run);
      out += "\xEF\xBF\xBD";
      i += bad;
      run = i;
      continue;
    }
    out.append(text.data() + run, i - run);
    append_escape(out, c);
    ++i;
    run = i;
  }
  // Whatever followed the last escape or replacement is still uncopied at this point.
  out.append(text.data() + run, n - run);
  out += '"';
}

// Gives the length append_quoted would add, so both must treat each byte alike. It starts from the
// raw bytes plus two quotes and corrects for what changes.
std::size_t quoted_size(std::string_view text) {
  const std::size_t n = text.size();
  std::size_t size = n + 2;
  for (std::size_t i = detail::skip_plain(text, 0); i < n; i = detail::skip_plain(text, i)) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (kByteClass[c] == 2) {
      std::size_t bad = 0;
      const std::size_t len = detail::utf8_sequence(text, i, bad);
      if (len != 0) {
        i += len;
      } else {
        // The bad bytes give way to the three of U+FFFD.
        size = size - bad + 3;
        i += bad;
      }
      continue;
    }
    switch (c) {
      case '"': case '\\': case '\b': case '\f': case '\n': case '\r': case '\t':
        size += 1;
        break;
      default:
        size += 5;  // \u00xx
    }
    ++i;
  }
  return size;
}

std::string quote(std::string_view text) {
  std::string out;
  append_quoted(out, text);
  return out;
}

// Fixed notation holds from 0.00001 up to below 1e16: 1e15 is written as 1000000000000000.0, but
// 1e16 as 1e16 and 0.000001 as 1e-6.
void append_f64(std::string& out, double d) { append_float(out, d, 16, -5); }
// The float limits differ: 0.000001 stays fixed and 1e-7 does not, while 1e13 already takes an
// exponent.
void append_f32(std::string& out, float f) { append_float(out, f, 13, -6); }

std::string format_f64(double d) {
  std::string out;
  append_f64(out, d);
  return out;
}

std::string format_f32(float f) {
  std::string out;
  append_f32(out, f);
  return out;
}

// ---- Writer ----

Writer::Writer(std::string& out, Style style, std::size_t depth)
    : out_(out), style_(style), base_depth_(depth) {}

void Writer::indent(std::size_t levels) {
  out_ += '\n';
  out_.append(levels * 2, ' ');
}

// The flag in open_.back() tells whether the container already has an entry, so the first one gets
// no comma. Outside any container nothing is written.
void Writer::separate() {
  if (open_.empty()) return;
  if (open_.back()) out_ += ',';
  open_.back() = true;
  if (style_ == Style::pretty) indent(depth());
}

void Writer::before_value() {
  // key() has already placed the comma and line break for this member; separating again would put
  // a comma after the colon.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  separate();
}

void Writer::close(char bracket) {
  assert(!open_.empty() && !after_key_);
  const bool had_values = open_.back();
  open_.pop_back();
  // The container is popped first so that the bracket lines up with its parent's entries. An empty
  // one stays on one line, as {} or [].
  if (style_ == Style::pretty && had_values) indent(depth());
  out_ += bracket;
}

Writer& Writer::begin_object() {
  before_value();
  out_ += '{';
  // Pushed only after before_value(), which must mark the entry in the parent and not in the new
  // container.
  open_.push_back(false);
  return *this;
}

Writer& Writer::end_object() {
  close('}');
  return *this;
}

Writer& Writer::begin_array() {
  before_value();
  out_ += '[';
  open_.push_back(false);
  return *this;
}

Writer& Writer::end_array() {
  close(']');
  return *this;
}

Writer& Writer::key(std::string_view name) {
  separate();
  append_quoted(out_, name);
  out_ += style_ == Style::pretty ? ": " : ":";
  // Makes the next value skip its separator, so exactly one value must follow each key.
  after_key_ = true;
  return *this;
}

Writer& Writer::string(std::string_view text) {
  before_value();
  append_quoted(out_, text);
  return *this;
}

Writer& Writer::boolean(bool b) {
  before_value();
  out_ += b ? "true" : "false";
  return *this;
}

Writer& Writer::null() {
  before_value();
  out_ += "null";
  return *this;
}

Writer& Writer::u64(std::uint64_t n) {
  before_value();
  // The longest 64-bit integer takes 20 characters, sign included, so to_chars cannot run out of
  // room.
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::i64(std::int64_t n) {
  before_value();
  char buf[24];
  const auto res = std::to_chars(buf, buf + sizeof buf, n);
  out_.append(buf, res.ptr);
  return *this;
}

Writer& Writer::f64(double d) {
  before_value();
  append_f64(out_, d);
  return *this;
}

Writer& Writer::f32(float f) {
  before_value();
  append_f32(out_, f);
  return *this;
}

// Recurses once per nesting level, so very deep trees cost stack. Object members come out in the
// tree's own order.
Writer& Writer::generic(const nlohmann::json& j) {
  using T = nlohmann::json::value_t;
  switch (j.type()) {
    case T::boolean:
      return boolean(j.get<bool>());
    case T::number_integer:
      return i64(j.get<std::int64_t>());
    case T::number_unsigned:
      return u64(j.get<std::uint64_t>());
    case T::number_float:
      return f64(j.get<double>());
    case T::string:
      return string(j.get_ref<const std::string&>());
    case T::array:
      begin_array();
      for (const auto& e : j) generic(e);
      return end_array();
    case T::object:
      begin_object();
      for (const auto& [name, value] : j.items()) {
        key(name);
        generic(value);
      }
      return end_object();
    case T::binary:
      // Never produced by the system; written as its bytes.
      begin_array();
      for (std::uint8_t b : j.get_binary()) u64(b);
      return end_array();
    default:
      // Null ends here, and so does nlohmann's discarded type.
      return null();
  }
}

Writer& Writer::value(const Value& v) {
  switch (v.kind()) {
    case Kind::null:
      return null();
    case Kind::boolean:
      return boolean(v.as_bool());
    case Kind::unsigned_integer:
      return u64(v.as_unsigned());
    case Kind::negative_integer:
      return i64(v.as_negative());
    case Kind::floating:
      return f64(v.as_float());
    case Kind::string:
      return string(v.as_string());
    case Kind::array:
      begin_array();
      for (const Value& e : v.as_array()) value(e);
      return end_array();
    case Kind::object:
      begin_object();
      // Members keep document order and repeated names, so {"a":1,"a":-2} is written with both.
      for (const Member& m : v.as_object()) {
        key(m.name);
        value(m.value);
      }
      return end_object();
  }
  return *this;
}

std::string compact_text(const nlohmann::json& j) {
  std::string out;
  Writer(out).generic(j);
  return out;
}

namespace {

// Structure and strings are counted here; every other scalar is written,
// one at a time, into `scratch`, so its count is the writer's own.
void add_text_size(const nlohmann::json& j, std::size_t stop_after, std::string& scratch,
                   TextSize& size) {
  if (size.bytes > stop_after) return;
  // Containers count as values too, but member names do not.
  ++size.values;
  using T = nlohmann::json::value_t;
  if (j.type() == T::array || j.type() == T::object) {
    // The brackets and the commas between elements.
    size.bytes += 2 + (j.empty() ? 0 : j.size() - 1);
    if (j.type() == T::array) {
      for (const nlohmann::json& element : j) {
        add_text_size(element, stop_after, scratch, size);
        // Passing the limit ends the walk at every level, leaving a partial count that is still
        // above stop_after.
        if (size.bytes > stop_after) return;
      }
    } else {
      for (const auto& [name, member] : j.items()) {
        size.bytes += quoted_size(name) + 1;  // the name and its colon
        add_text_size(member, stop_after, scratch, size);
        if (size.bytes > stop_after) return;
      }
    }
    return;
  }
  if (j.type() == T::string) {
    const std::string& text = j.get_ref<const std::string&>();
    // Escapes only lengthen a text: when its bytes alone pass the limit,
    // they need no closer look.
    size.bytes += size.bytes + text.size() + 2 > stop_after ? text.size() + 2 : quoted_size(text);
    return;
  }
  scratch.clear();
  // A fresh Writer has no open container and so adds no comma; those were counted with the
  // brackets. Binary also comes this way, counting as one value however many bytes it holds.
  Writer(scratch).generic(j);
  size.bytes += scratch.size();
}

}  // namespace

// The byte count is exact when it does not exceed stop_after; above that it only shows that the
// limit was passed. [1,2,3] takes 2 for brackets, 2 for commas and 3 for digits, 7 in all.
TextSize compact_text_size(const nlohmann::json& j, std::size_t stop_after) {
  TextSize size;
  std::string scratch;
  add_text_size(j, stop_after, scratch, size);
  return size;
}

// The first line gets no indentation even for a nonzero depth, as no container is open yet, so the
// text can follow a key already written.
std::string pretty_text(const nlohmann::json& j, std::size_t depth) {
  std::string out;
  Writer(out, Style::pretty, depth).generic(j);
  return out;
}

}  // namespace vireton::json
