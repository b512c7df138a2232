/*
 * Checks the layer that turns a parsed Value into typed data, and the exact wording of its
 * refusals. Most cases pass a text and a reader to failure, which parses, runs the reader and
 * gives back the bare reason or "(ok)". Records are described by a constant shape plus a callback
 * that receives a field's index; tagged enums are read in two steps, the tag by read_tagged and
 * then the remaining members by read_record. read_text joins parsing and reading and adds the
 * position to the message. The last test converts to and from nlohmann::json.
 */
#include "vireton/base/json/read.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace vireton::json {
namespace {

// The reason a reader fails with on `text`, or "(ok)".
template <typename F>
std::string failure(std::string_view text, F&& reader) {
  // Parsing stands outside the try block, so a malformed test text escapes as an exception and is
  // not mistaken for the reader's own refusal.
  const Value v = parse(text);
  try {
    reader(v);
  } catch (const Error& error) {
    const ReadError* e = error.find<ReadError>();
    if (e == nullptr) throw;
    EXPECT_EQ(e->reason(), error.what());  // readers of a Value give the bare reason
    return e->reason();
  }
  return "(ok)";
}

TEST(JsonTexts, NamingRuleAndCountForms) {
  static constexpr std::string_view one[] = {"a"};
  static constexpr std::string_view two[] = {"user", "assistant"};
  static constexpr std::string_view three[] = {"text", "tool_use", "tool_result"};
  // The wording follows the number of names: one stands alone, two are joined by "or", three
  // become a list after "one of", and none has its own ending.
  EXPECT_EQ(unknown_variant("x", one), "unknown variant `x`, expected `a`");
  EXPECT_EQ(unknown_variant("User", two), "unknown variant `User`, expected `user` or `assistant`");
  EXPECT_EQ(unknown_variant("Text", three),
            "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`");
  EXPECT_EQ(unknown_variant("x", {}), "unknown variant `x`, there are no variants");

  // count_form appends the number of members to a record's description and uses the singular for 1
  // but not for 0.
  EXPECT_EQ(count_form(struct_text("MissionState"), 19), "struct MissionState with 19 elements");
  EXPECT_EQ(count_form(struct_text("WireToolCall"), 1), "struct WireToolCall with 1 element");
  EXPECT_EQ(count_form(struct_variant_text("Content", "Text"), 1),
            "struct variant Content::Text with 1 element");
  EXPECT_EQ(count_form(struct_variant_text("Command", "Diffs"), 0),
            "struct variant Command::Diffs with 0 elements");
  EXPECT_EQ(elements_in_sequence(19), "19 elements in sequence");
  EXPECT_EQ(elements_in_sequence(1), "1 element in sequence");
  EXPECT_EQ(elements_in_sequence(0), "0 elements in sequence");
  EXPECT_EQ(variant_index_text(14), "variant index 0 <= i < 14");
  EXPECT_EQ(missing_field("cmd"), "missing field `cmd`");
  EXPECT_EQ(duplicate_field("kind"), "duplicate field `kind`");
  EXPECT_EQ(invalid_length(3, kFewerElementsInArray), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(invalid_type("null", "u64"), "invalid type: null, expected u64");
  EXPECT_EQ(invalid_value("map", kSingleKeyMap), "invalid value: map, expected map with a single key");
}

// Floating values are written without an exponent, in the fewest digits that give back the same
// double, and end in ".0" when whole. So 6.5e4 becomes 65000.0, and 18446744073709551616 becomes
// 18446744073709552000.0, which is 17 digits and then zeros.
TEST(JsonTexts, FoundValueDescriptions) {
  const std::pair<const char*, const char*> cases[] = {
      {"null", "null"},
      {"true", "boolean `true`"},
      {"false", "boolean `false`"},
      {"5", "integer `5`"},
      {"-3", "integer `-3`"},
      {"18446744073709551615", "integer `18446744073709551615`"},
      {"1.5", "floating point `1.5`"},
      {"2.0", "floating point `2.0`"},
      {"65536.0", "floating point `65536.0`"},
      {"6.5e4", "floating point `65000.0`"},
      {"-0", "floating point `-0.0`"},
      {"1e-7", "floating point `0.0000001`"},
      {"1.25e-5", "floating point `0.0000125`"},
      {"1e21", "floating point `1000000000000000000000.0`"},
      {"18446744073709551616", "floating point `18446744073709552000.0`"},
      {"0.30000000000000004", "floating point `0.30000000000000004`"},
      {"[]", "sequence"},
      {"{}", "map"},
      {R"("abc")", R"(string "abc")"},
      {R"("a\"b\\c\nd\te\rf\u0000g\u0001\u001f\u007f\u0085")",
       R"(string "a\"b\\c\nd\te\rf\0g\u{1}\u{1f}\u{7f}\u{85}")"},
      {"\"caf\xC3\xA9 '/\"", "string \"caf\xC3\xA9 '/\""},
  };
  for (const auto& [text, description] : cases) {
    EXPECT_EQ(describe(parse(text)), description) << text;
  }
  // 1e300 is a 1 and 300 zeros, 301 characters. display_f64 adds no ".0" of its own: 100.0 gives
  // "100", so the ending seen above is added by describe.
  EXPECT_EQ(display_f64(1e300).size(), 301U);
  EXPECT_EQ(display_f64(-1.5), "-1.5");
  EXPECT_EQ(display_f64(100.0), "100");
}

// Two refusals are kept apart. An integer the target cannot hold is an invalid value, such as 256
// for u8 or -1 for u32; a value of another kind is an invalid type. A floating number is of
// another kind even when whole, so the integer readers refuse 2.0 and 1e2, and also -0, which
// parses as a float. The float readers do take integers.
TEST(JsonRead, PrimitivesRefuseWrongTypesAndRanges) {
  using Reader = std::function<void(const Value&)>;
  struct Case {
    const char* text;
    Reader reader;
    const char* reason;
  };
  // Each lambda drops its reader's result, which gives readers of different return types the one
  // signature the table needs.
  const Reader u8 = [](const Value& v) { read_u8(v); };
  const Reader u16 = [](const Value& v) { read_u16(v); };
  const Reader u32 = [](const Value& v) { read_u32(v); };
  const Reader u64 = [](const Value& v) { read_u64(v); };
  const Reader usize = [](const Value& v) { read_usize(v); };
  const Reader i64 = [](const Value& v) { read_i64(v); };
  const Reader f32 = [](const Value& v) { read_f32(v); };
  const Reader f64 = [](const Value& v) { read_f64(v); };
  const Reader boolean = [](const Value& v) { read_bool(v); };
  const Reader string = [](const Value& v) { read_string(v); };
  const Case cases[] = {
      {"255", u8, "(ok)"},
      {"256", u8, "invalid value: integer `256`, expected u8"},
      {"65536", u16, "invalid value: integer `65536`, expected u16"},
      {"4294967295", u32, "(ok)"},
      {"4294967296", u32, "invalid value: integer `4294967296`, expected u32"},
      {"-1", u32, "invalid value: integer `-1`, expected u32"},
      {"65536.0", u32, "invalid type: floating point `65536.0`, expected u32"},
      {"6.5e4", u32, "invalid type: floating point `65000.0`, expected u32"},
      {"2.0", u32, "invalid type: floating point `2.0`, expected u32"},
      {R"("2")", u32, R"(invalid type: string "2", expected u32)"},
      {"null", u32, "invalid type: null, expected u32"},
      {"18446744073709551615", u64, "(ok)"},
      {"18446744073709551616", u64, "invalid type: floating point `18446744073709552000.0`, expected u64"},
      {"-1", u64, "invalid value: integer `-1`, expected u64"},
      {"1e2", u64, "invalid type: floating point `100.0`, expected u64"},
      {"-0", u64, "invalid type: floating point `-0.0`, expected u64"},
      {"true", usize, "invalid type: boolean `true`, expected usize"},
      {"-1", usize, "invalid value: integer `-1`, expected usize"},
      {"-9223372036854775808", i64, "(ok)"},
      {"9223372036854775807", i64, "(ok)"},
      {"9223372036854775808", i64, "invalid value: integer `9223372036854775808`, expected i64"},
      {"1.5", i64, "invalid type: floating point `1.5`, expected i64"},
      {"1", f32, "(ok)"},
      {"-1e3", f64, "(ok)"},
      {R"("1")", f64, R"(invalid type: string "1", expected f64)"},
      {"[]", f32, "invalid type: sequence, expected f32"},
      {"1", boolean, "invalid type: integer `1`, expected a boolean"},
      {"null", boolean, "invalid type: null, expected a boolean"},
      {"null", string, "invalid type: null, expected a string"},
      {"{}", string, "invalid type: map, expected a string"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure(c.text, c.reader), c.reason) << c.text;
  }
  EXPECT_EQ(read_f64(parse("-2")), -2.0);
  EXPECT_EQ(read_f32(parse("0.2")), 0.2f);
  EXPECT_EQ(read_i64(parse("7")), 7);
}

TEST(JsonRead, ListsSetsMapsAndOptionals) {
  EXPECT_EQ(read_string_list(parse(R"(["b","a","b"])")), (std::vector<std::string>{"b", "a", "b"}));
  EXPECT_EQ(read_string_set(parse(R"(["b","a","B","b","ab"])")),
            (std::set<std::string>{"B", "a", "ab", "b"}));
  const auto map = read_string_map(parse(R"({"go.sum":"1","Cargo.lock":"2","go.sum":"3"})"));
  ASSERT_EQ(map.size(), 2U);
  // go.sum comes first in the text; Cargo.lock at the front shows that the map is ordered by byte
  // value, where capitals precede small letters.
  EXPECT_EQ(map.begin()->first, "Cargo.lock");
  EXPECT_EQ(map.at("go.sum"), "3");  // the later value wins
  EXPECT_EQ(read_list(parse("[1,2]"), read_u64), (std::vector<std::uint64_t>{1, 2}));
  EXPECT_EQ(read_optional(parse("null"), read_string), std::nullopt);
  EXPECT_EQ(read_optional(parse(R"("x")"), read_string), "x");

  EXPECT_EQ(failure("{}", read_string_list), "invalid type: map, expected a sequence");
  // Both the 1 and the null are wrong here; the first in document order is reported.
  EXPECT_EQ(failure(R"(["a",1,null])", read_string_list), "invalid type: integer `1`, expected a string");
  EXPECT_EQ(failure("[]", read_string_map), "invalid type: sequence, expected a map");
  EXPECT_EQ(failure(R"({"a":"x","b":false})", read_string_map),
            "invalid type: boolean `false`, expected a string");
  // Every map value is read, also one a later key replaces.
  EXPECT_EQ(failure(R"({"a":1,"a":"x"})", read_string_map), "invalid type: integer `1`, expected a string");
}

// A record with every kind of member: a, b required; c defaulted (u64,
// default 7); d optional; e optional with a default.
struct Rec {
  std::string a;
  std::uint64_t b = 0;
  std::uint64_t c = 7;
  std::optional<std::string> d;
  std::optional<std::uint64_t> e;
};
// A field is known by its index in this array. read_rec_as switches on the same numbers and the
// array form takes its elements in this order, so moving an entry means changing the switch and
// the array texts too.
constexpr Field kRecFields[] = {
    {"a"}, {"b"}, {"c", Presence::defaulted}, {"d", Presence::optional}, {"e", Presence::optional_defaulted}};
constexpr RecordShape kRec{.expectation = "struct Rec", .fields = kRecFields};
// Differs from kRec only in the reason given for surplus elements: "fewer elements in array" in
// place of the record's own count.
constexpr RecordShape kRecEngine{.expectation = "struct Rec", .fields = kRecFields,
                                 .surplus = Surplus::fewer_in_array};
constexpr RecordShape kRecNoArray{.expectation = "struct Envelope", .fields = kRecFields,
                                  .array_form = false};

// The callback runs only when there is a value to store. An absent member, or a null for an
// optional one, does not reach it, so the initialisers in Rec serve as the defaults: c stays 7, d
// and e stay empty.
Rec read_rec_as(const Value& v, const RecordShape& shape) {
  Rec r;
  read_record(v, shape, [&](std::size_t field, const Value& x) {
    switch (field) {
      case 0: r.a = read_string(x); break;
      case 1: r.b = read_u64(x); break;
      case 2: r.c = read_u64(x); break;
      case 3: r.d = read_string(x); break;
      case 4: r.e = read_u64(x); break;
    }
  });
  return r;
}
Rec read_rec(const Value& v) { return read_rec_as(v, kRec); }
Rec read_rec_engine(const Value& v) { return read_rec_as(v, kRecEngine); }
Rec read_rec_no_array(const Value& v) { return read_rec_as(v, kRecNoArray); }

TEST(JsonRecord, ObjectFormReadsMembersInAnyOrderAndSkipsUnknownOnes) {
  // The unknown x appears twice with different types and does no harm, because duplicates are
  // refused for declared fields only.
  const Rec r = read_rec(parse(R"({"x":[{"deep":1}],"e":null,"b":2,"x":1,"a":"s","d":"t","c":3})"));
  EXPECT_EQ(r.a, "s");
  EXPECT_EQ(r.b, 2U);
  EXPECT_EQ(r.c, 3U);
  EXPECT_EQ(r.d, "t");
  EXPECT_EQ(r.e, std::nullopt);
  const Rec defaults = read_rec(parse(R"({"b":1,"a":"","d":null})"));
  EXPECT_EQ(defaults.c, 7U);
  EXPECT_EQ(defaults.d, std::nullopt);
  EXPECT_EQ(defaults.e, std::nullopt);
}

// Members are read front to back and the first fault ends the reading; missing fields are looked
// for only after the last member, in the order of kRecFields. So {"c":-1,"zz":0} fails on -1
// though a and b are missing too. A null d still counts as seen, which makes a second d a
// duplicate.
TEST(JsonRecord, FailuresFollowDocumentOrderThenDeclarationOrder) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"b":1})", "missing field `a`"},
      {R"({})", "missing field `a`"},
      {R"({"a":"x"})", "missing field `b`"},
      {R"({"A":"x","b":1})", "missing field `a`"},  // names are case-sensitive
      {R"({"a":"x","a":"x","b":1})", "duplicate field `a`"},
      // Decided before the second value is looked at.
      {R"({"a":"x","b":1,"b":"bad"})", "duplicate field `b`"},
      {R"({"d":null,"a":"x","b":1,"d":"y"})", "duplicate field `d`"},
      // The first fault in the document wins over later ones.
      {R"({"b":"bad","b":2})", R"(invalid type: string "bad", expected u64)"},
      {R"({"c":-1,"zz":0})", "invalid value: integer `-1`, expected u64"},
      // A defaulted member given null is read, and refused.
      {R"({"a":"x","b":1,"c":null})", "invalid type: null, expected u64"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Rec)"},
      {"null", "invalid type: null, expected struct Rec"},
      {"1.5", "invalid type: floating point `1.5`, expected struct Rec"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(failure(text, read_rec), reason) << text;
  }
}

// When elements run out, the length reported is the index of the first field that has neither an
// element nor a default. ["s",2] holds two elements but reports 3: c falls back to 7, and d at
// index 3 may be null in an array but not left out. Once d is there, e can be omitted.
TEST(JsonRecord, ArrayFormHoldsMembersInDeclarationOrder) {
  const Rec r = read_rec(parse(R"(["s",2,3,null,4])"));
  EXPECT_EQ(r.a, "s");
  EXPECT_EQ(r.c, 3U);
  EXPECT_EQ(r.d, std::nullopt);
  EXPECT_EQ(r.e, 4U);
  const std::pair<const char*, const char*> cases[] = {
      {"[]", "invalid length 0, expected struct Rec with 5 elements"},
      {R"(["s"])", "invalid length 1, expected struct Rec with 5 elements"},
      // c takes its default, d (optional without a default) is missing.
      {R"(["s",2])", "invalid length 3, expected struct Rec with 5 elements"},
      {R"(["s",2,3,"t"])", "(ok)"},
      {R"(["s",2,3,"t",4,5])", "invalid length 6, expected 5 elements in sequence"},
      {R"([1,2,3])", "invalid type: integer `1`, expected a string"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(failure(text, read_rec), reason) << text;
  }
  // The length is that of the whole array, 7, and not the index of the first surplus element, 5.
  EXPECT_EQ(failure(R"(["s",2,3,"t",4,5,6])", read_rec_engine),
            "invalid length 7, expected fewer elements in array");
  // The same five elements satisfy kRec; array_form alone turns the array into a wrong type.
  EXPECT_EQ(failure(R"(["s",2,3,"t",4])", read_rec_no_array),
            "invalid type: sequence, expected struct Envelope");
  // Element faults come before the surplus check.
  EXPECT_EQ(failure(R"(["s",-2,3,"t",4,5])", read_rec), "invalid value: integer `-2`, expected u64");
}

TEST(JsonRecord, SingleMemberCountFormIsSingular) {
  static constexpr Field fields[] = {{"text"}};
  static constexpr RecordShape shape{.expectation = "struct variant Content::Text", .fields = fields};
  const auto reader = [&](const Value& v) { read_record(v, shape, [](std::size_t, const Value&) {}); };
  EXPECT_EQ(failure("[]", reader), "invalid length 0, expected struct variant Content::Text with 1 element");
  EXPECT_EQ(failure(R"(["a","b"])", reader), "invalid length 2, expected 1 element in sequence");
}

// The fourth argument receives the members that no declared field claims, one call for each
// occurrence, so both z members arrive. Without it such members are skipped.
TEST(JsonRecord, OtherMembersAreHandedOverInOrder) {
  const Value v = parse(R"({"z":1,"a":"x","y":[2],"b":3,"z":4})");
  std::vector<std::string> others;
  Rec r;
  read_record(v, kRec, [&](std::size_t field, const Value& x) { if (field == 0) r.a = read_string(x); else if (field == 1) r.b = read_u64(x); },
              [&](const Member& m) { others.push_back(m.name); });
  EXPECT_EQ(others, (std::vector<std::string>{"z", "y", "z"}));
  EXPECT_EQ(r.b, 3U);
}

// An internally tagged enum like the conversation's content blocks.
constexpr std::string_view kKinds[] = {"text", "tool_use", "tool_result"};
// integer_index is not set, so a number as the tag is refused as a wrong type even when it would
// be a valid index.
constexpr TaggedShape kContent{.tag = "kind", .expectation = "internally tagged enum Content",
                               .variants = kKinds};
constexpr Field kTextFields[] = {{"text"}};
constexpr Field kToolUseFields[] = {{"id"}, {"name"}, {"input"}};
constexpr RecordShape kTextShape{.expectation = "struct variant Content::Text", .fields = kTextFields};
constexpr RecordShape kToolUseShape{.expectation = "struct variant Content::ToolUse", .fields = kToolUseFields};

// "text:<text>" or "tool_use:<id>,<name>,<input>".
std::string read_content(const Value& v) {
  // t.rest holds what is left once the tag is taken out, which is why the record shapes below do
  // not list kind.
  const Tagged t = read_tagged(v, kContent);
  std::string out;
  if (t.variant == 0) {
    read_record(t.rest, kTextShape, [&](std::size_t, const Value& x) { out = "text:" + read_string(x); });
  } else {
    // Members arrive in document order, which may put input first, so they are stored by field
    // index and joined afterwards.
    std::string parts[3];
    read_record(t.rest, kToolUseShape, [&](std::size_t field, const Value& x) {
      // input may be any JSON value, so it is converted whole, while id and name must be strings.
      // dump gives sorted keys, so {"b":1,"a":2} is expected back as {"a":2,"b":1}.
      parts[field] = field == 2 ? to_generic(x).dump() : read_string(x);
    });
    out = "tool_use:" + parts[0] + "," + parts[1] + "," + parts[2];
  }
  return out;
}

TEST(JsonTagged, TagMayStandAnywhereAndOtherMembersFormTheVariant) {
  EXPECT_EQ(read_content(parse(R"({"kind":"text","text":"hi"})")), "text:hi");
  EXPECT_EQ(read_content(parse(R"({"text":"hi","extra":[1],"kind":"text"})")), "text:hi");
  EXPECT_EQ(read_content(parse(R"({"input":null,"kind":"tool_use","id":"1","name":"n"})")),
            "tool_use:1,n,null");
  // In an array the tag has to be the first element, and the others fill the variant's fields in
  // declaration order.
  EXPECT_EQ(read_content(parse(R"(["tool_use","1","n",{"b":1,"a":2}])")), R"(tool_use:1,n,{"a":2,"b":1})");
  EXPECT_EQ(read_content(parse(R"(["text","x"])")), "text:x");
}

// The tag is settled over the whole value before the variant's own fields are read. Lengths leave
// the tag out: ["tool_use","1"] has two elements but reports length 1. An empty array has no tag
// element and gives the same reason as an object without kind.
TEST(JsonTagged, FailureTexts) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"text":"a"})", "missing field `kind`"},
      {"[]", "missing field `kind`"},
      {R"({"kind":"text","kind":"text","text":"a"})", "duplicate field `kind`"},
      {R"({"kind":"text","text":"a","kind":7})", "duplicate field `kind`"},
      // The tag is read when met, before a later duplicate.
      {R"({"kind":"Text","kind":"text"})", "unknown variant `Text`, expected one of `text`, `tool_use`, `tool_result`"},
      {R"({"kind":true,"text":"a"})", "invalid type: boolean `true`, expected variant identifier"},
      {R"({"kind":0,"text":"a"})", "invalid type: integer `0`, expected variant identifier"},
      {R"([null,"a"])", "invalid type: null, expected variant identifier"},
      {R"("text")", R"(invalid type: string "text", expected internally tagged enum Content)"},
      {"5", "invalid type: integer `5`, expected internally tagged enum Content"},
      {R"({"kind":"tool_use","id":"1","name":"n"})", "missing field `input`"},
      {R"({"kind":"tool_use","id":"1","id":"2"})", "duplicate field `id`"},
      {R"({"kind":"text","text":1})", "invalid type: integer `1`, expected a string"},
      {R"(["tool_use","1"])", "invalid length 1, expected struct variant Content::ToolUse with 3 elements"},
      {R"(["text","a","b"])", "invalid length 2, expected 1 element in sequence"},
  };
  for (const auto& [text, reason] : cases) {
    EXPECT_EQ(failure(text, read_content), reason) << text;
  }
}

TEST(JsonTagged, UnitVariantsTakeNoElements) {
  static constexpr std::string_view names[] = {"task", "diffs"};
  static constexpr TaggedShape shape{.tag = "cmd", .expectation = "internally tagged enum Command", .variants = names};
  // With no fields, an object can hold only unknown members, which are skipped, while an array has
  // no room for anything after the tag.
  static constexpr RecordShape diffs{.expectation = "struct variant Command::Diffs", .fields = {}};
  const auto reader = [&](const Value& v) {
    const Tagged t = read_tagged(v, shape);
    read_record(t.rest, diffs, [](std::size_t, const Value&) {});
  };
  EXPECT_EQ(failure(R"({"cmd":"diffs","files":3})", reader), "(ok)");
  EXPECT_EQ(failure(R"(["diffs"])", reader), "(ok)");
  EXPECT_EQ(failure(R"(["diffs",5])", reader), "invalid length 1, expected 0 elements in sequence");
}

TEST(JsonTagged, IntegerTagsWhenAllowed) {
  std::vector<std::string> names;
  for (int i = 0; i < 14; ++i) names.push_back("k" + std::to_string(i));
  // The views point into the strings of names, so that vector must be filled first and stay
  // unchanged while the shape is in use.
  const std::vector<std::string_view> views(names.begin(), names.end());
  const TaggedShape shape{.tag = "event", .expectation = "internally tagged enum MissionEvent",
                          .variants = views, .integer_index = true};
  const auto variant = [&](const Value& v) { return read_tagged(v, shape).variant; };
  EXPECT_EQ(variant(parse(R"({"event":3})")), 3U);
  EXPECT_EQ(variant(parse(R"({"event":"k13"})")), 13U);
  // 14 is past the last index, so its value is wrong; -1 and 1.0 are not accepted as indexes at
  // all, so their type is.
  EXPECT_EQ(failure(R"({"event":14})", variant), "invalid value: integer `14`, expected variant index 0 <= i < 14");
  EXPECT_EQ(failure(R"({"event":-1})", variant), "invalid type: integer `-1`, expected variant identifier");
  EXPECT_EQ(failure(R"({"event":1.0})", variant), "invalid type: floating point `1.0`, expected variant identifier");
  EXPECT_EQ(failure(R"({"event":"K3"})", variant).rfind("unknown variant `K3`, expected one of `k0`, `k1`, ", 0), 0U);
}

// Addresses are compared, not contents: the rest borrows from the parsed Value. A Tagged can
// therefore be used only while that Value is alive.
TEST(JsonTagged, RestRefersIntoTheValueWithoutCopies) {
  const Value v = parse(R"({"content":"large","kind":"text"})");
  const Tagged t = read_tagged(v, kContent);
  ASSERT_EQ(t.rest.members().size(), 1U);
  EXPECT_EQ(t.rest.members()[0], &v.as_object()[0]);
  const Value a = parse(R"(["text","x"])");
  const Tagged ta = read_tagged(a, kContent);
  EXPECT_EQ(ta.rest.elements().data(), &a.as_array()[1]);
}

TEST(JsonTagged, EnvelopeMembersThenEventFromGatheredMembers) {
  // A journal-like line: envelope members read as they come, the others
  // gathered for the event, whose tag may stand anywhere.
  static constexpr Field env[] = {{"sequence"}, {"hash"}};
  static constexpr RecordShape envelope{.expectation = "struct Envelope", .fields = env, .array_form = false};
  static constexpr std::string_view events[] = {"created", "checkpoint"};
  static constexpr TaggedShape event{.tag = "event", .expectation = "internally tagged enum MissionEvent",
                              .variants = events, .integer_index = true};
  static constexpr Field checkpoint_fields[] = {{"id"}, {"safe"}};
  static constexpr RecordShape checkpoint{.expectation = "struct variant MissionEvent::Checkpoint",
                                   .fields = checkpoint_fields};
  const auto read_line = [&](const Value& v) {
    std::vector<const Member*> rest;
    std::uint64_t sequence = 0;
    read_record(v, envelope, [&](std::size_t field, const Value& x) { if (field == 0) sequence = read_u64(x); else read_string(x); },
                [&](const Member& m) { rest.push_back(&m); });
    // The gathered members have no enclosing Value of their own, so the position of the line is
    // passed beside them.
    const Tagged t = read_tagged(rest, v.position(), event);
    std::string id;
    read_record(t.rest, checkpoint, [&](std::size_t field, const Value& x) { if (field == 0) id = read_string(x); else read_bool(x); });
    return std::to_string(sequence) + ":" + std::to_string(t.variant) + ":" + id;
  };
  // "4:1:c1" is sequence, variant index and id. x belongs to neither shape; it is gathered with
  // the rest and then skipped by the second read_record.
  EXPECT_EQ(read_line(parse(R"({"id":"c1","sequence":4,"event":"checkpoint","hash":"h","safe":true,"x":0})")),
            "4:1:c1");
  // The order of the two passes shows in the failures: a missing hash ends the first pass before
  // the event is looked at. A repeated event is no field of the envelope, so it is gathered twice
  // and refused only by read_tagged.
  EXPECT_EQ(failure(R"({"sequence":1,"event":"checkpoint","id":"c","safe":true})", read_line), "missing field `hash`");
  EXPECT_EQ(failure(R"({"sequence":1,"hash":"h","id":"c","safe":true})", read_line), "missing field `event`");
  EXPECT_EQ(failure(R"({"event":1,"sequence":1,"hash":"h","event":1})", read_line), "duplicate field `event`");
  EXPECT_EQ(failure(R"({"sequence":1,"sequence":2})", read_line), "duplicate field `sequence`");
  EXPECT_EQ(failure(R"({"event":1,"sequence":1,"hash":"h","id":"c"})", read_line), "missing field `safe`");
  EXPECT_EQ(failure(R"([1,"h"])", read_line), "invalid type: sequence, expected struct Envelope");
}

// The variant is named either by a bare string or by the only key of an object, whose value is
// then the payload.
TEST(JsonExternal, UnitAndNewtypeVariants) {
  static constexpr std::string_view roles[] = {"user", "assistant"};
  static constexpr std::string_view reasons[] = {"end_turn", "tool_use", "max_tokens", "other"};
  const auto role = [&](const Value& v) { return read_unit_enum(v, roles); };
  // "end_turn" etc., or "other:<text>".
  const auto stop_reason = [&](const Value& v) {
    // The name is settled first, then the caller states which payload it wants: newtype_payload
    // fails when the name came as a bare string, and expect_unit accepts that form as well as a
    // null payload.
    const ExternalTag t = read_external_tag(v, reasons);
    if (t.variant == 3) return "other:" + read_string(newtype_payload(t));
    expect_unit(t);
    return std::string(reasons[t.variant]);
  };
  EXPECT_EQ(role(parse(R"("assistant")")), 1U);
  EXPECT_EQ(role(parse(R"({"user":null})")), 0U);
  EXPECT_EQ(stop_reason(parse(R"({"other":"content_filter"})")), "other:content_filter");
  EXPECT_EQ(stop_reason(parse(R"({"max_tokens":null})")), "max_tokens");
  // Keys are counted as written, so user given twice is two keys and is refused just like an empty
  // object or two different names.
  const std::pair<const char*, const char*> role_cases[] = {
      {R"("User")", "unknown variant `User`, expected `user` or `assistant`"},
      {R"({"User":null})", "unknown variant `User`, expected `user` or `assistant`"},
      {R"({"user":1})", "invalid type: integer `1`, expected unit"},
      {R"({"user":{}})", "invalid type: map, expected unit"},
      {"{}", "invalid value: map, expected map with a single key"},
      {R"({"user":null,"assistant":null})", "invalid value: map, expected map with a single key"},
      {R"({"user":null,"user":null})", "invalid value: map, expected map with a single key"},
      {"null", "invalid type: null, expected string or map"},
      {"4", "invalid type: integer `4`, expected string or map"},
      {"[]", "invalid type: sequence, expected string or map"},
  };
  for (const auto& [text, reason] : role_cases) {
    EXPECT_EQ(failure(text, role), reason) << text;
  }
  // A bare "other" lacks a payload and fails for its form. With null there is a payload, and it is
  // read_string that refuses it.
  EXPECT_EQ(failure(R"("other")", stop_reason), "invalid type: unit variant, expected newtype variant");
  EXPECT_EQ(failure(R"({"other":null})", stop_reason), "invalid type: null, expected a string");
  EXPECT_EQ(failure(R"({"end_turn":"x"})", stop_reason), R"(invalid type: string "x", expected unit)");
  // Mission enumerations also take an empty object as a unit payload.
  static constexpr std::string_view statuses[] = {"required", "passed"};
  // The third argument allows this, for an empty object only: one with a member is still refused
  // as a map.
  EXPECT_EQ(read_unit_enum(parse(R"({"passed":{}})"), statuses, true), 1U);
  EXPECT_EQ(failure(R"({"passed":{"a":1}})", [&](const Value& v) { return read_unit_enum(v, statuses, true); }),
            "invalid type: map, expected unit");
}

std::uint64_t read_count(const Value& v) {
  static constexpr Field fields[] = {{"count"}};
  static constexpr RecordShape shape{.expectation = "struct Count", .fields = fields};
  std::uint64_t n = 0;
  read_record(v, shape, [&](std::size_t, const Value& x) { n = read_u64(x); });
  return n;
}

// The position belongs to whatever is at fault. A wrong value points at its first byte: {"count":
// is nine bytes, so "3" stands at column 10. A missing field points at the object lacking it, a
// duplicate at the second name, and a surplus at the first element too many, column 4 in [1,2].
// Syntax failures keep the parser's own position.
TEST(JsonReadText, FailuresFromTextEndWithThePosition) {
  EXPECT_EQ(read_text(R"( {"count": 3} )", read_count), 3U);
  const std::pair<const char*, const char*> cases[] = {
      {R"({"count":"3"})", R"(invalid type: string "3", expected u64 at line 1 column 10)"},
      {"{\n  \"x\": 1\n}", "missing field `count` at line 1 column 1"},
      {R"({"count":1,"count":2})", "duplicate field `count` at line 1 column 12"},
      {R"([1,2])", "invalid length 2, expected 1 element in sequence at line 1 column 4"},
      {R"("abc")", R"(invalid type: string "abc", expected struct Count at line 1 column 1)"},
      {R"({"count":1)", "EOF while parsing an object at line 1 column 10"},
      {R"({"count":1} {})", "trailing characters at line 1 column 13"},
  };
  for (const auto& [text, message] : cases) {
    try {
      read_text(text, read_count);
      // Reached only when nothing was thrown; unlike FAIL, it lets the remaining cases run.
      ADD_FAILURE() << "read: " << text;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), message);
      EXPECT_NE(e.find<ReadError>(), nullptr);
    }
  }
  // The nesting limit is the caller's.
  try {
    read_text("[[[1]]]", read_u64, {.max_depth = 2});
    ADD_FAILURE() << "read past the nesting limit";
  } catch (const Error& e) {
    EXPECT_NE(e.find<ReadError>(), nullptr);
  }
}

TEST(JsonGeneric, ConversionKeepsNumberKindsAndLaterDuplicates) {
  // The second b replaces the first entirely and nothing is merged. Keys come out sorted because
  // nlohmann::json keeps objects in an ordered map by default.
  const nlohmann::json j = to_generic(parse(R"({"b":[1,-2,2.5,null,true],"a":"x","b":{"z":1,"y":2}})"));
  EXPECT_EQ(j.dump(), R"({"a":"x","b":{"y":2,"z":1}})");
  const nlohmann::json n = to_generic(parse("[1,-2,2.5,18446744073709551615]"));
  EXPECT_TRUE(n[0].is_number_unsigned());
  // is_number_integer is also true for unsigned numbers, so the second test is needed to show that
  // -2 is stored as signed.
  EXPECT_TRUE(n[1].is_number_integer() && !n[1].is_number_unsigned());
  EXPECT_TRUE(n[2].is_number_float());
  EXPECT_EQ(n[3].get<std::uint64_t>(), 18446744073709551615ULL);

  const Value back = from_generic(nlohmann::json::parse(R"({"b":[1,-2,2.5],"a":{"c":null}})"));
  EXPECT_EQ(to_generic(back).dump(), R"({"a":{"c":null},"b":[1,-2,2.5]})");
  // The text has b first, but nlohmann::json has already sorted its keys, so a becomes member 0
  // and b member 1.
  EXPECT_EQ(back.as_object()[0].name, "a");
  EXPECT_EQ(back.as_object()[1].value.as_array()[1].kind(), Kind::negative_integer);
  // An int is stored as a signed number there, yet gives unsigned_integer: the sign of the value
  // decides the kind, not the storage type.
  EXPECT_EQ(from_generic(nlohmann::json(5)).kind(), Kind::unsigned_integer);
}

}  // namespace
}  // namespace vireton::json
