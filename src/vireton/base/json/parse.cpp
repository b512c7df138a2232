/*
 * Turns JSON text into values, either as a whole tree or one token at a time, over one forward
 * index, i_. parse() has any() recurse through array() and object(), then calls finish() to refuse
 * leftovers. A caller pulling tokens asks peek() what comes next, opens a container with
 * begin_array() or begin_object(), then calls next_element() or next_member() until false,
 * consuming one value after each true. skip_ws() keeps the line counts, enter() and leave() the
 * depth, and failures are thrown with a position worked out from i_.
 */
#include "vireton/base/json/parse.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <iterator>
#include <limits>
#include <string>
#include <vector>

#include "vireton/base/json/cursor.h"
#include "vireton/base/json/detail.h"
#include "vireton/base/json/scan.h"
#include "vireton/base/json/error.h"

namespace vireton::json {
namespace {

// The EOF text names what was awaited when the text ran out: "[1" fails as a list, but "[1," as a
// value, since an element must follow the comma.
constexpr const char* kEofValue = "EOF while parsing a value";
constexpr const char* kEofList = "EOF while parsing a list";
constexpr const char* kEofObject = "EOF while parsing an object";
constexpr const char* kEofString = "EOF while parsing a string";
constexpr const char* kInvalidNumber = "invalid number";
constexpr const char* kInvalidEscape = "invalid escape";
constexpr const char* kLoneSurrogate = "lone leading surrogate in hex escape";
constexpr const char* kEndOfHexEscape = "unexpected end of hex escape";

// A line or column beyond 32 bits is reported as the largest number instead of wrapping to a small
// one.
std::uint32_t clamp32(std::size_t n) {
  return static_cast<std::uint32_t>(
      std::min<std::size_t>(n, std::numeric_limits<std::uint32_t>::max()));
}

bool is_digit(unsigned char c) { return c >= '0' && c <= '9'; }

// Whether a literal whose double conversion fell out of range is too large
// (rather than too small, which reads as zero).
bool literal_overflows(std::string_view lit) {
  // An out-of-range literal is either huge or tiny, so a rough power of ten decides: "1e400" gives
  // 1 + 400 = 401, too large, and "0.001e-400" gives -2 - 400 = -402, too small.
  std::size_t k = lit.front() == '-' ? 1 : 0;
  long before_point = 0;  // significant digits before the point
  long leading_fraction_zeros = 0;
  bool nonzero = false;
  bool in_fraction = false;
  for (; k < lit.size() && lit[k] != 'e' && lit[k] != 'E'; ++k) {
    const char c = lit[k];
    if (c == '.') {
      in_fraction = true;
      continue;
    }
    if (c != '0') nonzero = true;
    if (!in_fraction) {
      if (nonzero) ++before_point;
    } else if (!nonzero) {
      ++leading_fraction_zeros;
    }
  }
  if (!nonzero) return false;
  long exponent = 0;
  bool negative = false;
  if (k < lit.size()) {
    // number() has already required a digit after the exponent letter and its sign, so lit[k]
    // stays inside the literal.
    ++k;
    if (lit[k] == '+' || lit[k] == '-') negative = lit[k++] == '-';
    for (; k < lit.size(); ++k) {
      exponent = std::min<long>(exponent * 10 + (lit[k] - '0'), 1'000'000'000);
    }
  }
  if (negative) exponent = -exponent;
  const long magnitude =
      (before_point > 0 ? before_point : -leading_fraction_zeros) + exponent;
  return magnitude > 0;
}

// Appends cp as one to four bytes; U+00E9 takes the two-byte branch and gives C3 A9. Surrogates
// must not get here, as they would be encoded as three bytes; unicode_escape() sorts them out
// first.
void put_utf8(std::string& out, std::uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

// The depth counter starts one above the limit because enter() fails on reaching 0: with max_depth
// 128, the 128th level brings it to 1 and the 129th fails.
Cursor::Cursor(std::string_view text, const ParseOptions& options)
    : s_(text), remaining_depth_(options.max_depth + 1), value_budget_(options.value_budget) {}

// Position of byte index k the way errors report it: the column counts
// the bytes of the line before k.
Position Cursor::position_of(std::size_t k) const {
  // peek_error() passes i_ + 1, which is past the end once the text has run out; the clamp makes
  // such a failure point at the last byte.
  k = std::min(k, s_.size());
  const std::string_view before = s_.substr(0, k);
  const std::size_t nl = before.rfind('\n');
  const std::size_t start = nl == std::string_view::npos ? 0 : nl + 1;
  const auto lines =
      std::count(before.begin(), before.begin() + static_cast<std::ptrdiff_t>(start), '\n');
  return {clamp32(static_cast<std::size_t>(lines) + 1), clamp32(k - start)};
}

// A failure after consuming a byte: points at that byte.
void Cursor::error(const char* message) const { throw typed_error<ReadError>(message, position_of(i_), true); }

// A failure at the next, unconsumed byte.
void Cursor::peek_error(const char* message) const {
  throw typed_error<ReadError>(message, position_of(i_ + 1), true);
}

void Cursor::mismatch() const { throw typed_error<ReadError>("value of another kind", here(), true); }

// Uses the counts skip_ws() keeps. They stay right between tokens because a raw newline inside a
// string is refused as a control character.
Position Cursor::here() const { return {line_, clamp32(i_ - line_start_ + 1)}; }

Position Cursor::position() const { return here(); }

// Skips whitespace; whether a byte remains.
bool Cursor::skip_ws() {
  const std::size_t n = s_.size();
  // Compact text has no whitespace at all.
  if (i_ < n && at(i_) > ' ') return true;
  while (i_ < n) {
    const char c = s_[i_];
    if (c == ' ' || c == '\t' || c == '\r') {
      ++i_;
    } else if (c == '\n') {
      ++i_;
      ++line_;
      line_start_ = i_;
    } else {
      return true;
    }
  }
  return false;
}

// Must run before descending into a container, since this limit is also what bounds the recursion
// of any() and skip(). Each call is paired with leave() at the closing bracket.
void Cursor::enter() {
  if (--remaining_depth_ == 0) peek_error("recursion limit exceeded");
}

// Matches the letters after the first, which the caller has consumed. The wrong byte is consumed
// before failing, so "nul1" fails at column 4.
void Cursor::ident(std::string_view rest) {
  for (char expected : rest) {
    if (i_ == s_.size()) error(kEofValue);
    if (s_[i_++] != expected) error("expected ident");
  }
}

// Entered with i_ on the first digit, while start includes any minus sign so that to_double() sees
// it. significand is the exact integer until a fraction, exponent or overflow makes the literal a
// double.
Value Cursor::number(bool positive, std::size_t start, Position pos) {
  const std::size_t n = s_.size();
  if (i_ == n) error(kEofValue);
  const unsigned char first = at(i_++);
  std::uint64_t significand = 0;
  bool overflow = false;
  bool is_float = false;
  if (first == '0') {
    if (i_ < n && is_digit(at(i_))) peek_error(kInvalidNumber);
  } else if (first >= '1' && first <= '9') {
    significand = first - '0';
    constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
    while (i_ < n && is_digit(at(i_))) {
      const std::uint64_t digit = at(i_) - '0';
      // Tested before multiplying, as an unsigned wrap would go unnoticed. For
      // 18446744073709551616, significand has reached kMax / 10 and the last digit 6 is above 5,
      // so it overflows; further digits are consumed but not added.
      if (!overflow &&
          (significand > kMax / 10 || (significand == kMax / 10 && digit > kMax % 10))) {
        overflow = true;
      }
      if (!overflow) significand = significand * 10 + digit;
      ++i_;
    }
  } else {
    error(kInvalidNumber);
  }
  if (i_ < n && s_[i_] == '.') {
    ++i_;
    const std::size_t digits = i_;
    while (i_ < n && is_digit(at(i_))) ++i_;
    // A digit must follow the point: "1." at the end of the text fails as EOF, "1.x" as an invalid
    // number.
    if (i_ == digits) peek_error(i_ == n ? kEofValue : kInvalidNumber);
    is_float = true;
  }
  if (i_ < n && (s_[i_] == 'e' || s_[i_] == 'E')) {
    ++i_;
    if (i_ < n && (s_[i_] == '+' || s_[i_] == '-')) ++i_;
    if (i_ == n) error(kEofValue);
    if (!is_digit(at(i_++))) error(kInvalidNumber);
    while (i_ < n && is_digit(at(i_))) ++i_;
    is_float = true;
  }
  if (is_float || overflow) {
    return Value::make_float(to_double(s_.substr(start, i_ - start)), pos);
  }
  if (positive) return Value::make_unsigned(significand, pos);
  // "-0" and negatives beyond the 64-bit range are floating point.
  constexpr std::uint64_t kMinMagnitude = std::uint64_t{1} << 63;
  if (significand == 0) return Value::make_float(-0.0, pos);
  if (significand > kMinMagnitude) {
    return Value::make_float(-static_cast<double>(significand), pos);
  }
  // The magnitude of -9223372036854775808 does not fit a positive int64, so casting and then
  // negating it would overflow.
  const std::int64_t value = significand == kMinMagnitude
                                 ? std::numeric_limits<std::int64_t>::min()
                                 : -static_cast<std::int64_t>(significand);
  return Value::make_negative(value, pos);
}

// Results out of range split two ways: "1e400" throws, while "-1e-400" becomes -0.0 and keeps its
// sign. The literal is consumed by now, so an error points at its last digit.
double Cursor::to_double(std::string_view lit) const {
  double d = 0;
  const auto res = std::from_chars(lit.data(), lit.data() + lit.size(), d);
  if (res.ec == std::errc::result_out_of_range) {
    if (literal_overflows(lit)) error("number out of range");
    return lit.front() == '-' ? -0.0 : 0.0;
  }
  if (std::isinf(d)) error("number out of range");
  return d;
}

// Passes over string bytes up to a quote, a backslash or a control
// character, clearing `valid` at a malformed UTF-8 sequence; the end of the
// text there is an error.
void Cursor::scan_string_run(bool& valid) {
  const std::size_t n = s_.size();
  while (i_ < n) {
    i_ = detail::skip_plain(s_, i_);
    if (i_ == n) break;
    const unsigned char c = at(i_);
    if (c == '"' || c == '\\' || c < 0x20) break;
    // A well-formed two-byte sequence (the Latin letters) without a call.
    if (c >= 0xC2 && c <= 0xDF && i_ + 1 < n && (at(i_ + 1) & 0xC0) == 0x80) {
      i_ += 2;
      continue;
    }
    std::size_t bad = 0;
    const std::size_t len = detail::utf8_sequence(s_, i_, bad);
    if (len == 0) {
      // Noted rather than thrown, so a bad escape or a missing closing quote later in the string
      // is reported first. bad must be at least 1 for the loop to move on.
      valid = false;
      i_ += bad;
    } else {
      i_ += len;
    }
  }
  if (i_ == n) error(kEofString);
}

// Looks for a string without escapes, whose bytes can be used straight from the text. True leaves
// i_ after the closing quote, so the content ends at i_ - 1. False means a backslash was met: the
// caller must return to start and decode with read_string(), which checks the UTF-8 again.
bool Cursor::scan_plain_string(std::size_t& start) {
  start = i_;
  bool valid = true;
  scan_string_run(valid);
  const unsigned char c = at(i_);
  if (c == '"') {
    ++i_;
    if (!valid) error("invalid unicode code point");
    return true;
  }
  if (c == '\\') return false;
  ++i_;
  error("control character (\\u0000-\\u001F) found while parsing a string");
}

// After the opening quote; leaves i_ after the closing one.
void Cursor::read_string(std::string& out) {
  // Copies the runs between escapes and appends them to out, which is not cleared here; the
  // callers pass an empty string.
  std::size_t start = i_;
  bool valid = true;
  for (;;) {
    scan_string_run(valid);
    const unsigned char c = at(i_);
    if (c == '"') {
      out.append(s_.data() + start, i_ - start);
      ++i_;
      // Checked once the string is complete, as the reader we follow does.
      if (!valid) error("invalid unicode code point");
      return;
    }
    if (c == '\\') {
      out.append(s_.data() + start, i_ - start);
      ++i_;
      escape(out);
      start = i_;
      continue;
    }
    ++i_;
    error("control character (\\u0000-\\u001F) found while parsing a string");
  }
}

void Cursor::escape(std::string& out) {
  if (i_ == s_.size()) error(kEofString);
  switch (s_[i_++]) {
    case '"': out += '"'; break;
    case '\\': out += '\\'; break;
    case '/': out += '/'; break;
    case 'b': out += '\b'; break;
    case 'f': out += '\f'; break;
    case 'n': out += '\n'; break;
    case 'r': out += '\r'; break;
    case 't': out += '\t'; break;
    case 'u': unicode_escape(out); break;
    default: error(kInvalidEscape);
  }
}

std::uint32_t Cursor::hex4() {
  if (s_.size() - i_ < 4) {
    i_ = s_.size();
    error(kEofString);
  }
  std::uint32_t v = 0;
  bool ok = true;
  for (int k = 0; k < 4; ++k) {
    const char c = s_[i_ + static_cast<std::size_t>(k)];
    std::uint32_t d = 0;
    if (c >= '0' && c <= '9') {
      d = static_cast<std::uint32_t>(c - '0');
    } else if (c >= 'a' && c <= 'f') {
      d = static_cast<std::uint32_t>(c - 'a' + 10);
    } else if (c >= 'A' && c <= 'F') {
      d = static_cast<std::uint32_t>(c - 'A' + 10);
    } else {
      // Remembered until all four digits are consumed, which puts the error at the fourth one.
      ok = false;
    }
    v = v * 16 + d;
  }
  i_ += 4;
  if (!ok) error(kInvalidEscape);
  return v;
}

void Cursor::unicode_escape(std::string& out) {
  const std::uint32_t n1 = hex4();
  // A trailing surrogate first cannot be held as UTF-8.
  if (n1 >= 0xDC00 && n1 <= 0xDFFF) error(kLoneSurrogate);
  if (n1 < 0xD800 || n1 > 0xDBFF) {
    put_utf8(out, n1);
    return;
  }
  if (i_ == s_.size()) error(kEofString);
  if (s_[i_++] != '\\') error(kEndOfHexEscape);
  if (i_ == s_.size()) error(kEofString);
  if (s_[i_++] != 'u') error(kEndOfHexEscape);
  const std::uint32_t n2 = hex4();
  if (n2 < 0xDC00 || n2 > 0xDFFF) error(kLoneSurrogate);
  put_utf8(out, (((n1 - 0xD800) << 10) | (n2 - 0xDC00)) + 0x10000);
}

// ---- The tree ----

Value Cursor::any() {
  if (!skip_ws()) peek_error(kEofValue);
  const Position pos = here();
  if (value_budget_ != nullptr) {
    // Taken before the value is parsed, so a container pays ahead of its contents: with a budget
    // of 2, "[0,0]" spends one on the array and one on the first 0, then fails at the second.
    if (*value_budget_ == 0) {
      throw typed_error<ValueLimitExceeded>("value limit exceeded", position_of(i_ + 1), true);
    }
    --*value_budget_;
  }
  switch (s_[i_]) {
    case 'n':
      ++i_;
      ident("ull");
      return Value::make_null(pos);
    case 't':
      ++i_;
      ident("rue");
      return Value::make_bool(true, pos);
    case 'f':
      ++i_;
      ident("alse");
      return Value::make_bool(false, pos);
    case '-':
      ++i_;
      return number(false, i_ - 1, pos);
    case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return number(true, i_, pos);
    case '"': {
      ++i_;
      std::string text;
      read_string(text);
      return Value::make_string(std::move(text), pos);
    }
    case '[': {
      enter();
      Value v = array(pos);
      leave();
      return v;
    }
    case '{': {
      enter();
      Value v = object(pos);
      leave();
      return v;
    }
    default:
      peek_error("expected value");
  }
}

// Open arrays share the stack elements_, and base marks where this one begins. For "[1,[2,3]]" the
// inner array has base 1, pushes 2 and 3, moves them out and cuts the stack back to one element
// before the outer array pushes the result.
Value Cursor::array(Position pos) {
  ++i_;
  const std::size_t base = elements_.size();
  bool first = true;
  for (;;) {
    if (!skip_ws()) peek_error(kEofList);
    const char c = s_[i_];
    if (c == ']') {
      ++i_;
      break;
    }
    if (first) {
      first = false;
    } else if (c == ',') {
      ++i_;
      if (!skip_ws()) peek_error(kEofValue);
      if (s_[i_] == ']') peek_error("trailing comma");
    } else {
      peek_error("expected `,` or `]`");
    }
    // Held in a local first, because nested arrays push to and shrink elements_ while this element
    // is being parsed.
    Value element = any();
    elements_.push_back(std::move(element));
  }
  const auto from = elements_.begin() + static_cast<std::ptrdiff_t>(base);
  Array out(std::make_move_iterator(from), std::make_move_iterator(elements_.end()));
  elements_.erase(from, elements_.end());
  return Value::make_array(std::move(out), pos);
}

// Works like array(), with members_ as the shared stack. Names are not compared, so a repeated
// name stays in the Object twice, in text order.
Value Cursor::object(Position pos) {
  ++i_;
  const std::size_t base = members_.size();
  bool first = true;
  for (;;) {
    if (!skip_ws()) peek_error(kEofObject);
    const char c = s_[i_];
    if (c == '}') {
      ++i_;
      break;
    }
    if (first) {
      first = false;
      if (c != '"') peek_error("key must be a string");
    } else if (c == ',') {
      ++i_;
      if (!skip_ws()) peek_error(kEofValue);
      if (s_[i_] == '}') peek_error("trailing comma");
      if (s_[i_] != '"') peek_error("key must be a string");
    } else {
      peek_error("expected `,` or `}`");
    }
    Member m;
    m.name_position = here();
    ++i_;
    read_string(m.name);
    if (!skip_ws()) peek_error(kEofObject);
    if (s_[i_] != ':') peek_error("expected `:`");
    ++i_;
    m.value = any();
    members_.push_back(std::move(m));
  }
  const auto from = members_.begin() + static_cast<std::ptrdiff_t>(base);
  Object out(std::make_move_iterator(from), std::make_move_iterator(members_.end()));
  members_.erase(from, members_.end());
  return Value::make_object(std::move(out), pos);
}

Value Cursor::value() { return any(); }

// ---- One token at a time ----

Kind Cursor::peek() {
  // Consumes nothing but whitespace. Kind::floating stands for integers too, as one byte cannot
  // tell them apart; number() settles the exact kind.
  if (!skip_ws()) peek_error(kEofValue);
  switch (s_[i_]) {
    case 'n': return Kind::null;
    case 't': case 'f': return Kind::boolean;
    case '-': case '0': case '1': case '2': case '3': case '4':
    case '5': case '6': case '7': case '8': case '9':
      return Kind::floating;
    case '"': return Kind::string;
    case '[': return Kind::array;
    case '{': return Kind::object;
    default: peek_error("expected value");
  }
}

// Reading through any() takes one from the value budget when it is set, which null() and string()
// do not.
Value Cursor::scalar() {
  switch (peek()) {
    case Kind::null:
    case Kind::boolean:
    case Kind::floating:
      return any();
    default:
      mismatch();
  }
}

void Cursor::null() {
  if (peek() != Kind::null) mismatch();
  ++i_;
  ident("ull");
}

void Cursor::string(std::string& out) {
  if (peek() != Kind::string) mismatch();
  ++i_;
  out.clear();
  std::size_t start = 0;
  if (scan_plain_string(start)) {
    out.assign(s_.data() + start, i_ - 1 - start);
    return;
  }
  i_ = start;
  read_string(out);
}

// The view points into the parsed text, or into scratch_ when the string has an escape. The next
// escaped string overwrites scratch_, so use or copy the view before reading on.
std::string_view Cursor::string_view() {
  if (peek() != Kind::string) mismatch();
  ++i_;
  std::size_t start = 0;
  if (scan_plain_string(start)) return s_.substr(start, i_ - 1 - start);
  // An escape: read again from the start, decoding.
  i_ = start;
  scratch_.clear();
  read_string(scratch_);
  return scratch_;
}

// enter() comes before the bracket is consumed, so a depth failure points at the bracket.
void Cursor::begin_array() {
  if (peek() != Kind::array) mismatch();
  enter();
  ++i_;
  first_ = true;
}

// True leaves i_ before an element, and the caller must then read or skip exactly one value, as
// the next call expects a comma or the closing bracket.
bool Cursor::next_element() {
  if (!skip_ws()) peek_error(kEofList);
  const char c = s_[i_];
  if (c == ']') {
    ++i_;
    leave();
    // One first_ serves every nesting level, so closing must clear it: in "[[],1]" the empty inner
    // array would otherwise leave it true, and the outer array would not expect its comma.
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
  } else if (c == ',') {
    ++i_;
    if (!skip_ws()) peek_error(kEofValue);
    if (s_[i_] == ']') peek_error("trailing comma");
  } else {
    peek_error("expected `,` or `]`");
  }
  return true;
}

void Cursor::begin_object() {
  if (peek() != Kind::object) mismatch();
  enter();
  ++i_;
  first_ = true;
}

// An escaped name lives in scratch_ and is lost once another escaped string is read, which may be
// the member's own value. The colon is consumed, so a value comes next.
bool Cursor::next_member(std::string_view& name) {
  if (!skip_ws()) peek_error(kEofObject);
  const char c = s_[i_];
  if (c == '}') {
    ++i_;
    leave();
    first_ = false;
    return false;
  }
  if (first_) {
    first_ = false;
    if (c != '"') peek_error("key must be a string");
  } else if (c == ',') {
    ++i_;
    if (!skip_ws()) peek_error(kEofValue);
    if (s_[i_] == '}') peek_error("trailing comma");
    if (s_[i_] != '"') peek_error("key must be a string");
  } else {
    peek_error("expected `,` or `}`");
  }
  name = string_view();
  if (!skip_ws()) peek_error(kEofObject);
  if (s_[i_] != ':') peek_error("expected `:`");
  ++i_;
  return true;
}

// Still checks syntax, UTF-8 and depth. It can overwrite scratch_, and with it a name got from
// next_member().
void Cursor::skip() {
  switch (peek()) {
    case Kind::string:
      (void)string_view();
      return;
    case Kind::array:
      begin_array();
      while (next_element()) skip();
      return;
    case Kind::object: {
      begin_object();
      std::string_view name;
      while (next_member(name)) skip();
      return;
    }
    default:
      (void)scalar();
  }
}

void Cursor::finish() {
  if (skip_ws()) peek_error("trailing characters");
}

// finish() runs before the value is returned, so "1 2" throws instead of giving 1.
Value parse(std::string_view text, const ParseOptions& options) {
  Cursor c(text, options);
  Value v = c.value();
  c.finish();
  return v;
}

}  // namespace vireton::json
