// Shared text stands for its text: it compares, orders and prints as the
// string would, and every copy reads the text for as long as one is held.

#include <compare>
#include <memory>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/repo/dededa/symbol.h"

namespace vireton::repo {
namespace {

using namespace std::string_literals;

int sign_of(std::strong_ordering o) { return o < 0 ? -1 : o > 0 ? 1 : 0; }
int sign_of(int c) { return c < 0 ? -1 : c > 0 ? 1 : 0; }

// Empty and short texts, prefixes, a byte either side of 0x80 (bytes order
// unsigned, as std::string's do), an inner NUL, and texts past a string's
// inline room.
const std::vector<std::string> kTexts = {
    "",
    "a",
    "ab",
    "b",
    "a/b.rs",
    "a-b.rs",
    "x\x7F",
    "x\xC3\xA9",
    "a\0b"s,
    "a\0c"s,
    "src/a-very-long-folder-name/file.rs",
    "src/a-very-long-folder-name/file.rs2",
};

TEST(SharedText, ComparesAndOrdersAsItsString) {
  for (const std::string& a : kTexts) {
    for (const std::string& b : kTexts) {
      SCOPED_TRACE(::testing::PrintToString(a) + " vs " + ::testing::PrintToString(b));
      const SharedText x(a);
      const SharedText y(b);
      const int want = sign_of(a.compare(b));
      EXPECT_EQ(x == y, want == 0);
      EXPECT_EQ(x != y, want != 0);
      EXPECT_EQ(sign_of(x <=> y), want);
      EXPECT_EQ(x < y, want < 0);
      // Against other text, either side, without a shared copy of it.
      EXPECT_EQ(x == b, want == 0);
      EXPECT_EQ(b == x, want == 0);
      EXPECT_EQ(x == std::string_view(b), want == 0);
      EXPECT_EQ(sign_of(x <=> b), want);
      EXPECT_EQ(sign_of(b <=> x), -want);
      if (b.find('\0') == std::string::npos) {
        EXPECT_EQ(x == b.c_str(), want == 0);
      }
    }
  }
}

TEST(SharedText, ReadsItsTextWhateverHappensToItsCopies) {
  for (const std::string& text : kTexts) {
    SCOPED_TRACE(::testing::PrintToString(text));
    auto original = std::make_unique<SharedText>(text);
    SharedText copy = *original;
    SharedText assigned("other text, long enough to need a block");
    assigned = copy;
    SharedText moved = std::move(copy);
    // Each holds the one block: the first is dropped, the moved-from copy
    // holds nothing, and a copy assigned to itself keeps its text.
    EXPECT_EQ(moved.data(), original->data());
    original.reset();
    EXPECT_TRUE(copy.empty());  // NOLINT: moved from on purpose
    EXPECT_EQ(copy, "");
    auto& self = assigned;
    assigned = self;
    assigned = std::move(self);
    EXPECT_EQ(assigned.view(), text);
    EXPECT_EQ(moved.view(), text);
    EXPECT_EQ(moved.size(), text.size());
    EXPECT_EQ(moved.str(), text);
    std::ostringstream os;
    os << moved;
    EXPECT_EQ(os.str(), text);
    // Emptied by assignment, and filled again.
    moved = SharedText();
    EXPECT_TRUE(moved.empty());
    moved = assigned;
    EXPECT_EQ(moved, text);
  }
}

TEST(SharedText, CopiesMayComeAndGoOnSeveralThreads) {
  const SharedText text("src/shared/by/every/thread.rs");
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&text] {
      std::vector<SharedText> held;
      for (int i = 0; i < 20000; ++i) {
        held.push_back(text);
        if (held.size() == 64) held.clear();
      }
    });
  }
  for (std::thread& t : threads) t.join();
  EXPECT_EQ(text, "src/shared/by/every/thread.rs");
  SharedText last = text;
  EXPECT_EQ(last.data(), text.data());
}

}  // namespace
}  // namespace vireton::repo
