/*
 * Runs small texts through split_lines_dropping_ends and through LineCursor and expects both to
 * yield the same lines. A second table steps the cursor alone and checks, after each line, the
 * byte offset it has reached and whether a line feed closed that line.
 */
#include "vireton/base/lines.h"

#include <gtest/gtest.h>

#include <optional>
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
    std::vector<std::string> walked;
    LineCursor cursor(c.text);
    while (const std::optional<std::string_view> line = cursor.next()) walked.emplace_back(*line);
    EXPECT_EQ(walked, c.lines) << ::testing::PrintToString(std::string(c.text));
    // The cursor must end at the text's size even when no line feed closes the last line.
    EXPECT_EQ(cursor.offset(), c.text.size());
  }
}

TEST(Lines, TheCursorTellsWhereEachLineEnded) {
  struct Step {
    std::string line;
    std::size_t offset;
    bool ended;
  };
  const struct {
    std::string_view text;
    // Offsets count the dropped ends too: in the first text 3 is past a, \r and \n, 6 is past bc
    // and its \n, and 7 is the size, with ended false because nothing follows d.
    std::vector<Step> steps;
  } cases[] = {
      {"a\r\nbc\nd", {{"a", 3, true}, {"bc", 6, true}, {"d", 7, false}}},
      {"\n", {{"", 1, true}}},
      {"x\r", {{"x\r", 2, false}}},
  };
  for (const auto& c : cases) {
    LineCursor cursor(c.text);
    for (const Step& step : c.steps) {
      const std::optional<std::string_view> line = cursor.next();
      // Fatal, because the next check dereferences the optional.
      ASSERT_TRUE(line) << ::testing::PrintToString(std::string(c.text));
      EXPECT_EQ(*line, step.line);
      EXPECT_EQ(cursor.offset(), step.offset);
      EXPECT_EQ(cursor.ended(), step.ended);
    }
    EXPECT_FALSE(cursor.next());
  }
}

}  // namespace
}  // namespace vireton
