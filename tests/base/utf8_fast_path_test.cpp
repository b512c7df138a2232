// The word-at-a-time ASCII paths of checking, lossy decoding and trimming
// against plain one-unit-at-a-time references, on texts long enough to reach
// them: a fault placed at every offset around the block edges, and random
// mostly-ASCII texts.

#include <gtest/gtest.h>

#include <cstddef>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/utf8.h"

namespace vireton::utf8 {
namespace {

std::size_t reference_valid_up_to(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Unit u = next_unit(s, pos);
    if (!u.valid) break;
    pos += u.len;
  }
  return pos;
}

std::string reference_decode_lossy(std::string_view s) {
  std::string out;
  std::size_t pos = 0;
  while (pos < s.size()) {
    const Unit u = next_unit(s, pos);
    if (u.valid) {
      out.append(s.substr(pos, u.len));
    } else {
      out += kReplacement;
    }
    pos += u.len;
  }
  return out;
}

std::string_view reference_trim_start(std::string_view s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const std::size_t start = pos;
    const std::optional<char32_t> c = decode_char(s, pos);
    if (!c || !is_white_space(*c)) return s.substr(start);
  }
  return {};
}

std::string_view reference_trim_end(std::string_view s) {
  std::size_t end = s.size();
  while (end > 0) {
    std::size_t start = end - 1;
    while (start > 0 && end - start < 4 && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) {
      --start;
    }
    std::size_t pos = start;
    const std::optional<char32_t> c = decode_char(s, pos);
    if (!c || pos != end || !is_white_space(*c)) break;
    end = start;
  }
  return s.substr(0, end);
}

void expect_same(std::string_view s, const std::string& what) {
  ASSERT_EQ(valid_up_to(s), reference_valid_up_to(s)) << what;
  ASSERT_EQ(is_valid(s), reference_valid_up_to(s) == s.size()) << what;
  ASSERT_EQ(decode_lossy(s), reference_decode_lossy(s)) << what;
  // Views into the same text, so equal data pointers mean equal cuts.
  ASSERT_EQ(trim_white_space_start(s).data(), reference_trim_start(s).data()) << what;
  ASSERT_EQ(trim_white_space_start(s).size(), reference_trim_start(s).size()) << what;
  ASSERT_EQ(trim_white_space_end(s).size(), reference_trim_end(s).size()) << what;
  ASSERT_EQ(is_blank(s), reference_trim_start(s).empty()) << what;
}

// Well-formed and ill-formed pieces, white space among them.
const std::vector<std::string>& fragments() {
  static const std::vector<std::string> all = {
      "\xFF",             // never a lead
      "\x80",             // lone continuation
      "\xC0\x80",         // overlong NUL
      "\xC1\xBF",         // overlong
      "\xE0\x80\x80",     // overlong 3-byte
      "\xF0\x8F\xBF\xBF", // overlong 4-byte
      "\xED\xA0\x80",     // surrogate
      "\xF4\x90\x80\x80", // above U+10FFFF
      "\xE2\x82",         // truncated
      "\xF0\x9F\x98",     // truncated 4-byte
      "\xC3\xA9",         // é
      "\xE2\x82\xAC",     // €
      "\xF0\x9F\x98\x80", // 4-byte
      "\xEF\xBB\xBF",     // BOM
      "\xC2\xA0",         // no-break space
      "\xE3\x80\x80",     // ideographic space
      "\xC2\x85",         // next line
      "\r\n", "\r", "\n", "\t", " ", "\x7F", std::string(1, '\0'),
  };
  return all;
}

TEST(Utf8FastPath, AFaultAtEveryOffsetOfALongTextAgrees) {
  for (std::size_t len : {0, 1, 7, 8, 9, 15, 16, 31, 32, 33, 39, 40, 63, 64, 65, 97}) {
    for (const char filler : {'a', ' ', '\t'}) {
      const std::string base(len, filler);
      for (const std::string& f : fragments()) {
        for (std::size_t at = 0; at <= len; ++at) {
          std::string s = base;
          s.insert(at, f);
          expect_same(s, "len " + std::to_string(len) + " at " + std::to_string(at));
          // The same fault twice, far apart, and text after both.
          s.insert(0, f);
          s += "tail" + f + std::string(40, filler);
          expect_same(s, "twice, len " + std::to_string(len) + " at " + std::to_string(at));
        }
      }
    }
  }
}

TEST(Utf8FastPath, RandomMostlyAsciiTextsAgree) {
  std::mt19937 rng(20260412);
  std::uniform_int_distribution<int> ascii(0, 127);
  std::uniform_int_distribution<int> any_byte(0, 255);
  std::uniform_int_distribution<std::size_t> pick(0, fragments().size() - 1);
  std::uniform_int_distribution<int> roll(0, 99);
  for (int round = 0; round < 20000; ++round) {
    std::string s;
    const int len = roll(rng) * 3;
    const int fault_rate = round % 4 == 0 ? 0 : 1 + round % 7;
    while (static_cast<int>(s.size()) < len) {
      const int r = roll(rng);
      if (r < fault_rate) {
        s += fragments()[pick(rng)];
      } else if (r < fault_rate + 1) {
        s += static_cast<char>(any_byte(rng));
      } else if (r < 20) {
        s += static_cast<char>(" \t\r\n"[r % 4]);
      } else {
        s += static_cast<char>(ascii(rng));
      }
    }
    expect_same(s, "round " + std::to_string(round));
  }
}

}  // namespace
}  // namespace vireton::utf8
