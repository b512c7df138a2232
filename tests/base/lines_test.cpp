#include "vireton/base/lines.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>
#include <vector>

namespace vireton {
namespace {

// The splitter that keeps line ends is tested with the differ, against its
// oracle; this one reads source text.
TEST(Lines, DroppingEndsTakesLineFeedAndOneCarriageReturn) {
  struct Case {
    std::string_view text;
    std::vector<std::string> lines;
  };
  const Case cases[] = {
      {"", {}},
      {"a", {"a"}},
      {"a\n", {"a"}},
      {"a\nb", {"a", "b"}},
      {"\n\n", {"", ""}},
      {"a\r\nb\r\n", {"a", "b"}},
      {"a\r\r\n", {"a\r"}},
      {"a\rb", {"a\rb"}},
      {"\r\n", {""}},
      {"x\n\r", {"x", "\r"}},
  };
  for (const Case& c : cases) {
    const std::vector<std::string_view> got = split_lines_dropping_ends(c.text);
    EXPECT_EQ(std::vector<std::string>(got.begin(), got.end()), c.lines)
        << ::testing::PrintToString(std::string(c.text));
  }
}

}  // namespace
}  // namespace vireton
