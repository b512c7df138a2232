/*
 * Checks UTF-8 validation, lossy decoding, cutting to a byte budget, decoding in chunks, escaping
 * and white-space trimming. Validation is compared with a small encoder and checker written here,
 * which accept a sequence only if its value encodes back to the same bytes. One table of broken
 * inputs serves both the one-shot and the chunked decoder, so the two are held to the same output.
 * The remaining tests compare with fixed results, many of them for truncated, overlong or stray
 * bytes.
 */
#include "vireton/base/utf8.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace vireton::utf8 {
namespace {

const std::string kFffd(kReplacement);

// Bytes are listed as numbers because in a literal a hex escape also takes in any hex digits after
// it, and a zero byte would end the text.
std::string bytes(std::initializer_list<int> values) {
  std::string out;
  for (int v : values) out.push_back(static_cast<char>(v));
  return out;
}

// Straightforward encoder used as the reference for what is well-formed.
std::string encode(std::uint32_t cp) {
  std::string out;
  auto put = [&](std::uint32_t v) { out.push_back(static_cast<char>(v)); };
  // Surrogates and values above 0x10FFFF are not refused here, so callers rule them out first.
  if (cp < 0x80) {
    put(cp);
  } else if (cp < 0x800) {
    put(0xC0 | (cp >> 6));
    put(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    // For 0x20AC the top four bits give E2, the middle six give 82 and the low six give AC.
    put(0xE0 | (cp >> 12));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  } else {
    put(0xF0 | (cp >> 18));
    put(0x80 | ((cp >> 12) & 0x3F));
    put(0x80 | ((cp >> 6) & 0x3F));
    put(0x80 | (cp & 0x3F));
  }
  return out;
}

// Reference: a 1-4 byte string is one well-formed character exactly when
// the bits it carries re-encode to the same bytes as a scalar value.
bool reference_single_char(const std::string& s) {
  // The first byte is read before any size check, so s must not be empty; reference_valid passes
  // at least one byte.
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  std::size_t n;
  std::uint32_t cp;
  if (b(0) < 0x80) {
    n = 1;
    cp = b(0);
  } else if ((b(0) & 0xE0) == 0xC0) {
    n = 2;
    cp = b(0) & 0x1F;
  } else if ((b(0) & 0xF0) == 0xE0) {
    n = 3;
    cp = b(0) & 0x0F;
  } else if ((b(0) & 0xF8) == 0xF0) {
    n = 4;
    cp = b(0) & 0x07;
  } else {
    // 80 to BF only continue a character and F8 to FF never occur, so none of them can lead.
    return false;
  }
  // The length must match exactly; a complete character followed by another byte is refused as
  // well.
  if (s.size() != n) return false;
  for (std::size_t i = 1; i < n; ++i) {
    if ((b(i) & 0xC0) != 0x80) return false;
    cp = (cp << 6) | (b(i) & 0x3F);
  }
  // This check cannot be left to the comparison below: ED A0 80 carries 0xD800 and F4 90 80 80
  // carries 0x110000, and both would encode back to the same bytes.
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return false;
  // Catches overlong forms: C0 80 carries 0, which encodes as the single byte 00, so the strings
  // differ.
  return encode(cp) == s;
}

TEST(Utf8Validate, AcceptsEveryScalarValueAndTheirConcatenation) {
  std::string all;
  for (std::uint32_t cp = 0; cp <= 0x10FFFF; ++cp) {
    if (cp >= 0xD800 && cp <= 0xDFFF) continue;
    all += encode(cp);
  }
  // Joining all the characters also checks that each one ends where the next begins, through every
  // change of length.
  EXPECT_TRUE(is_valid(all));
  EXPECT_EQ(decode_lossy(all), all);
}

TEST(Utf8Validate, RejectsEachIllFormedClass) {
  struct Case {
    const char* what;
    std::string text;
    // Counts the bytes before the first ill-formed sequence, not up to the byte that breaks it: 61
    // 62 ED A0 80 gives 2, although ED alone could start a character.
    std::size_t valid_prefix;
  };
  const std::vector<Case> cases = {
      {"overlong 2-byte NUL", bytes({0x41, 0xC0, 0x80}), 1},
      {"overlong 2-byte C1", bytes({0xC1, 0xBF}), 0},
      {"overlong 3-byte", bytes({0xE0, 0x9F, 0xBF}), 0},
      {"overlong 4-byte", bytes({0xF0, 0x8F, 0xBF, 0xBF}), 0},
      {"high surrogate", bytes({0x61, 0x62, 0xED, 0xA0, 0x80}), 2},
      {"low surrogate", bytes({0xED, 0xBF, 0xBF}), 0},
      {"above U+10FFFF", bytes({0xF4, 0x90, 0x80, 0x80}), 0},
      {"lead F5", bytes({0xF5, 0x80, 0x80, 0x80}), 0},
      {"byte FF", bytes({0x61, 0xFF}), 1},
      {"lone continuation", bytes({0x80}), 0},
      {"truncated 2-byte at end", bytes({0x61, 0xC3}), 1},
      {"truncated 3-byte at end", bytes({0xE2, 0x82}), 0},
      {"truncated 4-byte at end", bytes({0x7A, 0xF0, 0x9F, 0x98}), 1},
      {"truncated before ASCII", bytes({0xE2, 0x82, 0x41}), 0},
  };
  for (const Case& c : cases) {
    EXPECT_FALSE(is_valid(c.text)) << c.what;
    EXPECT_EQ(valid_up_to(c.text), c.valid_prefix) << c.what;
  }
  EXPECT_TRUE(is_valid(""));
  EXPECT_EQ(valid_up_to("abc"), 3u);
  // The edges of the narrowed ranges are well-formed.
  for (std::uint32_t cp : {0x7Fu, 0x80u, 0x7FFu, 0x800u, 0xD7FFu, 0xE000u,
                           0xFFFDu, 0xFFFFu, 0x10000u, 0x10FFFFu}) {
    EXPECT_TRUE(is_valid(encode(cp))) << std::hex << cp;
  }
}

// Reference for whole strings: split by the lead bytes' length patterns.
bool reference_valid(const std::string& s) {
  std::size_t pos = 0;
  while (pos < s.size()) {
    const auto lead = static_cast<unsigned char>(s[pos]);
    // A byte that matches no pattern is given length 4. That is harmless, because either too few
    // bytes remain or reference_single_char refuses the lead.
    const std::size_t n = lead < 0x80 ? 1 : (lead & 0xE0) == 0xC0 ? 2 : (lead & 0xF0) == 0xE0 ? 3 : 4;
    if (pos + n > s.size() || !reference_single_char(s.substr(pos, n))) return false;
    pos += n;
  }
  return true;
}

// Every string of one to three bytes, and every 4-byte string over the
// interesting values of its last two bytes, agrees with the reference.
TEST(Utf8Validate, AgreesWithReferenceExhaustively) {
  // One string is reused through all the loops, as about 16.8 million three-byte texts are tried.
  // ASSERT stops at the first mismatch instead of printing each one.
  std::string s;
  for (int a = 0; a < 256; ++a) {
    s.assign(1, static_cast<char>(a));
    ASSERT_EQ(is_valid(s), reference_valid(s)) << a;
    for (int b = 0; b < 256; ++b) {
      s.assign({static_cast<char>(a), static_cast<char>(b)});
      ASSERT_EQ(is_valid(s), reference_valid(s)) << a << " " << b;
      for (int c = 0; c < 256; ++c) {
        s.push_back(static_cast<char>(c));
        ASSERT_EQ(is_valid(s), reference_valid(s)) << a << " " << b << " " << c;
        // Restores the two-byte prefix for the next value of c.
        s.pop_back();
      }
    }
  }
  // 7F and 80, and BF and C0, lie on either side of the two ends of the continuation range. The
  // second byte, whose range depends on the lead, still takes all 256 values.
  const int tails[] = {0x00, 0x7F, 0x80, 0x8F, 0x90, 0xBF, 0xC0, 0xFF};
  for (int a = 0; a < 256; ++a) {
    for (int b = 0; b < 256; ++b) {
      for (int c : tails) {
        for (int d : tails) {
          s.assign({static_cast<char>(a), static_cast<char>(b), static_cast<char>(c),
                    static_cast<char>(d)});
          ASSERT_EQ(is_valid(s), reference_valid(s)) << a << " " << b << " " << c << " " << d;
        }
      }
    }
  }
}

struct LossyCase {
  const char* what;
  std::string input;
  std::string expected;
};

// The examples the Unicode standard gives for the substitution of maximal
// subparts, plus the truncated tails a stream can leave behind.
std::vector<LossyCase> lossy_cases() {
  const std::string f = kFffd;
  // A cut-off sequence that began well gets one replacement: in the first case F1 80 80, E1 80 and
  // C2 give three before the b. A byte that cannot continue what came before is counted on its
  // own, so C0 AF gives two, and E0 80 BF gives three because 80 may not follow E0.
  return {
      {"mixed truncations",
       bytes({0x61, 0xF1, 0x80, 0x80, 0xE1, 0x80, 0xC2, 0x62, 0x80, 0x63, 0x80, 0xBF, 0x64}),
       "a" + f + f + f + "b" + f + "c" + f + f + "d"},
      {"non-shortest forms", bytes({0xC0, 0xAF, 0xE0, 0x80, 0xBF, 0xF0, 0x81, 0x82, 0x41}),
       f + f + f + f + f + f + f + f + "A"},
      {"surrogates", bytes({0xED, 0xA0, 0x80, 0xED, 0xBF, 0xBF, 0xED, 0xAF, 0x41}),
       f + f + f + f + f + f + f + f + "A"},
      {"out of range and bad bytes",
       bytes({0xF4, 0x91, 0x92, 0x93, 0xFF, 0x41, 0x80, 0xBF, 0x42}),
       f + f + f + f + f + "A" + f + f + "B"},
      {"truncated sequences", bytes({0xE1, 0x80, 0xE2, 0xF0, 0x91, 0x92, 0xF1, 0xBF, 0x41}),
       f + f + f + f + "A"},
      {"truncated 4-byte at end", bytes({0x78, 0xF0, 0x9F, 0x98}), "x" + f},
      {"truncated 2-byte at end", bytes({0xC3}), f},
      {"valid kept between faults", bytes({0xFF, 0xC3, 0xA9, 0xFE}), f + "\xC3\xA9" + f},
      {"empty", "", ""},
  };
}

TEST(Utf8Lossy, ReplacesEachMaximalSubpartOnce) {
  for (const LossyCase& c : lossy_cases()) {
    const std::string out = decode_lossy(c.input);
    EXPECT_EQ(out, c.expected) << c.what;
    // The output must itself be valid, whatever the input held.
    EXPECT_TRUE(is_valid(out)) << c.what;
  }
}

TEST(Utf8Cut, NeverSplitsACharacter) {
  // "a" (1) "é" (2) "€" (3) "😀" (4) "b" (1): boundaries at 0,1,3,6,10,11.
  const std::string text = "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80" "b";
  // The index is the budget in bytes and the value is the length kept. A budget of 5 falls inside
  // the euro sign, which spans 3 to 6, so 3 bytes remain; 12 and 13 exceed the 11-byte text and
  // keep it whole.
  const std::size_t expected[] = {0, 1, 1, 3, 3, 3, 6, 6, 6, 6, 10, 11, 11, 11};
  for (std::size_t budget = 0; budget < std::size(expected); ++budget) {
    const std::string_view got = cut(text, budget);
    EXPECT_EQ(got.size(), expected[budget]) << "budget " << budget;
    EXPECT_TRUE(is_valid(got)) << "budget " << budget;
    // The result is a view of the start of the same text, even when it is empty.
    EXPECT_EQ(got.data(), text.data());
  }
}

TEST(Utf8Cut, KeepsInvalidSubpartsWholeOnBrokenText) {
  // Units: "a", E2 82 (truncated, broken by "b"), "b", 80 (stray), 80 (stray),
  // F0 9F (truncated at end).
  const std::string text = bytes({0x61, 0xE2, 0x82, 0x62, 0x80, 0x80, 0xF0, 0x9F});
  // The rule for whole characters holds for broken units too: a budget of 2 would split E2 82 and
  // falls back to 1, and 7 would split F0 9F and falls back to 6.
  const std::size_t expected[] = {0, 1, 1, 3, 4, 5, 6, 6, 8};
  for (std::size_t budget = 0; budget < std::size(expected); ++budget) {
    EXPECT_EQ(cut(text, budget).size(), expected[budget]) << "budget " << budget;
  }
  // Four stray continuation bytes: each is its own unit.
  const std::string strays = bytes({0x80, 0x80, 0x80, 0x80, 0x80});
  // No lead byte precedes the cut, yet nothing is dropped: stepping back over continuation bytes
  // must not run on to the start of the text.
  EXPECT_EQ(cut(strays, 4).size(), 4u);
}

// Feeds `input` split at the given offsets and returns the joined output.
std::string stream(const std::string& input, const std::vector<std::size_t>& splits) {
  // The offsets must not decrease or pass the end of the input, since at - from is unsigned and
  // substr throws when it starts beyond the end. Equal offsets push an empty piece.
  StreamDecoder dec;
  std::string out;
  std::size_t from = 0;
  for (std::size_t at : splits) {
    out += dec.push(std::string_view(input).substr(from, at - from));
    from = at;
  }
  out += dec.push(std::string_view(input).substr(from));
  // Must follow the last push; without it a truncated tail would be missing from the output.
  out += dec.finish();
  return out;
}

TEST(Utf8Stream, EveryChunkBoundaryGivesTheOneShotResult) {
  std::vector<LossyCase> cases = lossy_cases();
  cases.push_back({"multi-byte text", "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80y\xF4\x8F\xBF\xBF",
                   "x\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80y\xF4\x8F\xBF\xBF"});
  for (const LossyCase& c : cases) {
    // Both ends are included, so an empty first or last piece is tried as well.
    for (std::size_t i = 0; i <= c.input.size(); ++i) {
      EXPECT_EQ(stream(c.input, {i}), c.expected) << c.what << " split at " << i;
      // Starting at j = i puts an empty piece in the middle, which must not disturb a held-back
      // sequence.
      for (std::size_t j = i; j <= c.input.size(); ++j) {
        EXPECT_EQ(stream(c.input, {i, j}), c.expected) << c.what << " splits " << i << "," << j;
      }
    }
    // With a split before every byte but the first, each multi-byte character has to be gathered
    // over several pushes.
    std::vector<std::size_t> every;
    for (std::size_t i = 1; i < c.input.size(); ++i) every.push_back(i);
    EXPECT_EQ(stream(c.input, every), c.expected) << c.what << " byte by byte";
  }
}

TEST(Utf8Stream, HoldsBackAnIncompleteTailUntilCompletedOrFinished) {
  StreamDecoder dec;
  // Only the unfinished F0 9F is held back; the text before it is returned at once.
  EXPECT_EQ(dec.push("ab\xF0\x9F"), "ab");
  EXPECT_TRUE(dec.has_pending());
  EXPECT_EQ(dec.push(""), "");
  EXPECT_EQ(dec.push("\x98"), "");
  // The fourth byte completes the character, which comes out whole ahead of the text that follows
  // it.
  EXPECT_EQ(dec.push("\x80!"), "\xF0\x9F\x98\x80!");
  EXPECT_FALSE(dec.has_pending());

  // An invalid continuation ends the held-back part with one replacement.
  EXPECT_EQ(dec.push("\xE2\x82"), "");
  EXPECT_EQ(dec.push("z"), kFffd + "z");

  // finish() flushes the tail as one U+FFFD and leaves a fresh decoder.
  EXPECT_EQ(dec.push("q\xE2"), "q");
  EXPECT_EQ(dec.finish(), kFffd);
  EXPECT_FALSE(dec.has_pending());
  // These two bytes would have completed the E2 pushed earlier. As finish() has already given that
  // up, each is a stray and gets its own replacement.
  EXPECT_EQ(dec.push("\x82\xAC"), kFffd + kFffd);
  EXPECT_EQ(dec.finish(), "");
}

// Newline, return and tab get short escapes, other controls and the two separators their code
// point in braces, and ill-formed bytes their value, all in lower-case hex. The case with a zero
// byte passes its length, because a plain literal would end there.
TEST(Utf8Chars, EscapeControlsKeepsANameOnOneShownLine) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"src/main.rs", "src/main.rs"},
      {"caf\xC3\xA9 \xE2\x82\xAC.txt", "caf\xC3\xA9 \xE2\x82\xAC.txt"},
      {"a\nsrc/lib.rs:1: forged", "a\\nsrc/lib.rs:1: forged"},
      {"a\rb\tc", "a\\rb\\tc"},
      {std::string("a\0b", 3), "a\\u{0}b"},
      {"\x1b[31mred\x7f", "\\u{1b}[31mred\\u{7f}"},
      {"c1\xC2\x85\xC2\x9F", "c1\\u{85}\\u{9f}"},                  // NEL and C1
      {"ls\xE2\x80\xA8ps\xE2\x80\xA9", "ls\\u{2028}ps\\u{2029}"},  // line, paragraph separators
      {"bad\xFF.txt", "bad\\xff.txt"},
      {"cut\xE2\x82", "cut\\xe2\\x82"},
      {"\xC0\xAFover", "\\xc0\\xafover"},  // overlong '/'
      {"back\\slash", "back\\slash"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(escape_controls(c.in), c.want) << c.in;
}

// Unlike escape_controls, this writes upper-case hex and touches nothing but ill-formed bytes.
TEST(Utf8Chars, EscapeInvalidWritesEachBadByteAndKeepsTheRest) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"tests::area", "tests::area"},
      {"caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80", "caf\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x98\x80"},
      // Controls are valid UTF-8 and stay.
      {"a\tb\x1b", "a\tb\x1b"},
      {"bad\xFF.rs", "bad\\xFF.rs"},
      {"\xfe\xff", "\\xFE\\xFF"},
      // A truncated sequence is escaped byte by byte, the character after
      // it kept.
      {"cut\xE2\x82x", "cut\\xE2\\x82x"},
      {"end\xF0\x9F\x98", "end\\xF0\\x9F\\x98"},
      {"\xC0\xAFover", "\\xC0\\xAFover"},    // overlong '/'
      {"\xED\xA0\x80sur", "\\xED\\xA0\\x80sur"},  // a surrogate
      {"lone\x80\x80", "lone\\x80\\x80"},
      {"", ""},
  };
  for (const auto& c : cases) {
    const std::string got = escape_invalid(c.in);
    EXPECT_EQ(got, c.want) << c.in;
    // The escapes are plain ASCII, so the result is valid however broken the input was.
    EXPECT_TRUE(is_valid(got)) << c.in;
  }
}

}  // namespace
}  // namespace vireton::utf8

namespace vireton::utf8 {
namespace {

TEST(Utf8Chars, DecodeCharStepsOverBadBytesOneAtATime) {
  const std::string s = "a\xC3\xA9\xFF\xE2\x82\xAC\xF0\x9F\x98\x80\xE2\x82";
  std::vector<std::optional<char32_t>> got;
  // The loop has no step of its own: decode_char moves pos, by one for a bad byte, and the loop
  // would not end if it stayed put. The final E2 82 therefore gives two empty results, where
  // decode_lossy writes a single replacement for a truncated sequence.
  for (std::size_t pos = 0; pos < s.size();) got.push_back(decode_char(s, pos));
  const std::vector<std::optional<char32_t>> want = {U'a', U'\u00E9', std::nullopt, U'\u20AC',
                                                     U'\U0001F600', std::nullopt, std::nullopt};
  EXPECT_EQ(got, want);
  std::string round;
  // Encodes just the four good characters, so the bad bytes of s are absent from the result.
  for (char32_t c : {U'a', U'\u00E9', U'\u20AC', U'\U0001F600'}) append_char(round, c);
  EXPECT_EQ(round, "a\xC3\xA9\xE2\x82\xAC\xF0\x9F\x98\x80");
}

TEST(Utf8Chars, TrimRemovesUnicodeWhiteSpaceOnly) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"  x  ", "x"},
      {"\xE3\x80\x80\tx y\xC2\xA0\n", "x y"},  // ideographic space, no-break space
      {" \t\n\v\f\r x \r\n", "x"},
      {"\xC2\x85\xC2\xA0x\xE1\x9A\x80\xE2\x80\x80\xE2\x80\x8A", "x"},
      {"\xE2\x80\xA8\xE2\x80\xA9\xE2\x80\xAFx\xE2\x81\x9F\xE3\x80\x80", "x"},
      {"\xE2\x80\x8Bx\xE2\x80\x8B", "\xE2\x80\x8Bx\xE2\x80\x8B"},  // zero width: not space
      {" \xFF ", "\xFF"},
      {"\xA0x\xA0", "\xA0x\xA0"},  // bare bytes
      {"\xC0\xA0x", "\xC0\xA0x"},  // overlong space
      {"x \xE3\x80", "x \xE3\x80"},  // cut sequence
      {" \r\n\xC2\x85 ", ""},
      {"", ""},
  };
  // Trimming goes by decoded characters, not byte values: a lone A0 stays although U+00A0 is white
  // space, because the byte by itself is not that character.
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.want) << c.in;
  EXPECT_EQ(trim_white_space_start(" a "), "a ");
  EXPECT_EQ(trim_white_space_end(" a "), " a");
  EXPECT_TRUE(is_blank("\xE3\x80\x80\n"));
  // These are the first two bytes of the ideographic space; cut short, they count as content and
  // not as white space.
  EXPECT_FALSE(is_blank("\xE3\x80"));
}

}  // namespace
}  // namespace vireton::utf8
