#pragma once
// Failures of the JSON kit: the typed error and the fixed failure texts.
//
//   try {
//     Usage u = json::read_text(body, read_usage);
//   } catch (const Error& e) {
//     const json::ReadError* failure = e.find<json::ReadError>();
//     failure->reason();            // "missing field `output_tokens`"
//     failure->position().column;   // where the reader stood
//     e.what();              // "missing field `output_tokens` at line 1 column 1"
//     throw e.context("decoding usage");
//   }
//
// A ReadError is the payload of a vireton::Error, like the other typed
// errors: the reason and position stay findable beneath any context.
//
// Message forms: a failure found while reading an already parsed Value
// carries the bare reason; a failure of parse() or of read_text() ends
// with " at line {} column {}".

#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "vireton/base/error.h"
#include "vireton/base/json/value.h"

namespace vireton::json {

// What a failed read carries, found beneath context with find<ReadError>().
class ReadError : public ErrorPayload {
 public:
  ReadError(std::string reason, Position position, bool show_position = false)
      : reason_(std::move(reason)), position_(position), show_position_(show_position) {}
  const std::string& reason() const { return reason_; }
  Position position() const { return position_; }
  bool shows_position() const { return show_position_; }
  // The reason, followed by " at line {} column {}" when shown and known.
  std::string display() const override;

 private:
  std::string reason_;
  Position position_;
  bool show_position_;
};

// The failure `error` is itself, not beneath any context; nothing for any
// other error.
const ReadError* own_read_error(const Error& error);

// An Error carrying `failure` with its text ending in its position.
Error positioned(const ReadError& failure);

// Throwing helpers; the error carries `at` as its position.
[[noreturn]] void fail(Position at, std::string reason);
[[noreturn]] void fail(const Value& at, std::string reason);
// "invalid type: {describe(found)}, expected {expected}"
[[noreturn]] void fail_type(const Value& found, std::string_view expected);
// "invalid value: {describe(found)}, expected {expected}"
[[noreturn]] void fail_value(const Value& found, std::string_view expected);

// ---- Failure texts (the reasons above are built from these) ----

std::string missing_field(std::string_view field);      // missing field `f`
std::string duplicate_field(std::string_view field);    // duplicate field `f`
std::string invalid_length(std::size_t length, std::string_view expected);
std::string invalid_type(std::string_view found, std::string_view expected);
std::string invalid_value(std::string_view found, std::string_view expected);
// "unknown variant `{}`, expected {expected_names(names)}"
// ("unknown variant `{}`, there are no variants" for an empty list).
std::string unknown_variant(std::string_view variant,
                            std::span<const std::string_view> names);
// The naming rule: "`a`"; "`a` or `b`"; "one of `a`, `b`, `c`".
std::string expected_names(std::span<const std::string_view> names);

// Expectation texts.
std::string struct_text(std::string_view record);              // struct R
std::string struct_variant_text(std::string_view enum_name,    // struct variant U::V
                                std::string_view variant);
// "{expectation} with N elements" ("with 1 element" for one).
std::string count_form(std::string_view expectation, std::size_t members);
// "N elements in sequence" ("1 element in sequence").
std::string elements_in_sequence(std::size_t n);
// "variant index 0 <= i < N"
std::string variant_index_text(std::size_t variants);
inline constexpr std::string_view kFieldIdentifier = "field identifier";
inline constexpr std::string_view kVariantIdentifier = "variant identifier";
inline constexpr std::string_view kSequence = "a sequence";
inline constexpr std::string_view kMap = "a map";
inline constexpr std::string_view kStringOrMap = "string or map";
inline constexpr std::string_view kSingleKeyMap = "map with a single key";
inline constexpr std::string_view kFewerElementsInArray = "fewer elements in array";

// ---- Descriptions of a found value ----

// null; boolean `true`; integer `5`; integer `-3`; floating point `1.5`;
// string "a\"b"; sequence; map.
std::string describe(const Value& found);
// string "…": the text quoted and escaped as Rust's Debug does (\" \\ \0 \t
// \r \n; other control characters as \u{..}).
std::string describe_string(std::string_view text);
// floating point `…` holding display_f64(d), with ".0" added when the text
// has no decimal point (finite values only).
std::string describe_float(double d);
// A double as Rust's Display writes it: the shortest digits that read back
// to the same value, never in exponent form ("65000", "-0", "0.0000001").
std::string display_f64(double d);

}  // namespace vireton::json
