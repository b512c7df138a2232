// Reading bound records straight from the text gives what parsing the tree
// and reading it gives: the same values, and on a fault the same failure.

#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/json/bind.h"
#include "vireton/base/json/cursor.h"

namespace vireton::json::cursor_test {
namespace {

enum class Shade : std::uint8_t { light, dark };
constexpr std::string_view kShades[] = {"light", "dark"};
UnitEnumBinding json_binding(std::type_identity<Shade>) {
  return unit_enum(kShades, /*allow_empty_object=*/true);
}

struct Leaf {
  std::uint8_t small = 0;
  std::int64_t signed_value = 0;
  double ratio = 0;
  std::optional<std::string> note;
  friend bool operator==(const Leaf&, const Leaf&) = default;
};
const auto& json_binding(std::type_identity<Leaf>) {
  static constexpr auto kBinding =
      record("struct Leaf", member("small", &Leaf::small),
             member("signed_value", &Leaf::signed_value), member("ratio", &Leaf::ratio),
             member("note", &Leaf::note, Presence::optional_defaulted));
  return kBinding;
}

struct Tree {
  std::string name;
  std::string label = "unnamed";
  std::optional<std::uint32_t> limit;
  std::uint64_t counter = 7;
  Shade shade = Shade::light;
  bool on = false;
  std::vector<Leaf> leaves;
  std::set<std::string> tags;
  std::map<std::string, Leaf> by_name;
  std::optional<Leaf> spare;
  friend bool operator==(const Tree&, const Tree&) = default;
};
const auto& json_binding(std::type_identity<Tree>) {
  static constexpr auto kBinding = record(
      "struct Tree", member("name", &Tree::name),
      member("label", &Tree::label, Presence::defaulted), member("limit", &Tree::limit),
      member("counter", &Tree::counter, Presence::defaulted), member("shade", &Tree::shade),
      member("on", &Tree::on), member("leaves", &Tree::leaves), member("tags", &Tree::tags),
      member("by_name", &Tree::by_name), member("spare", &Tree::spare));
  return kBinding;
}

// Only the cursor: its own failure, no second reading.
Tree read_direct(std::string_view text) {
  Cursor c(text);
  Tree out;
  read_into(c, out);
  c.finish();
  return out;
}

// Whether the cursor alone refuses the text with a read failure.
bool cursor_refuses(std::string_view text) {
  try {
    read_direct(text);
  } catch (const Error& e) {
    return e.find<ReadError>() != nullptr;
  }
  return false;
}

std::string tree_failure(std::string_view text) {
  try {
    read_text(text, read<Tree>);
  } catch (const Error& e) {
    if (e.find<ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

std::string text_failure(std::string_view text) {
  try {
    read_text_as<Tree>(text);
  } catch (const Error& e) {
    if (e.find<ReadError>() == nullptr) throw;
    return e.what();
  }
  return "(ok)";
}

constexpr std::string_view kBase =
    R"({"name":"n","limit":null,"shade":"dark","on":true,"leaves":[],"tags":[],)"
    R"("by_name":{},"spare":null})";

// Texts both readers accept; each reads to the tree reader's value.
TEST(JsonCursor, ReadsWhatTheTreeReaderReads) {
  const std::string_view cases[] = {
      kBase,
      // Every member in another order, whitespace and escapes anywhere.
      " {\"spare\" : null ,\n\"by_name\":{},\"tags\":[],\"leaves\":[],\"on\":true,"
      "\"shade\":\"dark\",\"limit\":null,\"name\":\"n\\u00e9\\n\\\"x\\\"\\ud83d\\ude00\"}\r\n",
      // Defaulted members given; optional numbers; unit enum as an object.
      R"({"name":"n","label":"L","limit":4294967295,"counter":0,"shade":{"dark":{}},"on":false,)"
      R"("leaves":[],"tags":[],"by_name":{},"spare":null})",
      R"({"name":"n","limit":1,"shade":{"light":null},"on":false,"leaves":[],"tags":[],)"
      R"("by_name":{},"spare":null})",
      // Numbers of each kind read as the tree reads them.
      R"({"name":"","limit":null,"shade":"dark","on":true,"leaves":[{"small":255,)"
      R"("signed_value":-9223372036854775808,"ratio":-0},{"small":0,"signed_value":)"
      R"(9223372036854775807,"ratio":18446744073709551616},[1,-1,1e-400],[2,3,-1.5e3,"x"],)"
      R"([4,5,12345678901234567890,null]],"tags":[],"by_name":{},"spare":null})",
      // Sets and maps out of order, repeated keys (the later value wins).
      R"({"name":"n","limit":null,"shade":"dark","on":true,"leaves":[],"tags":["b","a","b",)"
      R"("\u0061"],"by_name":{"z":[1,2,3],"a":[4,5,6],"z":[7,8,9],"m":{"small":1,)"
      R"("signed_value":2,"ratio":3,"note":"q"}},"spare":[1,2,3]})",
      // A repeated key that is the last one so far.
      R"({"name":"n","limit":null,"shade":"dark","on":true,"leaves":[],"tags":[],)"
      R"("by_name":{"a":[1,2,3,"first"],"a":[4,5,6]},"spare":null})",
      // Unknown members of every kind are passed over.
      R"({"extra":{"deep":[[[{"x":"\u00e9"}]]],"n":-1.5e10},"name":"n","more":[true,false,null],)"
      R"("limit":null,"shade":"dark","on":true,"leaves":[],"tags":[],"by_name":{},"spare":null,)"
      R"("last":"\"\\\/\b\f\n\r\t"})",
      // The array form, with optional members off its end.
      R"(["n","L",null,3,"light",false,[[1,2,0.5]],["t"],{"k":[1,2,3]},null])",
      R"({"name":"n","limit":null,"shade":"dark","on":true,"leaves":[[1,2,0.5,null]],)"
      R"("tags":[],"by_name":{},"spare":{"small":9,"signed_value":0,"ratio":1}})",
  };
  for (std::string_view text : cases) {
    SCOPED_TRACE(text);
    const Tree expected = read_text(text, read<Tree>);
    EXPECT_EQ(read_direct(text), expected);
    EXPECT_EQ(read_text_as<Tree>(text), expected);
  }
}

std::string with(std::string_view base, std::string_view from, std::string_view to) {
  std::string out(base);
  const std::size_t at = out.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  out.replace(at, from.size(), to);
  return out;
}

// Texts the tree reader refuses: the cursor refuses them too, and reading
// from the text fails with the tree reader's exact text.
TEST(JsonCursor, RefusesWhatTheTreeReaderRefusesWithItsText) {
  const std::string cases[] = {
      // Record rules.
      with(kBase, R"("name":"n",)", ""),                               // missing
      with(kBase, R"("on":true,)", R"("on":true,"on":false,)"),        // duplicate
      with(kBase, R"("limit":null)", R"("limit":4294967296)"),         // out of range
      with(kBase, R"("limit":null)", R"("limit":-1)"),                 // negative
      with(kBase, R"("limit":null)", R"("limit":1.0)"),                // float for integer
      with(kBase, R"("on":true)", R"("on":"true")"),                   // wrong type
      with(kBase, R"("name":"n")", R"("name":null)"),                  // null, not optional
      with(kBase, R"("shade":"dark")", R"("shade":"Dark")"),           // unknown variant
      with(kBase, R"("shade":"dark")", R"("shade":{"dark":1})"),       // unit with payload
      with(kBase, R"("shade":"dark")", R"("shade":{"dark":{},"light":{}})"),
      with(kBase, R"("leaves":[])", R"("leaves":[[1,2]])"),            // short array form
      with(kBase, R"("leaves":[])", R"("leaves":[[1,2,3,null,5]])"),   // surplus element
      with(kBase, R"("leaves":[])", R"("leaves":{})"),
      with(kBase, R"("tags":[])", R"("tags":[1])"),
      with(kBase, R"("by_name":{})", R"("by_name":[])"),
      with(kBase, R"("spare":null)", R"("spare":"x")"),
      std::string(R"(["n","L",null,3,"light",false,[],[],{},null,"surplus"])"),
      std::string(R"(["n"])"),
      std::string("[]"),
      std::string("\"tree\""),
      // A later syntax fault wins over an earlier reading fault.
      with(kBase, R"("on":true)", R"("on":"true")") + " x",
      with(with(kBase, R"("name":"n",)", ""), R"("spare":null)", R"("spare":nul)"),
      // Syntax, also inside members that are passed over.
      with(kBase, R"("spare":null)", R"("spare":null,"x":[1,])"),
      with(kBase, R"("spare":null)", R"("spare":null,"x":"\u12")"),
      with(kBase, R"("spare":null)", "\"spare\":null,\"x\":\"\xC3\x28\""),
      with(kBase, R"("spare":null)", "\"spare\":null,\"\xFF\":1"),
      with(kBase, R"("spare":null)", R"("spare":null,"x":01)"),
      with(kBase, R"("spare":null)", R"("spare":null,"x":1e999)"),
      with(kBase, R"("spare":null)", R"("spare":null,"x":{"a" 1})"),
      with(kBase, R"("spare":null)", R"("spare":null,"x":"\ud800")"),
      with(kBase, R"("spare":null)", R"("spare":null,"x":"a)" "\x01" R"(")"),
      with(kBase, R"("spare":null)", R"("spare":null,)"),
      std::string(kBase) + "\n  {}",
      std::string(kBase.substr(0, kBase.size() - 1)),
      std::string(""),
      std::string(" \n "),
      // Nesting beyond the limit, in a member passed over.
      with(kBase, R"("spare":null)",
           R"("spare":null,"x":)" + std::string(130, '[') + std::string(130, ']')),
  };
  for (const std::string& text : cases) {
    SCOPED_TRACE(text);
    const std::string expected = tree_failure(text);
    ASSERT_NE(expected, "(ok)");
    EXPECT_TRUE(cursor_refuses(text));
    EXPECT_EQ(text_failure(text), expected);
  }
}

// Containers nested as deep as allowed (128 levels) read; one more is refused.
TEST(JsonCursor, KeepsTheNestingLimit) {
  const std::string at_limit =
      with(kBase, R"("spare":null)",
           R"("spare":null,"x":)" + std::string(127, '[') + std::string(127, ']'));
  EXPECT_EQ(read_direct(at_limit), read_text(at_limit, read<Tree>));
  const std::string over =
      with(kBase, R"("spare":null)",
           R"("spare":null,"x":)" + std::string(128, '[') + std::string(128, ']'));
  EXPECT_TRUE(cursor_refuses(over));
  EXPECT_EQ(text_failure(over), tree_failure(over));
  EXPECT_NE(tree_failure(over).find("recursion limit exceeded"), std::string::npos);
}

// A cursor walked by hand: names with escapes, values skipped.
TEST(JsonCursor, WalksMembersAndElements) {
  Cursor c(R"( {"a\u0062":[1,"two",{"x":null}],"c":"d\n"} )");
  c.begin_object();
  std::string_view name;
  ASSERT_TRUE(c.next_member(name));
  EXPECT_EQ(name, "ab");
  c.begin_array();
  ASSERT_TRUE(c.next_element());
  EXPECT_EQ(c.scalar().as_unsigned(), 1U);
  ASSERT_TRUE(c.next_element());
  EXPECT_EQ(c.string_view(), "two");
  ASSERT_TRUE(c.next_element());
  c.skip();
  EXPECT_FALSE(c.next_element());
  ASSERT_TRUE(c.next_member(name));
  EXPECT_EQ(name, "c");
  std::string value = "old";
  c.string(value);
  EXPECT_EQ(value, "d\n");
  EXPECT_FALSE(c.next_member(name));
  c.finish();
}

}  // namespace
}  // namespace vireton::json::cursor_test
