#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <string_view>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/boxed.h"

namespace vireton::json::boxed_test {
namespace {

using nlohmann::json;

TEST(JsonBoxed, CopiesAreDeepAndIndependent) {
  Boxed original = json{{"path", "a.txt"}, {"lines", {1, 2}}};
  Boxed copied(original);
  Boxed assigned;
  assigned = original;
  EXPECT_EQ(*copied, *original);
  EXPECT_EQ(*assigned, *original);
  copied.edit()["path"] = "b.txt";
  assigned.edit()["lines"].push_back(3);
  copied.edit().erase("lines");

  EXPECT_EQ(*original, (json{{"path", "a.txt"}, {"lines", {1, 2}}}));
  EXPECT_EQ(*copied, (json{{"path", "b.txt"}}));
  EXPECT_EQ(*assigned, (json{{"path", "a.txt"}, {"lines", {1, 2, 3}}}));

  // Assigning a box to itself keeps its value.
  Boxed& self = assigned;
  assigned = self;
  EXPECT_EQ(*assigned, (json{{"path", "a.txt"}, {"lines", {1, 2, 3}}}));
}

TEST(JsonBoxed, EmptyAndMovedFromBoxesReadAsNullAndStayUsable) {
  const Boxed empty;
  EXPECT_TRUE(empty->is_null());
  EXPECT_EQ(*empty, json());

  Boxed source = json::array({1, 2});
  const Boxed moved(std::move(source));
  EXPECT_EQ(*moved, json::array({1, 2}));
  EXPECT_TRUE(std::as_const(source)->is_null());  // NOLINT: reading a moved-from box is defined

  Boxed assigned_from = json{{"k", true}};
  Boxed target = json("old");
  target = std::move(assigned_from);
  EXPECT_EQ(*target, (json{{"k", true}}));
  EXPECT_TRUE(std::as_const(assigned_from)->is_null());  // NOLINT

  // Copying an empty box gives an empty one; writing through either puts a
  // value in place of the null.
  Boxed copy_of_empty(assigned_from);
  EXPECT_TRUE(std::as_const(copy_of_empty)->is_null());
  assigned_from.edit()["x"] = 1;  // NOLINT
  copy_of_empty.edit().push_back("y");
  EXPECT_EQ(*assigned_from, (json{{"x", 1}}));
  EXPECT_EQ(*copy_of_empty, json::array({"y"}));
}

TEST(JsonBoxed, ReadingAnEmptyBoxThroughAMutableReferenceLeavesItEmpty) {
  Boxed empty;
  Boxed moved_from = json(1);
  const Boxed taken(std::move(moved_from));

  EXPECT_TRUE(empty->is_null());
  EXPECT_FALSE(moved_from->contains("x"));  // NOLINT: reading a moved-from box is defined
  EXPECT_EQ(*empty, *moved_from);           // NOLINT

  // Neither box got a value of its own: both still read the one shared null.
  EXPECT_EQ(&*empty, &*moved_from);  // NOLINT
  EXPECT_EQ(&*empty, &*Boxed());

  // Writing gives the box its own value and leaves the other empty.
  empty.edit() = json::object();
  EXPECT_NE(&*empty, &*moved_from);  // NOLINT
  EXPECT_EQ(*empty, json::object());
  EXPECT_TRUE(moved_from->is_null());  // NOLINT
}

// A record holding a box is written as one holding the generic value would
// be, braces and all.
struct ToolUse {
  std::string id;
  Boxed input;
};
struct PlainToolUse {
  std::string id;
  json input;
};

TEST(JsonBoxed, ABracedListBuildsWhatTheGenericValueBuildsFromIt) {
  struct Case {
    ToolUse boxed;
    PlainToolUse plain;
    std::string_view text;
  };
  const Case cases[] = {
      {{"c1", {{"path", "a.txt"}}}, {"c1", {{"path", "a.txt"}}}, R"({"path":"a.txt"})"},
      {{"c2", {{"path", "a.txt"}, {"lines", {1, 2}}}},
       {"c2", {{"path", "a.txt"}, {"lines", {1, 2}}}},
       R"({"lines":[1,2],"path":"a.txt"})"},
      {{"c3", {{"steps", {"x"}}}}, {"c3", {{"steps", {"x"}}}}, R"({"steps":["x"]})"},
      {{"c4", {{"a", {{"b", nullptr}}}}}, {"c4", {{"a", {{"b", nullptr}}}}}, R"({"a":{"b":null}})"},
      // Not every pair names a member: an array of arrays.
      {{"c5", {{"a", 1}, {2, 3}}}, {"c5", {{"a", 1}, {2, 3}}}, R"([["a",1],[2,3]])"},
      {{"c6", {"path", "a.txt"}}, {"c6", {"path", "a.txt"}}, R"(["path","a.txt"])"},
      {{"c7", {1, 2.5, true}}, {"c7", {1, 2.5, true}}, "[1,2.5,true]"},
      {{"c8", {}}, {"c8", {}}, "null"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(c.boxed.input->dump(), c.text);
    EXPECT_EQ(*c.boxed.input, c.plain.input);
  }

  Boxed assigned = json("old");
  assigned = {{"path", "b.txt"}};
  EXPECT_EQ(*assigned, (json{{"path", "b.txt"}}));
}

TEST(JsonBoxed, ComparesByValueWithAnEmptyBoxEqualToNull) {
  struct Case {
    Boxed a;
    Boxed b;
    bool equal;
  };
  const Case cases[] = {
      {Boxed(), Boxed(), true},
      {Boxed(), json(), true},
      {Boxed(), json(0), false},
      {Boxed(), json::object(), false},
      {json{{"a", 1}, {"b", {true}}}, json{{"b", {true}}, {"a", 1}}, true},
      {json{{"a", 1}}, json{{"a", 2}}, false},
      {json{{"a", 1}}, json{{"a", 1}, {"b", 1}}, false},
      {json("1"), json(1), false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.a == c.b, c.equal) << c.a->dump() << " vs " << c.b->dump();
    EXPECT_EQ(c.b == c.a, c.equal) << c.b->dump() << " vs " << c.a->dump();
  }
}

// Two records alike but for how they hold the generic value: the kit must
// read, write and refuse both alike.
struct WithBox {
  std::string id;
  Boxed value;
  friend bool operator==(const WithBox&, const WithBox&) = default;
};
const auto& json_binding(std::type_identity<WithBox>) {
  static constexpr auto kBinding =
      record("struct Call", member("id", &WithBox::id), member("value", &WithBox::value));
  return kBinding;
}
struct WithPlain {
  std::string id;
  json value;
};
const auto& json_binding(std::type_identity<WithPlain>) {
  static constexpr auto kBinding =
      record("struct Call", member("id", &WithPlain::id), member("value", &WithPlain::value));
  return kBinding;
}

template <typename T>
std::string written(const T& record, Style style) {
  std::string out;
  Writer w(out, style);
  write(w, record);
  return out;
}

template <typename T>
std::string failure(std::string_view text) {
  try {
    read_text_as<T>(text);
  } catch (const Error& error) {
    return error.what();
  }
  return "(ok)";
}

TEST(JsonBoxed, TheKitReadsAndWritesABoxedMemberAsTheGenericValue) {
  // Objects come out in byte order of their names, a repeated name keeps its
  // last value, and numbers keep their kind, as the generic value does.
  const std::string_view values[] = {
      "null",
      "-0.5",
      "18446744073709551615",
      R"("t\u00e9xt\n")",
      R"({"b":1,"a":[true,{"z":null,"y":-3}],"b":2})",
      "[]",
      "{}",
  };
  for (const std::string_view value : values) {
    SCOPED_TRACE(value);
    const std::string text = R"({"id":"t1","value":)" + std::string(value) + "}";
    const WithBox boxed = read<WithBox>(parse(text));
    const WithPlain plain = read<WithPlain>(parse(text));
    EXPECT_EQ(read_text_as<WithBox>(text), boxed);
    EXPECT_EQ(*boxed.value, plain.value);

    for (const Style style : {Style::compact, Style::pretty}) {
      const std::string out = written(boxed, style);
      EXPECT_EQ(out, written(plain, style));
      EXPECT_EQ(read_text_as<WithBox>(out), boxed);
    }
  }
  // An empty box is written as null.
  EXPECT_EQ(written(WithBox{"t2", {}}, Style::compact), R"({"id":"t2","value":null})");
}

TEST(JsonBoxed, ARecordHoldingABoxFailsAsOneHoldingTheGenericValue) {
  const std::string_view texts[] = {
      R"({"id":"t1"})",
      R"({"id":"t1","value":[1,]})",
      R"({"id":"t1","value":1,"value":2})",
      R"(["t1"])",
  };
  for (const std::string_view text : texts) {
    SCOPED_TRACE(text);
    const std::string message = failure<WithBox>(text);
    EXPECT_NE(message, "(ok)");
    EXPECT_EQ(message, failure<WithPlain>(text));
  }
}

}  // namespace
}  // namespace vireton::json::boxed_test
