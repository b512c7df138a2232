// The serve command reader: each line against the exact command it reads
// as, or the exact failure text with its position.

#include "vireton/serve/commands.h"

#include <gtest/gtest.h>

#include <fmt/format.h>

#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vireton/base/error.h"
#include "vireton/base/json/error.h"

namespace vireton::serve {
namespace {

// One accepted line and the command it must be read as. The result is compared as a whole, so a
// member that the line leaves out must hold its default in `expected`.
struct Good {
  std::string line;
  Command expected;
};

// The command name is found wherever it stands in the object, so `cmd` may follow the members it
// governs. In the array form the name comes first and trailing optional members may be left off:
// `["set_context",8192]` sets the first limit to 8192 and leaves the second unset.
TEST(ServeCommandReader, ReadsEveryCommandInBothForms) {
  // Members that the command does not read are skipped, whatever their type. For `index` a null
  // name equals no name, while an empty string stays a given name. The large numbers sit on the
  // edge of their types: 4294967295 is the greatest 32-bit value and 18446744073709551615 the
  // greatest 64-bit one. In the nested case 126 brackets and the outer object make the 127 levels.
  const Good cases[] = {
      {R"({"cmd":"task","text":"fix it"})", cmd::Task{"fix it"}},
      {R"({"text":"x","cmd":"task"})", cmd::Task{"x"}},
      {R"({"cmd":"task","text":"x","extra":[1,{"a":null}]})", cmd::Task{"x"}},
      {R"({"cmd":"resume","text":"more"})", cmd::Resume{"more"}},
      {R"({"cmd":"plan","text":"p"})", cmd::Plan{"p"}},
      {R"({"cmd":"diffs"})", cmd::Diffs{}},
      {R"({"cmd":"diffs","files":3})", cmd::Diffs{}},
      {R"({"cmd":"apply"})", cmd::Apply{}},
      {R"({"cmd":"apply_hunks","selection":[{"path":"x","hunks":[0,2]}]})",
       cmd::ApplyHunks{{{"x", {0, 2}}}}},
      {R"({"cmd":"apply_hunks","selection":[["a/b.py",[1]],{"hunks":[],"path":"c","z":1}]})",
       cmd::ApplyHunks{{{"a/b.py", {1}}, {"c", {}}}}},
      {R"({"cmd":"apply_hunks","selection":[]})", cmd::ApplyHunks{}},
      {R"({"cmd":"discard"})", cmd::Discard{}},
      {R"({"cmd":"verify"})", cmd::Verify{}},
      {R"({"cmd":"index"})", cmd::Index{}},
      {R"({"cmd":"index","name":null})", cmd::Index{}},
      {R"({"cmd":"index","name":""})", cmd::Index{std::string()}},
      {R"({"cmd":"index","name":"add"})", cmd::Index{"add"}},
      {R"({"cmd":"reset"})", cmd::Reset{}},
      {R"({"cmd":"state"})", cmd::State{}},
      {R"({"cmd":"set_context"})", cmd::SetContext{}},
      {R"({"cmd":"set_context","context_window":4294967295,"compact_at":null})",
       cmd::SetContext{4294967295U, std::nullopt}},
      {R"({"cmd":"set_context","compact_at":0})", cmd::SetContext{std::nullopt, 0U}},
      {R"({"cmd":"undo"})", cmd::Undo{}},
      {R"({"cmd":"accept","reason":"   "})", cmd::Accept{"   "}},
      {R"({"cmd":"revert","reason":"bad"})", cmd::Revert{"bad"}},
      {R"({"cmd":"capabilities"})", cmd::Capabilities{false}},
      {R"({"cmd":"capabilities","permissions":true})", cmd::Capabilities{true}},
      {R"({"cmd":"interject","text":"stop"})", cmd::Interject{"stop"}},
      {R"({"cmd":"permission","id":18446744073709551615,"allow":false})",
       cmd::Permission{18446744073709551615ULL, false}},
      {R"({"cmd":"shutdown"})", cmd::Shutdown{}},
      // The array form: the name, then the members in table order.
      {R"(["task","x"])", cmd::Task{"x"}},
      {R"(["interject","x"])", cmd::Interject{"x"}},
      {R"(["permission",7,true])", cmd::Permission{7, true}},
      {R"(["set_context"])", cmd::SetContext{}},
      {R"(["set_context",8192])", cmd::SetContext{8192U, std::nullopt}},
      {R"(["index"])", cmd::Index{}},
      {R"(["capabilities"])", cmd::Capabilities{false}},
      {R"(["apply_hunks",[["p",[3]]]])", cmd::ApplyHunks{{{"p", {3}}}}},
      {R"(["state"])", cmd::State{}},
      // Values nested 127 levels deep, the outermost counted, are read.
      {(R"({"cmd":"state","x":)" + std::string(126, '[') + std::string(126, ']') + "}"),
       cmd::State{}},
  };
  for (const Good& c : cases) {
    SCOPED_TRACE(c.line);
    Command got;
    // A throw here ends the whole test, since there is no command to compare; later cases then do
    // not run.
    ASSERT_NO_THROW(got = parse_serve_command(c.line));
    EXPECT_EQ(got, c.expected);
  }
}

// One refused line and the full text of its failure, position included. The text is compared for
// equality, so a change of wording or of column counting in the reader shows up here.
struct Bad {
  std::string line;
  std::string message;
};

// The opening of an `apply_hunks` line up to the bracket of its ids. It is 55 characters long, so
// the first id stands at column 56; the limit test works its column out from this size.
constexpr std::string_view kHunksHead = R"({"cmd":"apply_hunks","selection":[{"path":"x","hunks":[)";

// An apply_hunks line of `ids` hunk ids.
std::string hunk_ids_line(std::size_t ids) {
  std::string line(kHunksHead);
  // The first id has no comma before it, and each later one adds two characters. The id with index
  // i thus starts at column 55 + 2 * i + 1.
  for (std::size_t i = 0; i < ids; ++i) line += i == 0 ? "0" : ",0";
  return line + "]}]}";
}

// Every value counts, containers included: the outer object, the name,
// the selection, its one entry, the path and the ids' array take six, so
// a line may hold six ids fewer than the limit. Past it the line fails at
// the first value over, whatever follows; a long text is one value.
TEST(ServeCommandReader, BoundsTheValuesOfOneLine) {
  const std::size_t most = kCommandValueLimit - 6;
  Command got;
  ASSERT_NO_THROW(got = parse_serve_command(hunk_ids_line(most)));
  EXPECT_EQ(got, Command(cmd::ApplyHunks{{{"x", std::vector<std::size_t>(most, 0)}}}));
  const std::string text(std::size_t{8} << 20, 't');
  ASSERT_NO_THROW(got = parse_serve_command(R"({"cmd":"task","text":")" + text + "\"}"));
  EXPECT_EQ(got, Command(cmd::Task{text}));

  const std::string pad_head = R"({"cmd":"state","pad":[)";
  std::string padded = pad_head;
  // More zeros than can fit: the object, the name and the `pad` array take three values, so 65533
  // zeros are within the limit and the next one is over it.
  for (std::size_t i = 0; i < kCommandValueLimit; ++i) padded += "0,";
  // The column is that of the first value over the limit. For the ids it is 55 + 2 * 65530 + 1 =
  // 131116, and for the padding 22 + 2 * 65533 + 1 = 131089.
  const Bad cases[] = {
      {hunk_ids_line(most + 1),
       fmt::format("more than 65536 JSON values in one command at line 1 column {}",
                   kHunksHead.size() + 2 * most + 1)},
      // A member the command does not read counts as much, and what comes
      // after the limit, a syntax fault included, is never reached.
      {padded + "x",
       fmt::format("more than 65536 JSON values in one command at line 1 column {}",
                   pad_head.size() + 2 * (kCommandValueLimit - 3) + 1)},
  };
  for (const Bad& c : cases) {
    // These lines run to more than 130000 characters, so only the start goes into the failure
    // output.
    SCOPED_TRACE(c.line.substr(0, 40));
    try {
      (void)parse_serve_command(c.line);
      ADD_FAILURE() << "read without failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
      // The typed cause must be found in the error as well, so that a caller can tell a reading
      // failure by its type and need not match the text.
      EXPECT_NE(e.find<json::ReadError>(), nullptr);
    }
  }
}

// A value of the wrong kind is an invalid type, while an integer outside the range is an invalid
// value. So 4294967296, one past 32 bits, is an invalid value, and 65536.0 is an invalid type
// although it is a whole number.
TEST(ServeCommandReader, RefusesMalformedLinesWithTheirReasonAndPosition) {
  // The names in the order the reader lists them for an unknown command; a new command has to be
  // added here at its place in that order.
  const std::string all =
      "one of `task`, `resume`, `plan`, `diffs`, `apply`, `apply_hunks`, `discard`, `verify`, "
      "`index`, `reset`, `state`, `set_context`, `undo`, `accept`, `revert`, `capabilities`, "
      "`interject`, `permission`, `shutdown`";
  // Columns count from 1. A wrong value is reported where it starts: `{"cmd":` is seven
  // characters, so the value stands at column 8. A missing member has no place of its own and gets
  // the start of its object, and a duplicate gets the start of the second key. In the last case 19
  // characters precede the brackets, and the 127th bracket opens level 128, at column 19 + 127 =
  // 146.
  const Bad cases[] = {
      {R"({"cmd":"Task","text":"x"})",
       ("unknown variant `Task`, expected " + all + " at line 1 column 8")},
      {R"({"text":"x"})", "missing field `cmd` at line 1 column 1"},
      {R"({"cmd":"state","cmd":"state"})", "duplicate field `cmd` at line 1 column 16"},
      {R"({"cmd":"task"})", "missing field `text` at line 1 column 1"},
      {R"({"cmd":"task","text":"a","text":"b"})", "duplicate field `text` at line 1 column 26"},
      {R"({"cmd":"task","text":5})",
       "invalid type: integer `5`, expected a string at line 1 column 22"},
      {R"({"cmd":5})", "invalid type: integer `5`, expected variant identifier at line 1 column 8"},
      {R"({"cmd":"capabilities","permissions":null})",
       "invalid type: null, expected a boolean at line 1 column 37"},
      {R"({"cmd":"set_context","context_window":4294967296})",
       "invalid value: integer `4294967296`, expected u32 at line 1 column 39"},
      {R"({"cmd":"set_context","context_window":65536.0})",
       "invalid type: floating point `65536.0`, expected u32 at line 1 column 39"},
      {R"({"cmd":"set_context","context_window":6.5e4})",
       "invalid type: floating point `65000.0`, expected u32 at line 1 column 39"},
      {R"({"cmd":"permission","id":-1,"allow":true})",
       "invalid value: integer `-1`, expected u64 at line 1 column 26"},
      {R"({"cmd":"permission","id":3,"allow":1})",
       "invalid type: integer `1`, expected a boolean at line 1 column 36"},
      {R"({"cmd":"apply_hunks","selection":{}})",
       "invalid type: map, expected a sequence at line 1 column 34"},
      {R"({"cmd":"apply_hunks","selection":[5]})",
       "invalid type: integer `5`, expected struct HunkSelection at line 1 column 35"},
      {R"({"cmd":"apply_hunks","selection":[{"path":"x","hunks":[-1]}]})",
       "invalid value: integer `-1`, expected usize at line 1 column 56"},
      {R"({"cmd":"apply_hunks","selection":[{"path":"x"}]})",
       "missing field `hunks` at line 1 column 35"},
      {R"({"cmd":"apply_hunks","selection":[{"path":"x","hunks":"0"}]})",
       "invalid type: string \"0\", expected a sequence at line 1 column 55"},
      {R"({"cmd":"apply_hunks","selection":[{"path":1,"hunks":[]}]})",
       "invalid type: integer `1`, expected a string at line 1 column 43"},
      {R"({"cmd":"apply_hunks","selection":[["x"]]})",
       "invalid length 1, expected struct HunkSelection with 2 elements at line 1 column 35"},
      {R"({"cmd":"index","name":5})",
       "invalid type: integer `5`, expected a string at line 1 column 23"},
      {R"({"cmd":"accept","reason":false})",
       "invalid type: boolean `false`, expected a string at line 1 column 26"},
      {"[]", "missing field `cmd` at line 1 column 1"},
      {R"(["permission",7])",
       "invalid length 1, expected struct variant Command::Permission with 2 elements at line 1 "
       "column 1"},
      {R"(["task"])",
       "invalid length 0, expected struct variant Command::Task with 1 element at line 1 column 1"},
      {R"(["task","x","y"])",
       "invalid length 2, expected 1 element in sequence at line 1 column 13"},
      {R"(["state",1])", "invalid length 1, expected 0 elements in sequence at line 1 column 10"},
      {R"({"cmd":"state"} {"cmd":"state"})", "trailing characters at line 1 column 17"},
      {R"("state")",
       "invalid type: string \"state\", expected internally tagged enum Command at "
       "line 1 column 1"},
      {"42",
       "invalid type: integer `42`, expected internally tagged enum Command at line 1 "
       "column 1"},
      {"true",
       "invalid type: boolean `true`, expected internally tagged enum Command at line 1 "
       "column 1"},
      {"null", "invalid type: null, expected internally tagged enum Command at line 1 column 1"},
      {R"({"cmd":"state")", "EOF while parsing an object at line 1 column 14"},
      {R"({cmd:"state"})", "key must be a string at line 1 column 2"},
      {"{\"cmd\":\"state\",\"x\":" + std::string(127, '[') + std::string(127, ']') + "}",
       "recursion limit exceeded at line 1 column 146"},
  };
  for (const Bad& c : cases) {
    SCOPED_TRACE(c.line);
    try {
      (void)parse_serve_command(c.line);
      ADD_FAILURE() << "read without failure";
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
}

}  // namespace
}  // namespace vireton::serve
