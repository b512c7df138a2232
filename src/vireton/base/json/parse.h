#pragma once
// Strict JSON parsing into a json::Value.
//
//   json::Value v = json::parse(line);                       // 128 levels
//   json::Value c = json::parse(line, {.max_depth = 127});   // serve commands
//
// Exactly one JSON value, then only whitespace (space, tab, CR, LF). The
// input must be well-formed UTF-8; \u escapes must not leave a lone
// surrogate (a pair decodes to one character). Numbers: an integer literal
// that fits 64 bits is unsigned, a negative one that fits 64 bits signed,
// anything else (fraction, exponent, out of range, and "-0") a double; a
// number too large for a double fails with "number out of range".
//
// Failures throw json::ReadError with the syntax texts of the well-known
// Rust JSON reader, e.g. "EOF while parsing an object at line 1 column 9",
// "expected `,` or `]` at line 2 column 4", "trailing characters at line 1
// column 12". Columns count bytes; a failure at the end of input or before
// a byte not yet consumed points at that byte, one after a consumed byte at
// the consumed byte (an empty input fails at line 1 column 0).

#include <cstddef>
#include <string_view>

#include "vireton/base/json/error.h"
#include "vireton/base/json/value.h"

namespace vireton::json {

struct ParseOptions {
  // Arrays and objects may nest this many levels (the outermost counted);
  // the next level fails with "recursion limit exceeded".
  std::size_t max_depth = 128;
  // When set, every value parse() builds (each scalar, array and object)
  // takes one from it, and the value that finds it at 0 fails with "value
  // limit exceeded" (a ValueLimitExceeded). Parses that share one counter
  // share the limit. A parsed value takes far more memory than its text
  // ("0," is two bytes), so a limit on the text alone bounds little.
  std::size_t* value_budget = nullptr;
};

// The failure of a parse that ran out of its value budget; found with
// find<ValueLimitExceeded>() (and find<ReadError>()).
class ValueLimitExceeded : public ReadError {
 public:
  using ReadError::ReadError;
};

Value parse(std::string_view text, const ParseOptions& options = {});

}  // namespace vireton::json
