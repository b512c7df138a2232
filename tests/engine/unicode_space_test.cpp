#include "vireton/engine/unicode_space.h"

#include <gtest/gtest.h>

namespace vireton::engine {
namespace {

TEST(UnicodeSpace, TrimsWhiteSpaceCharactersOnly) {
  struct Case {
    std::string_view in;
    std::string_view out;
  };
  const Case cases[] = {
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width: not space
      {"\xA0x\xA0", "\xA0x\xA0"},                                  // bare bytes
      {"\xC0\xA0x", "\xC0\xA0x"},                                  // overlong space
      {"x \xE3\x80", "x \xE3\x80"},                                // cut sequence
      {" \xE3\x80\x80 ", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim_unicode_space(c.in), c.out);
  }
  EXPECT_EQ(trim_unicode_space_start(" a "), "a ");
  EXPECT_EQ(trim_unicode_space_end(" a "), " a");
  EXPECT_TRUE(is_blank("\xE3\x80\x80\n"));
  EXPECT_FALSE(is_blank("\xE3\x80"));
}

}  // namespace
}  // namespace vireton::engine
