#include "vireton/base/ascii.h"

#include <gtest/gtest.h>

#include <clocale>
#include <string>
#include <string_view>

namespace vireton::ascii {
namespace {

// Case changes touch A-Z and a-z only: UTF-8 bytes and the Latin-1 letters
// a locale's tolower would fold stay as they are.
TEST(Ascii, CaseChangesTouchOnlyAsciiLetters) {
  struct Case {
    std::string_view text, lowered, uppered;
  };
  const Case cases[] = {
      {"", "", ""},
      {"Content-Type", "content-type", "CONTENT-TYPE"},
      {"@[`{09_", "@[`{09_", "@[`{09_"},
      {"\xC3\x89t\xC3\xA9", "\xC3\x89t\xC3\xA9", "\xC3\x89T\xC3\xA9"},
      {"\xC0\xE0", "\xC0\xE0", "\xC0\xE0"},
  };
  // A Latin-1 locale, when the machine has one, must change nothing.
  std::setlocale(LC_CTYPE, "en_US.ISO-8859-1");
  for (const Case& c : cases) {
    EXPECT_EQ(lower(c.text), c.lowered) << c.text;
    EXPECT_EQ(upper(c.text), c.uppered) << c.text;
  }
  std::setlocale(LC_CTYPE, "C");
}

TEST(Ascii, IequalsFoldsAsciiCaseOnly) {
  struct Case {
    std::string_view a, b;
    bool equal;
  };
  const Case cases[] = {
      {"", "", true},
      {"Accept", "aCCEPT", true},
      {"Accept", "Accepts", false},
      {"a-b", "a_b", false},
      {"\xC3\x89", "\xC3\xA9", false},
      {"[", "{", false},  // 0x5B and 0x7B differ by the case bit but are no letters
  };
  for (const Case& c : cases) EXPECT_EQ(iequals(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(Ascii, TrimRemovesOnlyTheGivenBlanks) {
  struct Case {
    std::string_view text, blanks, trimmed;
  };
  const Case cases[] = {
      {"", kSpaceTab, ""},
      {" \t ", kSpaceTab, ""},
      {" \tgzip, br\t ", kSpaceTab, "gzip, br"},
      {"a b", kSpaceTab, "a b"},
      {"\r\n value \n", kSpaceTab, "\r\n value \n"},
      {"\r\n value \n", kSpaceTabLineEnds, "value"},
      {"\v x \f", kSpaceTabLineEnds, "\v x \f"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(trim(c.text, c.blanks), c.trimmed) << ::testing::PrintToString(c.text);
  }
}

}  // namespace
}  // namespace vireton::ascii
