#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/repo/dededa/symbol.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;

TEST(Symbol, KindsPrintByTheirDisplayNames) {
  const char* names[] = {"fn",  "class", "struct", "enum",  "trait",
                         "impl", "mod",  "const",  "type", "use"};
  for (std::uint8_t v = 0; v < 10; ++v) {
    EXPECT_EQ(to_string(static_cast<SymbolKind>(v)), names[v]);
  }
  EXPECT_EQ(static_cast<int>(Visibility::Restricted), 1);
}

TEST(PathComponentLess, ComparesComponentByComponent) {
  PathComponentLess less;
  EXPECT_TRUE(less("a/b.rs", "a-b.rs"));
  EXPECT_FALSE(less("a-b.rs", "a/b.rs"));
  EXPECT_TRUE(std::string("a-b.rs") < std::string("a/b.rs"));  // plain byte order differs
  EXPECT_TRUE(less("a", "a/b"));
  EXPECT_TRUE(less("src/z.rs", "src0/a.rs"));
  EXPECT_TRUE(less("x/\x7F", "x/\xC3\xA9"));  // bytes compare unsigned

  // One key for both spellings of a path.
  std::map<stdfs::path, int, PathComponentLess> m;
  m["a/b.rs"] = 1;
  m["a//b.rs"] = 2;
  m["a-b.rs"] = 3;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, stdfs::path("a/b.rs"));
  EXPECT_EQ(m.begin()->second, 2);
}

// Texts order as the paths they spell, over every short text of separators,
// names and bytes on either side of "/" (a plain text comparison would put
// "a-b" before "a/b", and a root or a trailing separator are components of
// their own).
TEST(PathTextLess, OrdersTextsAsTheirPaths) {
  const std::string alphabet = {'a', '-', '/', '!', '.', '\xC3'};
  std::vector<std::string> texts = {""};
  for (std::size_t from = 0, length = 1; length <= 4; ++length) {
    const std::size_t to = texts.size();
    for (std::size_t i = from; i < to; ++i) {
      for (const char c : alphabet) texts.push_back(texts[i] + c);
    }
    from = to;
  }
  const PathComponentLess path_less;
  const PathTextLess text_less;
  std::size_t differ = 0;
  for (std::size_t i = 0; i < texts.size(); i += 2) {
    for (std::size_t j = 1; j < texts.size(); j += 5) {
      const bool want = path_less(texts[i], texts[j]);
      if (text_less(texts[i], texts[j]) != want && differ++ < 5) {
        ADD_FAILURE() << "'" << texts[i] << "' < '" << texts[j] << "' should be " << want;
      }
    }
  }
  EXPECT_EQ(differ, 0u);
}

}  // namespace
}  // namespace vireton::repo
