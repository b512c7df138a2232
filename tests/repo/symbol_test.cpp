#include <algorithm>
#include <map>

#include <gtest/gtest.h>

#include "vireton/repo/dededa/symbol.h"

namespace vireton::repo {
namespace {

namespace fs = std::filesystem;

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
  std::map<fs::path, int, PathComponentLess> m;
  m["a/b.rs"] = 1;
  m["a//b.rs"] = 2;
  m["a-b.rs"] = 3;
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m.begin()->first, fs::path("a/b.rs"));
  EXPECT_EQ(m.begin()->second, 2);
}

}  // namespace
}  // namespace vireton::repo
