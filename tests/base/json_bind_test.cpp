/*
 * Exercises the JSON binding kit from end to end: local types are bound through `json_binding`
 * overloads, then read from text and written back. Each overload is chosen by its
 * `std::type_identity` argument and describes one enum, record or variant. Text goes through
 * `parse` and then `read<T>`, while writing goes through a `Writer` that fills a string. The tests
 * compare values, exact output and exact failure texts, so a change of wording in the kit shows up
 * here too.
 */
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

#include "vireton/base/json/bind.h"

namespace vireton::json::bind_test {
namespace {

enum class Colour : std::uint8_t { red, green };
// Names are tied to enumerators by position alone, so this order must follow the enum: `green` has
// value 1 and takes the name at index 1.
constexpr std::string_view kColours[] = {"red", "green"};
UnitEnumBinding json_binding(std::type_identity<Colour>) { return unit_enum(kColours); }

struct Inner {
  std::uint8_t small = 0;
  std::int64_t signed_value = 0;
  friend bool operator==(const Inner&, const Inner&) = default;
};
const auto& json_binding(std::type_identity<Inner>) {
  // Static because the function returns a reference, which must outlive the call. The surplus
  // setting changes the failure for an overlong array: `[1,2,3]` reports "expected fewer elements
  // in array", where `Outer` names its exact count.
  static constexpr auto kBinding =
      record(RecordForm{.expectation = "struct Inner", .surplus = Surplus::fewer_in_array},
             member("small", &Inner::small), member("signed_value", &Inner::signed_value));
  return kBinding;
}

// Members of every bound kind, two of the same type side by side so that a
// member read into its neighbour shows.
struct Outer {
  std::string first;
  std::string second;
  std::optional<std::uint32_t> limit;
  // A non-zero default lets a test tell a kept default from a value-initialised 0.
  std::uint64_t counter = 7;
  Colour colour = Colour::red;
  std::vector<Inner> inners;
  std::set<std::string> tags;
  std::map<std::string, Colour> by_name;
  nlohmann::json input;
  friend bool operator==(const Outer&, const Outer&) = default;
};
const auto& json_binding(std::type_identity<Outer>) {
  // The order here fixes both the order of written members and the positions in the array form, so
  // `limit` is element 2 of an array. Moving a member breaks the sample text and the index checks
  // below.
  static constexpr auto kBinding = record(
      "struct Outer", member("first", &Outer::first), member("second", &Outer::second),
      member("limit", &Outer::limit), member("counter", &Outer::counter, Presence::defaulted),
      member("colour", &Outer::colour), member("inners", &Outer::inners),
      member("tags", &Outer::tags), member("by_name", &Outer::by_name),
      member("input", &Outer::input));
  return kBinding;
}

struct Ping {
  std::string id;
  friend bool operator==(const Ping&, const Ping&) = default;
};
const auto& json_binding(std::type_identity<Ping>) {
  static constexpr auto kBinding = record("struct variant Message::Ping", member("id", &Ping::id));
  return kBinding;
}
struct Stop {
  friend bool operator==(const Stop&, const Stop&) = default;
};
const auto& json_binding(std::type_identity<Stop>) {
  // With no member pointer to deduce the record type from, it has to be named explicitly.
  static constexpr auto kBinding = record<Stop>("struct variant Message::Stop");
  return kBinding;
}
using Message = std::variant<Ping, Stop>;
// Listed in the order of the variant's alternatives, as position links a tag to its type: "stop"
// at index 1 selects `Stop`.
constexpr std::string_view kMessageKinds[] = {"ping", "stop"};
TaggedBinding json_binding(std::type_identity<Message>) {
  return tagged(
      {.tag = "kind", .expectation = "internally tagged enum Message", .variants = kMessageKinds});
}

template <typename T>
std::string failure(std::string_view text) {
  try {
    read<T>(parse(text));
  } catch (const Error& error) {
    const ReadError* e = error.find<ReadError>();
    // An error that carries no `ReadError` is passed on, so it fails the test instead of being
    // compared as a reason.
    if (e == nullptr) throw;
    return e->reason();
  }
  return "(ok)";
}

template <typename T>
std::string compact(const T& x) {
  std::string out;
  Writer w(out);
  write(w, x);
  return out;
}

Outer sample() {
  // Values follow the declaration order of `Outer`. The counter differs from its default of 7, so
  // a member that was never read would show.
  return {"one",     "two",      std::nullopt,         3,         Colour::green,
          {{1, -2}}, {"b", "a"}, {{"x", Colour::red}}, {{"k", 1}}};
}

// The tags are given as "b", "a" in the sample but appear sorted here, because `std::set` iterates
// in order.
constexpr std::string_view kSampleText =
    R"({"first":"one","second":"two","limit":null,"counter":3,"colour":"green",)"
    R"("inners":[{"small":1,"signed_value":-2}],"tags":["a","b"],"by_name":{"x":"red"},)"
    R"("input":{"k":1}})";

TEST(JsonBind, WritesEveryMemberInBindingOrderAndReadsItBack) {
  EXPECT_EQ(compact(sample()), kSampleText);
  EXPECT_EQ(read<Outer>(parse(kSampleText)), sample());
  // Members in another order, the array form, and pretty text all read the same.
  EXPECT_EQ(
      read<Outer>(parse(
          R"({"input":{"k":1},"by_name":{"x":"red"},"tags":["b","a"],"inners":[[1,-2]],)"
          R"("colour":{"green":null},"counter":3,"limit":null,"second":"two","first":"one"})")),
      sample());
  EXPECT_EQ(read<Outer>(parse(R"(["one","two",null,3,"green",[[1,-2]],["a","b"],{"x":"red"},)"
                              R"({"k":1}])")),
            sample());
  std::string pretty;
  Writer p(pretty, Style::pretty);
  write(p, sample());
  EXPECT_EQ(read<Outer>(parse(pretty)), sample());
  // Reading back would succeed for compact text as well, so this checks the line breaks and the
  // two-space indent themselves.
  EXPECT_NE(pretty.find("\n  \"second\": \"two\",\n"), std::string::npos) << pretty;
}

TEST(JsonBind, PresenceRulesAndFailureTexts) {
  // A std::optional member is optional and a defaulted one keeps the struct's default.
  const Outer bare = read<Outer>(parse(
      R"({"first":"","second":"","colour":"red","inners":[],"tags":[],"by_name":{},"input":null})"));
  EXPECT_EQ(bare.limit, std::nullopt);
  EXPECT_EQ(bare.counter, 7u);

  struct Case {
    std::string_view text;
    std::string expected;
  };
  // Each text isolates the first fault reported: `{"second":"b"}` lacks several members, yet the
  // failure names `first`. The limit 4294967296 is 2^32, one past the largest u32, and the last
  // array has ten elements for nine members.
  const Case cases[] = {
      {R"({"first":"a","first":"b"})", "duplicate field `first`"},
      {R"({"second":"b"})", "missing field `first`"},
      {R"({"first":"a","second":1})", "invalid type: integer `1`, expected a string"},
      {R"({"first":"a","second":"b","limit":4294967296})",
       "invalid value: integer `4294967296`, expected u32"},
      {R"(["a","b",null,1,"blue"])", "unknown variant `blue`, expected `red` or `green`"},
      {R"(["a"])", "invalid length 1, expected struct Outer with 9 elements"},
      {R"(["a","b",null,1,"red",[],[],{},null,0])",
       "invalid length 10, expected 9 elements in sequence"},
      {R"("a")", R"(invalid type: string "a", expected struct Outer)"},
  };
  for (const Case& c : cases) EXPECT_EQ(failure<Outer>(c.text), c.expected) << c.text;

  EXPECT_EQ(failure<Inner>("[1,2,3]"), "invalid length 3, expected fewer elements in array");
  EXPECT_EQ(failure<Inner>("[256,0]"), "invalid value: integer `256`, expected u8");
  // 9223372036854775808 is 2^63, one above the largest i64, so it is refused instead of wrapping
  // to a negative number.
  EXPECT_EQ(failure<Inner>("[0,9223372036854775808]"),
            "invalid value: integer `9223372036854775808`, expected i64");
}

TEST(JsonBind, MemberLookupFollowsTheBinding) {
  const auto& b = json_binding(std::type_identity<Outer>{});
  EXPECT_EQ(b.find("first"), 0u);
  EXPECT_EQ(b.find("input"), b.fields.size() - 1);
  // Names match by exact case, and an unknown name gives an empty optional.
  EXPECT_EQ(b.find("First"), std::nullopt);
  EXPECT_EQ(b.shape().fields[3].presence, Presence::defaulted);
  // The binding states no presence for `limit`; it follows from the member's `std::optional` type.
  EXPECT_EQ(b.shape().fields[2].presence, Presence::optional);
}

TEST(JsonBind, OtherMembersGoToTheCaller) {
  Inner out;
  std::vector<std::string> others;
  // Bound members are stored in `out`, and the rest reach the callback in document order: `x`
  // comes before `small` and `y` after `signed_value`, giving "x", "y".
  read_fields(parse(R"({"x":1,"small":2,"signed_value":3,"y":null})"),
              json_binding(std::type_identity<Inner>{}), out,
              [&](const Member& m) { others.push_back(m.name); });
  EXPECT_EQ(out, (Inner{2, 3}));
  EXPECT_EQ(others, (std::vector<std::string>{"x", "y"}));
}

TEST(JsonBind, TaggedVariantsReadAndWriteTheirAlternative) {
  EXPECT_EQ(compact(Message(Ping{"p1"})), R"({"kind":"ping","id":"p1"})");
  EXPECT_EQ(compact(Message(Stop{})), R"({"kind":"stop"})");
  EXPECT_EQ(read<Message>(parse(R"({"id":"p1","kind":"ping"})")), Message(Ping{"p1"}));
  // In the array form the tag comes first and the alternative's members follow it.
  EXPECT_EQ(read<Message>(parse(R"(["ping","p2"])")), Message(Ping{"p2"}));
  EXPECT_EQ(read<Message>(parse(R"({"kind":"stop","id":"ignored"})")), Message(Stop{}));
  EXPECT_EQ(failure<Message>(R"({"kind":"ping"})"), "missing field `id`");
  EXPECT_EQ(failure<Message>(R"({"kind":"pong"})"),
            "unknown variant `pong`, expected `ping` or `stop`");
  // The object form above ignores a surplus member, but the array form does not. The length leaves
  // out the tag, so `["stop",1]` counts as 1 against the 0 members of `Stop`.
  EXPECT_EQ(failure<Message>(R"(["stop",1])"), "invalid length 1, expected 0 elements in sequence");

  // From members gathered by the caller, as a flattened record is read.
  const Value v = parse(R"({"seq":1,"kind":"ping","id":"p3"})");
  // These pointers refer to members inside `v`, which therefore has to stay alive until the
  // alternative is read.
  std::vector<const Member*> rest;
  for (const Member& m : v.as_object()) {
    if (m.name != "seq") rest.push_back(&m);
  }
  const auto& shape = json_binding(std::type_identity<Message>{}).shape;
  // Reading takes two steps: `read_tagged` works on the gathered `kind` and `id` members, and
  // `read_alternative` turns its result into the variant.
  EXPECT_EQ(read_alternative<Message>(read_tagged(rest, v.position(), shape)), Message(Ping{"p3"}));
}

}  // namespace
}  // namespace vireton::json::bind_test
