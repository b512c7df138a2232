/*
 * Checks the JSON writer from the bottom up: string quoting and its size measure, number
 * formatting, the Writer's two styles, and the helpers that turn a generic or parsed value into
 * text. Expected output is mostly spelled out byte by byte; elsewhere nlohmann's dump, the kit's
 * own parser or the length of the written text serves as the reference. Two helpers, write_sample
 * and write_record, make fixed sequences of Writer calls, so that one sequence can be compared
 * across styles or starting depths.
 */
#include "vireton/base/json/write.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "vireton/base/json/parse.h"

namespace vireton::json {
namespace {

TEST(JsonWrite, EscapesExactlyTheRequiredCharacters) {
  EXPECT_EQ(quote("a\"b\\c/d\x7F\x01\x1B\b\f\n\r\t\xC3\xA9\xF0\x9F\x98\x80"),
            "\"a\\\"b\\\\c/d\x7F\\u0001\\u001b\\b\\f\\n\\r\\t\xC3\xA9\xF0\x9F\x98\x80\"");
  // The explicit length keeps the leading NUL; built from the bare literal, the string would end
  // before its first character.
  EXPECT_EQ(quote(std::string("\0x", 2)), "\"\\u0000x\"");
  EXPECT_EQ(quote(""), "\"\"");
}

TEST(JsonWrite, EscapingAgreesWithTheGenericWriterOnValidText) {
  std::string every_ascii;
  for (int c = 0; c < 0x80; ++c) every_ascii += static_cast<char>(c);
  // The last character, C2 85, is the control character U+0085. It lies above ASCII, so both
  // writers must leave it unescaped.
  for (const std::string& s : {every_ascii, std::string("caf\xC3\xA9 \xE4\xB8\xAD \xF0\x9F\x98\x80 \xC2\x85")}) {
    EXPECT_EQ(quote(s), nlohmann::json(s).dump());
  }
}

TEST(JsonWrite, IllFormedUtf8IsWrittenLossily) {
  // Each maximal run of bytes that could have begun a valid character becomes one U+FFFD. E2 82 is
  // such a run, so it gives one. C0 can never start a character, and A0 may not follow ED, so in
  // those rows every byte is replaced separately.
  const std::pair<std::string, std::string> cases[] = {
      {"a\xFF" "b", "\"a\xEF\xBF\xBD" "b\""},
      {"\xE2\x82x", "\"\xEF\xBF\xBDx\""},              // one maximal subpart
      {"\xF0\x9F\x98", "\"\xEF\xBF\xBD\""},            // cut short at the end
      {"\xC0\xAF", "\"\xEF\xBF\xBD\xEF\xBF\xBD\""},    // overlong: two
      {"\xED\xA0\x80", "\"\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\""},  // surrogate: three
      {"\x80\"", "\"\xEF\xBF\xBD\\\"\""},
  };
  for (const auto& [in, out] : cases) EXPECT_EQ(quote(in), out);
  // A generic value holding such a string writes; nlohmann's dump throws.
  const nlohmann::json j = {{"k", "a\xFF"}};
  EXPECT_THROW((void)j.dump(), nlohmann::json::type_error);
  EXPECT_EQ(compact_text(j), "{\"k\":\"a\xEF\xBF\xBD\"}");
}

// Plain runs are copied a word at a time: each special byte, placed at
// every offset around the word edges, is still written as it must be.
TEST(JsonWrite, EscapesWhereverTheSpecialBytesFall) {
  const std::pair<std::string, std::string> specials[] = {
      {"\"", "\\\""},        {"\\", "\\\\"},          {"\n", "\\n"},
      {"\x1B", "\\u001b"},    {"\x7F", "\x7F"},            {"\xC3\xA9", "\xC3\xA9"},
      {"\x80", "\xEF\xBF\xBD"}, {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  // The special bytes start at each offset from 0 to 19 while the filler stays at 19 bytes. At
  // offset 7, for example, the two bytes of C3 A9 lie on either side of an eight-byte edge.
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string head(at, 'a');
    const std::string tail(19 - at, 'b');
    for (const auto& [in, out] : specials) {
      EXPECT_EQ(quote(head + in + tail), "\"" + head + out + tail + "\"") << at;
      // The extra 2 is for the surrounding quotes; the rest is the length after escaping or
      // replacement, not the input length.
      EXPECT_EQ(quoted_size(head + in + tail), head.size() + out.size() + tail.size() + 2) << at;
    }
  }
  // Every byte, and cut or bad sequences, sized as written.
  for (unsigned b = 0; b < 256; ++b) {
    // The byte is tried at the start, after eight plain bytes, and after E0 A0, where 80 to BF
    // completes a three-byte character and anything else leaves it cut. The second and third texts
    // also end in an unfinished sequence.
    for (const std::string& text : {std::string(1, static_cast<char>(b)) + "x",
                                   "abcdefgh" + std::string(1, static_cast<char>(b)) + "\xC3",
                                   "\xE0\xA0" + std::string(1, static_cast<char>(b)) + "\xF0\x90\x80"}) {
      EXPECT_EQ(quoted_size(text), quote(text).size()) << b;
    }
  }
}

TEST(JsonWrite, DoublesUseTheShortestTextInRyuLayout) {
  // Rows come in pairs around the layout limits: 1e-5 and 1e15 are written out in full, while 1e-6
  // and 1e16 switch to an exponent. 9007199254740993 has no exact double, so the literal itself
  // already rounds to the even neighbour ending in 2. NaN and the infinities have no JSON form and
  // become null.
  const std::pair<double, const char*> cases[] = {
      {0.0, "0.0"},
      {-0.0, "-0.0"},
      {1.0, "1.0"},
      {123.0, "123.0"},
      {0.2, "0.2"},
      {-1.5, "-1.5"},
      {1.0 / 3, "0.3333333333333333"},
      {0.001234, "0.001234"},
      {1e-5, "0.00001"},
      {1.2345e-5, "0.000012345"},
      {1e-6, "1e-6"},
      {1e-7, "1e-7"},
      {2.5e-8, "2.5e-8"},
      {1e15, "1000000000000000.0"},
      {9007199254740993.0, "9007199254740992.0"},
      {1234567890123456.7, "1234567890123456.8"},
      {1e16, "1e16"},
      {1.2345678901234568e16, "1.2345678901234568e16"},
      {-1.5e20, "-1.5e20"},
      {1.5e300, "1.5e300"},
      {1.7976931348623157e308, "1.7976931348623157e308"},
      {5e-324, "5e-324"},
      {std::numeric_limits<double>::quiet_NaN(), "null"},
      {std::numeric_limits<double>::infinity(), "null"},
      {-std::numeric_limits<double>::infinity(), "null"},
  };
  for (const auto& [d, text] : cases) EXPECT_EQ(format_f64(d), text) << text;
}

// The switch to an exponent falls elsewhere than for doubles: 1e-6 is still written in full and
// 1e13 no longer is. Digits must be the shortest for a float; widened to double first, 0.2f would
// come out as 0.20000000298023224.
TEST(JsonWrite, FloatsUseTheirOwnThresholds) {
  const std::pair<float, const char*> cases[] = {
      {0.0f, "0.0"},
      {0.2f, "0.2"},
      {0.1f, "0.1"},
      {1.0f, "1.0"},
      {16777216.0f, "16777216.0"},
      {1e12f, "1000000000000.0"},
      {1e13f, "1e13"},
      {1e-6f, "0.000001"},
      {1e-7f, "1e-7"},
      {3.4028235e38f, "3.4028235e38"},
      {-2.5e-10f, "-2.5e-10"},
      {std::numeric_limits<float>::quiet_NaN(), "null"},
  };
  for (const auto& [f, text] : cases) EXPECT_EQ(format_f32(f), text) << text;
}

TEST(JsonWrite, NumberTextsReadBackToTheSameValue) {
  // The fixed seed makes a failure repeatable. Raw 64-bit patterns reach every exponent range,
  // subnormals included, which drawing from a numeric interval would hardly do.
  std::mt19937_64 rng(12345);
  for (int i = 0; i < 20000; ++i) {
    double d = 0;
    do {
      const std::uint64_t bits = rng();
      static_assert(sizeof bits == sizeof d);
      std::memcpy(&d, &bits, sizeof d);
    } while (!std::isfinite(d));
    const std::string text = format_f64(d);
    const Value back = parse(text);
    // Whole numbers must read back as floating too, which is why the text keeps a ".0" or an
    // exponent.
    ASSERT_EQ(back.kind(), Kind::floating) << text;
    ASSERT_EQ(back.as_float(), d) << text;
    const float f = static_cast<float>(d);
    // Doubles beyond float's range become infinite and are skipped here, since they would be
    // written as null.
    if (std::isfinite(f)) {
      const std::string ftext = format_f32(f);
      float fb = 0;
      // Read straight into a float, so the text is rounded once, to the type it was written from.
      std::from_chars(ftext.data(), ftext.data() + ftext.size(), fb);
      ASSERT_EQ(fb, f) << ftext;
    }
  }
}

void write_sample(Writer& w) {
  w.begin_object();
  w.key("s").string("x\ty");
  w.key("u").u64(18446744073709551615ULL);
  // Written as a subtraction because 9223372036854775808 does not fit a long long, so the minimum
  // cannot be a single literal.
  w.key("i").i64(-9223372036854775807LL - 1);
  w.key("f").f64(2.0);
  w.key("t").f32(0.2f);
  w.key("b").boolean(false);
  w.key("n").null();
  w.key("ea").begin_array().end_array();
  w.key("eo").begin_object().end_object();
  w.key("l").begin_array().u64(1).begin_object().key("k").string("v").end_object().begin_array().end_array().end_array();
  w.end_object();
}

// The measure of a value's compact text is that text's length, whatever
// needs escaping, replacing or formatting in it, and counts each value.
TEST(JsonWrite, CompactTextSizeIsTheCompactTextsLength) {
  struct Case {
    nlohmann::json value;
    // Counts containers as well as scalars, but not keys: an array of four zeros is 5, and an
    // object with three scalar members is 4.
    std::size_t values;
  };
  const std::vector<Case> cases = {
      {nlohmann::json::array({0, 0, 0, 0}), 5},
      {nlohmann::json::object(), 1},
      {nlohmann::json::array(), 1},
      {nullptr, 1},
      {{{"k\"\n", "tab\there \x01 \xC3\xA9 bad\xFF\xC3"}, {"n", -12345}, {"f", 0.1}}, 4},
      {{{"big", 18446744073709551615ULL}, {"tiny", 1e-300}, {"inf", INFINITY}, {"t", true}}, 5},
      {{{"nested", {{"a", {1, {{"b", {nullptr, "x"}}}}}}}}, 8},
  };
  for (const Case& c : cases) {
    // The replace handler is needed because one case holds ill-formed UTF-8, on which the default
    // dump throws.
    SCOPED_TRACE(c.value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
    const TextSize size = compact_text_size(c.value);
    EXPECT_EQ(size.bytes, compact_text(c.value).size());
    EXPECT_EQ(size.values, c.values);
  }
  // Counting stops once past the limit, which the count then exceeds.
  const nlohmann::json many(std::vector<int>(100000, 7));
  const TextSize cut = compact_text_size(many, 100);
  EXPECT_GT(cut.bytes, 100U);
  // Each element is one digit, so ten of them cannot pass 100 bytes by themselves. The count must
  // take in bytes for elements not yet visited.
  EXPECT_LT(cut.values, 10U);
  EXPECT_EQ(compact_text_size(many).bytes, compact_text(many).size());
}

TEST(JsonWrite, CompactGoldenBytes) {
  std::string out;
  Writer w(out);
  write_sample(w);
  EXPECT_EQ(out,
            R"({"s":"x\ty","u":18446744073709551615,"i":-9223372036854775808,"f":2.0,"t":0.2,)"
            R"("b":false,"n":null,"ea":[],"eo":{},"l":[1,{"k":"v"},[]]})");
}

// Empty containers stay on one line even in the pretty style, while filled ones put each element
// on its own line, two spaces deeper.
TEST(JsonWrite, PrettyGoldenBytesAtDepthZero) {
  std::string out;
  Writer w(out, Style::pretty);
  write_sample(w);
  EXPECT_EQ(out,
            "{\n"
            "  \"s\": \"x\\ty\",\n"
            "  \"u\": 18446744073709551615,\n"
            "  \"i\": -9223372036854775808,\n"
            "  \"f\": 2.0,\n"
            "  \"t\": 0.2,\n"
            "  \"b\": false,\n"
            "  \"n\": null,\n"
            "  \"ea\": [],\n"
            "  \"eo\": {},\n"
            "  \"l\": [\n"
            "    1,\n"
            "    {\n"
            "      \"k\": \"v\"\n"
            "    },\n"
            "    []\n"
            "  ]\n"
            "}");
}

// A record writer called inside a containing document, and the same record
// started by a writer made at the containing document's depth.
void write_record(Writer& w) {
  w.begin_object().key("id").string("a").key("tags").begin_array().string("x").end_array().end_object();
}

TEST(JsonWrite, PrettyNestedRecordIndentsByItsDepth) {
  std::string doc;
  Writer w(doc, Style::pretty);
  w.begin_object().key("schema_version").u64(2).key("state");
  write_record(w);
  w.end_object();
  EXPECT_EQ(doc,
            "{\n"
            "  \"schema_version\": 2,\n"
            "  \"state\": {\n"
            "    \"id\": \"a\",\n"
            "    \"tags\": [\n"
            "      \"x\"\n"
            "    ]\n"
            "  }\n"
            "}");
  std::string part;
  // Starting at depth 1 puts members at four spaces and the closing brace at two. The opening
  // brace gets no indent because it follows a key, so the text matches what stands after "state"
  // above.
  Writer nested(part, Style::pretty, 1);
  write_record(nested);
  EXPECT_EQ(part, "{\n    \"id\": \"a\",\n    \"tags\": [\n      \"x\"\n    ]\n  }");
  // Closing the record returns the writer to its starting depth, not to zero.
  EXPECT_EQ(nested.depth(), 1U);
}

TEST(JsonWrite, EmptyContainersAndScalarsAtTheTop) {
  std::string a;
  Writer(a, Style::pretty).begin_object().end_object();
  EXPECT_EQ(a, "{}");
  std::string b;
  // A starting depth adds nothing to an empty container, as no line break is written.
  Writer(b, Style::pretty, 3).begin_array().end_array();
  EXPECT_EQ(b, "[]");
  std::string c;
  Writer(c, Style::pretty).string("x");
  EXPECT_EQ(c, "\"x\"");
}

TEST(JsonWrite, GenericValuesMatchTheGenericDumpLayout) {
  const nlohmann::json samples[] = {
      nlohmann::json::parse(R"({"b":{"y":[1,-2,{"z":[]}],"x":{}},"a":"s\n\u0001/","c":[[],[[true,null]]]})"),
      nlohmann::json::parse("[]"),
      nlohmann::json::parse("{}"),
      nlohmann::json::parse(R"({"B":1,"a":2,"ab":3,"\u00e9":4})"),
      nlohmann::json::parse("[18446744073709551615,-9223372036854775808,0]"),
  };
  // nlohmann's default object sorts its keys by bytes, so "b" before "a" in the source comes out
  // reversed in both writers, and "B" precedes "a".
  for (const auto& j : samples) {
    EXPECT_EQ(compact_text(j), j.dump());
    EXPECT_EQ(pretty_text(j), j.dump(2));
  }
  // Floats use this kit's layout, not the generic dump's.
  const nlohmann::json f = {{"a", 1e16}, {"b", 0.5}, {"c", 3.0}};
  EXPECT_EQ(compact_text(f), R"({"a":1e16,"b":0.5,"c":3.0})");
  // At depth 2 the element is indented by (2 + 1) * 2 = 6 spaces and the closing bracket by 4.
  EXPECT_EQ(pretty_text(nlohmann::json::array({1}), 2), "[\n      1\n    ]");
}

TEST(JsonWrite, ParsedValuesWriteBackInDocumentOrder) {
  // The keys are out of order and "b" and "c" appear twice, so a Value that sorted or merged
  // members would fail here. The -0.0 checks that the sign of zero survives parsing.
  const std::string text = R"({"b":[1,-2,2.5,"x"],"a":null,"b":{"c":true,"c":false},"e":-0.0})";
  std::string out;
  Writer(out).value(parse(text));
  EXPECT_EQ(out, text);
  std::string again;
  Writer(again).value(parse(out));
  EXPECT_EQ(again, out);
}

}  // namespace
}  // namespace vireton::json
