/*
 * Adapts the base UTF-8 scanner to the kit's convention, where length 0 marks ill-formed bytes and
 * only then is `bad` written.
 */
#include "vireton/base/json/detail.h"

#include "vireton/base/utf8.h"

namespace vireton::json::detail {

std::size_t utf8_sequence(std::string_view s, std::size_t i, std::size_t& bad) {
  const utf8::Unit unit = utf8::next_unit(s, i);
  if (unit.valid) return unit.len;
  bad = unit.len;
  return 0;
}

bool utf8_valid(std::string_view s) { return utf8::is_valid(s); }

}  // namespace vireton::json::detail
