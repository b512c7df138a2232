/*
 * Feeds texts to the JSON parser and checks either the Value tree that comes back or the typed
 * failure. Refused texts go through parse_failure, which turns a ReadError into its message so
 * that tables can compare whole strings, line and column included. Accepted texts are checked by
 * walking the Value for kinds, decoded strings, repeated members and positions. The last tests
 * cover the two limits a caller can pass in, nesting depth and a shared value budget, and the
 * word-wise string scan.
 */
#include "vireton/base/json/parse.h"

#include <gtest/gtest.h>

#include <cmath>
#include <string>

#include "vireton/base/json/scan.h"
#include "vireton/base/json/error.h"
#include "vireton/base/json/write.h"

namespace vireton::json {
namespace {

// Gives the message of a syntax failure, or "(parsed)" when the text is accepted, so a case that
// wrongly succeeds shows up as a plain string mismatch. An Error without a ReadError is passed on
// and never matched by its text.
std::string parse_failure(std::string_view text, std::size_t max_depth = 128) {
  try {
    parse(text, {.max_depth = max_depth});
  } catch (const Error& e) {
    if (e.find<ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(parsed)";
}

struct SyntaxCase {
  std::string text;
  std::string message;
};

TEST(JsonParse, SyntaxFailuresCarryReaderTextsAndPositions) {
  const SyntaxCase cases[] = {
      {"", "EOF while parsing a value at line 1 column 0"},
      {"   ", "EOF while parsing a value at line 1 column 3"},
      {"[", "EOF while parsing a list at line 1 column 1"},
      {"[1", "EOF while parsing a list at line 1 column 2"},
      {"{", "EOF while parsing an object at line 1 column 1"},
      {R"({"a")", "EOF while parsing an object at line 1 column 4"},
      {R"({"a":)", "EOF while parsing a value at line 1 column 5"},
      {R"("abc)", "EOF while parsing a string at line 1 column 4"},
      {R"({"a" 1})", "expected `:` at line 1 column 6"},
      {"[1 2]", "expected `,` or `]` at line 1 column 4"},
      {R"({"a":1 "b":2})", "expected `,` or `}` at line 1 column 8"},
      {"nul", "EOF while parsing a value at line 1 column 3"},
      {"nulx", "expected ident at line 1 column 4"},
      {"[tru]", "expected ident at line 1 column 5"},
      {"[x]", "expected value at line 1 column 2"},
      {"\xFF", "expected value at line 1 column 1"},
      {R"("\x")", "invalid escape at line 1 column 3"},
      {"01", "invalid number at line 1 column 2"},
      {"-", "EOF while parsing a value at line 1 column 1"},
      {"-a", "invalid number at line 1 column 2"},
      {"1.", "EOF while parsing a value at line 1 column 2"},
      {"1.x", "invalid number at line 1 column 3"},
      {"1e", "EOF while parsing a value at line 1 column 2"},
      {"1e+", "EOF while parsing a value at line 1 column 3"},
      {"1ex", "invalid number at line 1 column 3"},
      {"1e400", "number out of range at line 1 column 5"},
      {"[-1.5e999]", "number out of range at line 1 column 9"},
      {R"("\u12")", "EOF while parsing a string at line 1 column 6"},
      {R"("\u12G4")", "invalid escape at line 1 column 7"},
      {R"("\uDC00")", "lone leading surrogate in hex escape at line 1 column 7"},
      {R"("\uD800")", "unexpected end of hex escape at line 1 column 8"},
      {R"("\uD800\n")", "unexpected end of hex escape at line 1 column 9"},
      {R"("\uD800\u0041")", "lone leading surrogate in hex escape at line 1 column 13"},
      {R"("\uD800)", "EOF while parsing a string at line 1 column 7"},
      {"\"a\x01\"", "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 3"},
      {"\"a\nb\"", "control character (\\u0000-\\u001F) found while parsing a string at line 2 column 0"},
      {"{1:2}", "key must be a string at line 1 column 2"},
      {R"({"a":1,2})", "key must be a string at line 1 column 8"},
      {R"({"a":1,})", "trailing comma at line 1 column 8"},
      {"[1,]", "trailing comma at line 1 column 4"},
      {"[1,", "EOF while parsing a value at line 1 column 3"},
      {R"({"a":1,)", "EOF while parsing a value at line 1 column 7"},
      {"1 2", "trailing characters at line 1 column 3"},
      {"{} x", "trailing characters at line 1 column 4"},
      {"\"a\xFF" "b\"", "invalid unicode code point at line 1 column 5"},
      {"[\n1,\n2 3]", "expected `,` or `]` at line 3 column 3"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(parse_failure(c.text), c.message) << "input: " << c.text;
  }
}

TEST(JsonParse, SyntaxFailureIsATypedErrorWithReasonAndPosition) {
  try {
    // The second line has two spaces and then tru in columns 3 to 5, so the space at column 6 is
    // the byte that breaks the word.
    parse("{\"a\":\n  tru }");
    FAIL();
  } catch (const Error& error) {
    const ReadError* e = error.find<ReadError>();
    ASSERT_NE(e, nullptr) << error.what();
    EXPECT_EQ(e->reason(), "expected ident");
    EXPECT_EQ(e->position(), (Position{2, 6}));
    // Wrapping puts a message in front and must keep the ReadError findable, so callers can add
    // context without losing reason and position.
    const Error wrapped = error.context("parsing f.json");
    const auto* failure = wrapped.find<ReadError>();
    ASSERT_NE(failure, nullptr);
    EXPECT_EQ(failure->reason(), "expected ident");
    EXPECT_EQ(wrapped.alternate(), "parsing f.json: expected ident at line 2 column 6");
  }
}

// Spelling decides the kind as well as size: an exponent makes 1e2 floating though it is whole,
// and an integer one step beyond the 64-bit edges turns floating instead of failing. A number too
// small for a double becomes zero, as does a zero with a huge exponent.
TEST(JsonParse, NumbersFallIntoThreeKinds) {
  struct Case {
    std::string text;
    Kind kind;
    double value;  // compared as a double for every kind
  };
  const Case cases[] = {
      {"0", Kind::unsigned_integer, 0},
      {"18446744073709551615", Kind::unsigned_integer, 18446744073709551615.0},
      {"18446744073709551616", Kind::floating, 18446744073709551616.0},
      {"123456789012345678901234567890", Kind::floating, 1.2345678901234568e29},
      {"-1", Kind::negative_integer, -1},
      {"-9223372036854775808", Kind::negative_integer, -9223372036854775808.0},
      {"-9223372036854775809", Kind::floating, -9223372036854775809.0},
      {"-18446744073709551616", Kind::floating, -18446744073709551616.0},
      {"1.0", Kind::floating, 1.0},
      {"1e2", Kind::floating, 100},
      {"1E-2", Kind::floating, 0.01},
      {"2.5e+3", Kind::floating, 2500},
      {"0.1", Kind::floating, 0.1},
      {"1e-400", Kind::floating, 0.0},
      {"0e999999999999", Kind::floating, 0.0},
      {"4.9e-324", Kind::floating, 4.9e-324},
      {"1.7976931348623157e308", Kind::floating, 1.7976931348623157e308},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    EXPECT_EQ(v.kind(), c.kind) << c.text;
    EXPECT_EQ(v.number_as_double(), c.value) << c.text;
  }
  // The comparison as doubles cannot prove the edge integers exact, since 18446744073709551615
  // rounds to the same double as its neighbour 18446744073709551616. The typed getters can.
  EXPECT_EQ(parse("18446744073709551615").as_unsigned(), 18446744073709551615ULL);
  EXPECT_EQ(parse("-9223372036854775808").as_negative(), INT64_MIN);
  EXPECT_EQ(parse("-42").as_negative(), -42);
}

TEST(JsonParse, MinusZeroIsAFloat) {
  for (const char* text : {"-0", "-0.0", "-0e5", "-1e-400"}) {
    const Value v = parse(text);
    ASSERT_EQ(v.kind(), Kind::floating) << text;
    EXPECT_EQ(v.as_float(), 0.0) << text;
    // -0.0 compares equal to 0.0, so the check above would accept a lost sign; signbit tells them
    // apart.
    EXPECT_TRUE(std::signbit(v.as_float())) << text;
  }
  EXPECT_EQ(parse("0").kind(), Kind::unsigned_integer);
}

TEST(JsonParse, StringsDecodeEscapesAndKeepRawUtf8) {
  EXPECT_EQ(parse(R"("a\"b\\c\/d\b\f\n\r\t")").as_string(), "a\"b\\c/d\b\f\n\r\t");
  EXPECT_EQ(parse(R"("\u00e9\u4E2D")").as_string(), "\xC3\xA9\xE4\xB8\xAD");
  // The halves combine to one code point, 0x10000 + 0x3D * 0x400 + 0x200 = 0x1F600, which takes
  // four bytes in UTF-8.
  EXPECT_EQ(parse(R"("\ud83d\ude00")").as_string(), "\xF0\x9F\x98\x80");  // one character
  // The length is given because building from a bare literal would stop at the zero byte.
  EXPECT_EQ(parse(R"("a\u0000b")").as_string(), std::string("a\0b", 3));
  EXPECT_EQ(parse("\"caf\xC3\xA9 \xF0\x9F\x98\x80\"").as_string(), "caf\xC3\xA9 \xF0\x9F\x98\x80");
  EXPECT_EQ(parse("\"\x7F\"").as_string(), "\x7F");
}

TEST(JsonParse, IllFormedUtf8InStringsIsRefused) {
  const char* cases[] = {
      "\"\xC0\xAF\"",          // overlong
      "\"\xE0\x80\xAF\"",      // overlong
      "\"\xED\xA0\x80\"",      // an encoded surrogate
      "\"\xF4\x90\x80\x80\"",  // above U+10FFFF
      "\"\xC3\"",              // cut short
      "\"\x80\"",              // lone continuation byte
      "\"\xE2\x82\\n\"",       // cut short by an escape
  };
  for (const char* text : cases) {
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    // The column is left out because it varies with the string's length.
    EXPECT_EQ(parse_failure(text).rfind("invalid unicode code point at line 1", 0), 0U) << text;
  }
}

// as_object gives a sequence, not a map: a repeated name adds a member and replaces nothing, so
// two names yield four members here.
TEST(JsonParse, ObjectsKeepRepeatedMembersInDocumentOrder) {
  const Value v = parse(R"({"b":1,"a":2,"b":null,"a":{"a":3}})");
  const Object& members = v.as_object();
  ASSERT_EQ(members.size(), 4U);
  EXPECT_EQ(members[0].name, "b");
  EXPECT_EQ(members[0].value.as_unsigned(), 1U);
  EXPECT_EQ(members[1].name, "a");
  EXPECT_EQ(members[2].name, "b");
  EXPECT_TRUE(members[2].value.is_null());
  EXPECT_EQ(members[3].name, "a");
  EXPECT_EQ(members[3].value.as_object()[0].value.as_unsigned(), 3U);
}

// A repeated name is looked up as a JSON map keeps it: the later value.
TEST(JsonParse, FindTakesTheLastOfARepeatedName) {
  const struct {
    const char* text;
    const char* name;
    const char* found;  // compact text of what find gives; null: nothing
  } cases[] = {
      {R"({"a":1})", "a", "1"},
      {R"({"a":1,"a":2})", "a", "2"},
      {R"({"b":1,"a":2,"b":null,"a":{"a":3}})", "a", R"({"a":3})"},
      {R"({"b":1,"a":2,"b":null,"a":{"a":3}})", "b", "null"},
      {R"({"a":"x","b":0,"a":"y","a":"z"})", "a", R"("z")"},
      {R"({"a":1,"a":2})", "c", nullptr},
      {R"({})", "a", nullptr},
      {R"([{"a":1}])", "a", nullptr},
      {R"("a")", "a", nullptr},
  };
  for (const auto& c : cases) {
    const Value v = parse(c.text);
    const Value* found = v.find(c.name);
    // Null is expected for an absent name and also for a value that is not an object, where find
    // gives null instead of failing.
    if (c.found == nullptr) {
      EXPECT_EQ(found, nullptr) << c.text;
      continue;
    }
    ASSERT_NE(found, nullptr) << c.text;
    std::string text;
    Writer(text).value(*found);
    EXPECT_EQ(text, c.found) << c.text;
  }
}

// A position is that of the first byte, opening quote or bracket included. A tab counts as one
// column: on the third line it is column 1, the name "b" starts at 2 and its value at 7.
TEST(JsonParse, ValuesKnowWhereTheyStood) {
  const Value v = parse("{\n  \"a\": [1, true],\n\t\"b\" :\"x\"\n}");
  EXPECT_EQ(v.position(), (Position{1, 1}));
  const Object& m = v.as_object();
  EXPECT_EQ(m[0].name_position, (Position{2, 3}));
  EXPECT_EQ(m[0].value.position(), (Position{2, 8}));
  EXPECT_EQ(m[0].value.as_array()[0].position(), (Position{2, 9}));
  EXPECT_EQ(m[0].value.as_array()[1].position(), (Position{2, 12}));
  EXPECT_EQ(m[1].name_position, (Position{3, 2}));
  EXPECT_EQ(m[1].value.position(), (Position{3, 7}));
}

TEST(JsonParse, WhitespaceIsOnlySpaceTabCarriageReturnAndLineFeed) {
  EXPECT_EQ(parse(" \t\r\n[ 1 ,\t2 ]\r\n ").as_array().size(), 2U);
  EXPECT_EQ(parse_failure("\f1"), "expected value at line 1 column 1");
  EXPECT_EQ(parse_failure("1\v"), "trailing characters at line 1 column 2");
  // The literal is split because a hex escape takes every hex digit that follows, so the 1 would
  // otherwise join \xA0.
  EXPECT_EQ(parse_failure("\xC2\xA0" "1"), "expected value at line 1 column 1");
}

std::string nested(std::size_t levels, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "{\"a\":" : "[";
  s += "0";
  for (std::size_t i = 0; i < levels; ++i) s += objects ? "}" : "]";
  return s;
}

TEST(JsonParse, NestingLimitHoldsAtItsBoundary) {
  // The default allows 128 levels, the outermost counted.
  EXPECT_NO_THROW(parse(nested(128, false)));
  EXPECT_EQ(parse_failure(nested(129, false)), "recursion limit exceeded at line 1 column 129");
  EXPECT_NO_THROW(parse(nested(128, true)));
  // Each object level puts five bytes before the next, so the 129th brace stands at column 128 * 5
  // + 1 = 641.
  EXPECT_EQ(parse_failure(nested(129, true)), "recursion limit exceeded at line 1 column 641");
  // A limit of 127 fails the 128th level.
  EXPECT_NO_THROW(parse(nested(127, false), {.max_depth = 127}));
  EXPECT_EQ(parse_failure(nested(128, false), 127), "recursion limit exceeded at line 1 column 128");
  // Arrays and objects count alike, inside ignored members too.
  std::string mixed = "{\"x\":";
  // The outer object, these 126 alternating levels and the empty array inside make 128. The
  // closing loop runs backwards so that each bracket matches its opener.
  for (int i = 0; i < 126; ++i) mixed += i % 2 ? "[" : "{\"k\":";
  mixed += "[]";
  for (int i = 125; i >= 0; --i) mixed += i % 2 ? "]" : "}";
  mixed += "}";
  EXPECT_EQ(parse_failure(mixed, 127).rfind("recursion limit exceeded", 0), 0U);
  EXPECT_NO_THROW(parse(mixed, {.max_depth = 128}));
}

// A value budget counts every value built, nested ones and containers
// included, across all the parses that share it; the value that finds it
// empty fails, typed, where that value starts.
TEST(JsonParse, AValueBudgetIsSharedAndFailsAtTheValueThatFindsItEmpty) {
  std::size_t budget = 6;
  // The object, the array, its two elements and true: five.
  EXPECT_NO_THROW(parse(R"({"a":[1,2],"b":true})", {.value_budget = &budget}));
  // parse lowers the caller's counter through the pointer, so the 1 left of 6 is what the next
  // call starts with.
  EXPECT_EQ(budget, 1U);
  EXPECT_NO_THROW(parse("null", {.value_budget = &budget}));
  EXPECT_EQ(budget, 0U);
  try {
    parse("[0]", {.value_budget = &budget});
    FAIL() << "parsed past the budget";
  } catch (const Error& e) {
    EXPECT_NE(e.find<ValueLimitExceeded>(), nullptr);
    EXPECT_STREQ(e.what(), "value limit exceeded at line 1 column 1");
  }
  std::size_t room = 3;
  try {
    // The array and two zeros use up the three; the third zero stands at column 6.
    parse("[0,0,0,0]", {.value_budget = &room});
    FAIL() << "parsed past the budget";
  } catch (const Error& e) {
    EXPECT_STREQ(e.what(), "value limit exceeded at line 1 column 6");
  }
  // Other failures stay what they were.
  std::size_t plenty = 100;
  try {
    parse("[1,", {.value_budget = &plenty});
    FAIL() << "a cut-off array parsed";
  } catch (const Error& e) {
    EXPECT_EQ(e.find<ValueLimitExceeded>(), nullptr);
    EXPECT_STREQ(e.what(), "EOF while parsing a value at line 1 column 3");
  }
}

// Strings are scanned a word at a time up to their first byte that is not
// plain: every kind of such byte, placed at every offset around the word
// edges, must be found where the byte-by-byte scan finds it.
TEST(JsonParse, StringsReadTheSameWhereverTheirSpecialBytesFall) {
  for (unsigned b = 0; b < 256; ++b) {
    const auto c = static_cast<char>(b);
    const bool plain = b >= 0x20 && b < 0x80 && c != '"' && c != '\\';
    for (std::size_t at = 0; at < 20; ++at) {
      std::string s(at, 'a');
      s += c;
      // The text is 22 bytes long for every offset, which leaves room for whole words before or
      // after the byte under test.
      s.append(21 - at, 'b');
      // Each start up to the byte shifts the word edges against it. A stopping byte must give its
      // own index, a plain one the full size, since the filler is plain too.
      for (std::size_t from = 0; from <= at; ++from) {
        ASSERT_EQ(detail::skip_plain(s, from), plain ? s.size() : at)
            << "byte " << b << " at " << at << " from " << from;
      }
    }
  }
  struct Case {
    std::string inner;  // between the quotes
    std::string result;  // the string read, or the failure
  };
  for (std::size_t at = 0; at < 20; ++at) {
    const std::string head(at, 'a');
    const std::string tail(19 - at, 'b');
    // The opening quote is column 1 and the head comes next, so with three a's in front the
    // special byte is in column 5.
    const std::string column = std::to_string(at + 2);
    // Ill-formed UTF-8 is again reported at the closing quote, 1 + 19 + 1 + 1 = 22 for every
    // offset. After an early quote the next byte is the first trailing one; when the tail is
    // empty, that is the quote added around the text.
    const Case cases[] = {
        {head + "\\n" + tail, head + "\n" + tail},
        {head + "\xC3\xA9" + tail, head + "\xC3\xA9" + tail},
        {head + "\xF0\x9F\x98\x80" + tail, head + "\xF0\x9F\x98\x80" + tail},
        {head + "\x7F" + tail, head + "\x7F" + tail},
        {head + "\t" + tail,
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column " +
             column},
        {head + "\x80" + tail, "invalid unicode code point at line 1 column " +
                                    std::to_string(head.size() + tail.size() + 3)},
        // The string closes early; what follows it is trailing text.
        {head + "\"" + tail, "trailing characters at line 1 column " + std::to_string(at + 3)},
    };
    for (const Case& c : cases) {
      std::string got;
      try {
        got = parse("\"" + c.inner + "\"").as_string();
      } catch (const Error& e) {
        if (e.find<ReadError>() == nullptr) throw;
        got = e.what();
      }
      EXPECT_EQ(got, c.result) << at;
    }
  }
}

}  // namespace
}  // namespace vireton::json
