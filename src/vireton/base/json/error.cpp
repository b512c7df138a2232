/*
 * Builds the text of JSON read failures and throws them as typed errors. The fail helpers take a
 * position directly or from the offending value and leave it out of the text; positioned() makes a
 * copy that shows it. Type and value failures first turn the found value into a phrase through
 * describe(), which passes strings and doubles to their own formatters, then place it in a fixed
 * sentence.
 */
#include "vireton/base/json/error.h"

#include <charconv>
#include <cmath>
#include <memory>

#include "vireton/base/json/detail.h"

namespace vireton::json {

std::string ReadError::display() const {
  // The position needs both the flag and a known place; otherwise the bare reason stands, even
  // after positioned().
  if (!show_position_ || !position_.known()) return reason_;
  return fmt::format("{} at line {} column {}", reason_, position_.line,
                     position_.column);
}

const ReadError* own_read_error(const Error& error) {
  // A chain of one means no context has been wrapped around the error; find() alone would also
  // match a ReadError further down.
  return error.chain().size() == 1 ? error.find<ReadError>() : nullptr;
}

Error positioned(const ReadError& failure) {
  // Makes a new error from the reason and position, so the failure passed in keeps its own display
  // flag.
  return typed_error<ReadError>(failure.reason(), failure.position(), true);
}

// Leaves show_position at its default of false: the position is carried but not printed until
// positioned() rebuilds the error.
void fail(Position at, std::string reason) { throw typed_error<ReadError>(std::move(reason), at); }

void fail(const Value& at, std::string reason) {
  throw typed_error<ReadError>(std::move(reason), at.position());
}

void fail_type(const Value& found, std::string_view expected) {
  fail(found, invalid_type(describe(found), expected));
}

void fail_value(const Value& found, std::string_view expected) {
  fail(found, invalid_value(describe(found), expected));
}

std::string missing_field(std::string_view field) {
  return fmt::format("missing field `{}`", field);
}

std::string duplicate_field(std::string_view field) {
  return fmt::format("duplicate field `{}`", field);
}

std::string invalid_length(std::size_t length, std::string_view expected) {
  return fmt::format("invalid length {}, expected {}", length, expected);
}

std::string invalid_type(std::string_view found, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", found, expected);
}

std::string invalid_value(std::string_view found, std::string_view expected) {
  return fmt::format("invalid value: {}, expected {}", found, expected);
}

std::string unknown_variant(std::string_view variant,
                            std::span<const std::string_view> names) {
  // Without this case the sentence would end in a bare "one of ", which is what expected_names()
  // gives for an empty list.
  if (names.empty()) {
    return fmt::format("unknown variant `{}`, there are no variants", variant);
  }
  return fmt::format("unknown variant `{}`, expected {}", variant,
                     expected_names(names));
}

std::string expected_names(std::span<const std::string_view> names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i > 0) out += ", ";
    out += '`';
    out += names[i];
    out += '`';
  }
  return out;
}

std::string struct_text(std::string_view record) {
  return fmt::format("struct {}", record);
}

std::string struct_variant_text(std::string_view enum_name, std::string_view variant) {
  return fmt::format("struct variant {}::{}", enum_name, variant);
}

std::string count_form(std::string_view expectation, std::size_t members) {
  return fmt::format("{} with {} element{}", expectation, members,
                     members == 1 ? "" : "s");
}

std::string elements_in_sequence(std::size_t n) {
  return fmt::format("{} element{} in sequence", n, n == 1 ? "" : "s");
}

std::string variant_index_text(std::size_t variants) {
  return fmt::format("variant index 0 <= i < {}", variants);
}

std::string describe(const Value& found) {
  switch (found.kind()) {
    case Kind::null:
      return "null";
    case Kind::boolean:
      return found.as_bool() ? "boolean `true`" : "boolean `false`";
    case Kind::unsigned_integer:
      return fmt::format("integer `{}`", found.as_unsigned());
    case Kind::negative_integer:
      return fmt::format("integer `{}`", found.as_negative());
    case Kind::floating:
      return describe_float(found.as_float());
    case Kind::string:
      return describe_string(found.as_string());
    case Kind::array:
      return "sequence";
    case Kind::object:
      return "map";
  }
  // Reached only if kind() matches no case above, so that every path returns a text.
  return "map";
}

namespace {

// Decodes the code point of a well-formed sequence of `len` bytes.
char32_t decode(std::string_view s, std::size_t i, std::size_t len) {
  // The step through unsigned char matters where char is signed: byte 0xC3 would otherwise
  // sign-extend and spoil the high bits.
  const auto b = [&](std::size_t k) { return static_cast<char32_t>(static_cast<unsigned char>(s[i + k])); };
  switch (len) {
    case 1:
      return b(0);
    case 2:
      // The lead byte gives its low bits and each continuation byte six more: C3 A9 becomes (0x03
      // << 6) | 0x29 = 0xE9.
      return ((b(0) & 0x1F) << 6) | (b(1) & 0x3F);
    case 3:
      return ((b(0) & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    default:
      return ((b(0) & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) |
             (b(3) & 0x3F);
  }
}

}  // namespace

std::string describe_string(std::string_view text) {
  std::string out = "string \"";
  // Covers the opening text, both quotes and unescaped content; escapes may still make the string
  // grow.
  out.reserve(text.size() + 10);
  std::size_t i = 0;
  while (i < text.size()) {
    std::size_t bad = 0;
    const std::size_t len = detail::utf8_sequence(text, i, bad);
    if (len == 0) {
      out += "\xEF\xBF\xBD";  // U+FFFD, as lossy decoding gives
      // Ill-formed bytes are skipped as one unit, so each such unit yields one U+FFFD. Since `bad`
      // is at least 1, the loop always advances.
      i += bad;
      continue;
    }
    const char32_t c = decode(text, i, len);
    switch (c) {
      case U'\0': out += "\\0"; break;
      case U'\t': out += "\\t"; break;
      case U'\r': out += "\\r"; break;
      case U'\n': out += "\\n"; break;
      case U'\\': out += "\\\\"; break;
      case U'"': out += "\\\""; break;
      default:
        if (c < 0x20 || (c >= 0x7F && c <= 0x9F)) {
          out += fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(c));
        } else {
          // Printable characters keep their original bytes, so multi-byte text passes through
          // unchanged.
          out.append(text.substr(i, len));
        }
    }
    i += len;
  }
  out += '"';
  return out;
}

std::string display_f64(double d) {
  // NaN and the infinities leave here, because the layout below relies on finding digits and an
  // 'e'.
  if (std::isnan(d)) return "NaN";
  if (std::isinf(d)) return d < 0 ? "-inf" : "inf";
  // Shortest round-trip digits, then laid out without an exponent.
  char buf[64];
  // Formats the magnitude only; the sign is put back later from signbit, which also keeps the
  // minus of -0.0.
  const auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(d), std::chars_format::scientific);
  const std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  const std::size_t e = sci.find('e');
  std::string digits;
  // Dropping the point leaves bare significant digits: 1.2345e+03 gives "12345", with the scale
  // held in the exponent alone.
  for (char c : sci.substr(0, e)) {
    if (c != '.') digits += c;
  }
  int exponent = 0;
  std::string_view exp_text = sci.substr(e + 1);
  // from_chars accepts no leading plus; left in place, it would make the parse fail and the
  // exponent stay 0.
  if (!exp_text.empty() && exp_text.front() == '+') exp_text.remove_prefix(1);
  std::from_chars(exp_text.data(), exp_text.data() + exp_text.size(), exponent);
  // Scientific form has one digit before its point, hence the added 1: exponent 3 puts the point
  // after four digits, so "12345" becomes 1234.5.
  const long point = static_cast<long>(exponent) + 1;  // digits before the point
  const long n = static_cast<long>(digits.size());
  std::string out = std::signbit(d) ? "-" : "";
  if (point <= 0) {
    out += "0.";
    // For 1e-07 the digits are "1" and point is -6, so six zeros follow "0." and the result is
    // 0.0000001.
    out.append(static_cast<std::size_t>(-point), '0');
    out += digits;
  } else if (point >= n) {
    out += digits;
    // The digits run out before the point, so zeros fill the gap: 6.5e+04 has digits "65" and
    // point 5, giving 65000.
    out.append(static_cast<std::size_t>(point - n), '0');
  } else {
    out += digits.substr(0, static_cast<std::size_t>(point));
    out += '.';
    out += digits.substr(static_cast<std::size_t>(point));
  }
  return out;
}

std::string describe_float(double d) {
  std::string text = display_f64(d);
  // Marks whole numbers as floating, so 65000 reads `65000.0` and differs from an integer's text;
  // NaN and infinities stay as they are.
  if (std::isfinite(d) && text.find('.') == std::string::npos) text += ".0";
  return fmt::format("floating point `{}`", text);
}

}  // namespace vireton::json
