/*
 * Pins the text and identifiers derived from a tool call's name and JSON input: a title, a digest
 * and id, a kind, a shown path and a list of locations. The functions are called directly on
 * literal values, and the tests share no state. Several tables hold inputs of the wrong shape,
 * such as an array or a numeric path, which must give a plainer label or an empty list rather than
 * an error.
 */
#include "vireton/acp/tool_labels.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

namespace vireton::acp {
namespace {

using nlohmann::json;

TEST(ToolCallTitle, NamesWhatTheCallTouches) {
  const std::string task60(60, 'x');
  // One character past the limit: 60 characters are shown whole, while the 61st is dropped and
  // replaced by an ellipsis.
  const std::string task61 = task60 + "y";
  // 61 scalar values, two bytes each: the cut falls between characters.
  std::string wide;
  for (int i = 0; i < 61; ++i) wide += "\u00e9";
  struct Case {
    const char* tool;
    json input;
    std::string title;
  };
  // The edit_file row has a numeric path, so the title falls back to the task and its colon form.
  // In the wide row 120 bytes are 60 two-byte characters, which shows that the limit counts
  // characters and not bytes.
  const Case cases[] = {
      {"read_file", {{"path", "src/a.py"}}, "read_file src/a.py"},
      {"delegate", {{"task", task61}}, "delegate: " + task60 + "\u2026"},
      {"delegate", {{"task", task60}}, "delegate: " + task60},
      {"delegate", {{"task", wide}}, "delegate: " + wide.substr(0, 120) + "\u2026"},
      {"run", {{"command", "pytest"}}, "run"},
      {"edit_file", {{"path", 5}, {"task", "t"}}, "edit_file: t"},
      {"verify", json::array({"path"}), "verify"},
      {"x", json(nullptr), "x"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input.dump());
    EXPECT_EQ(tool_call_title(c.tool, c.input), c.title);
  }
}

TEST(ToolInputDigest, IsFnvOverTheSortedCompactText) {
  EXPECT_EQ(tool_input_digest(json::object()), "9bf65e00c699fdaf");
  // nlohmann::json keeps object keys sorted, so the order in which a client wrote them cannot
  // change the digest.
  EXPECT_EQ(tool_input_digest(json::parse(R"({"b":1,"a":[true,null]})")),
            tool_input_digest(json::parse(R"({"a":[true,null],"b":1})")));
  EXPECT_NE(tool_input_digest(json{{"a", 1}}), tool_input_digest(json{{"a", 2}}));
  EXPECT_EQ(tool_call_id("run", json::object()), "run-9bf65e00c699fdaf");
}

TEST(ToolKind, FollowsTheEditorsKinds) {
  // Names match exactly: "Run" differs from "run" by case alone and still becomes other.
  const std::pair<const char*, const char*> cases[] = {
      {"run", "execute"},      {"verify", "execute"}, {"search", "search"},
      {"search_code", "search"}, {"read_file", "read"}, {"list_dir", "read"},
      {"edit_file", "edit"},   {"write_file", "edit"}, {"ask_user", "think"},
      {"delegate", "think"},   {"Run", "other"},      {"mcp__fs__read", "other"}};
  for (const auto& [tool, kind] : cases) EXPECT_EQ(tool_kind(tool), kind) << tool;
}

TEST(StripVerbatimPrefix, ShowsPathsWithoutTheVerbatimForms) {
  const std::pair<std::string, std::string> cases[] = {
      {R"(\\?\C:\ws\a.py)", R"(C:\ws\a.py)"},
      {R"(\\?\UNC\server\share\a.py)", R"(\\server\share\a.py)"},
      {R"(\\server\share\a.py)", R"(\\server\share\a.py)"},
      {"/ws/src/a.py", "/ws/src/a.py"},
      // Only a leading prefix counts.
      {R"(/ws/\\?\x)", R"(/ws/\\?\x)"},
      {"/ws/\xff.py", "/ws/\ufffd.py"},
  };
  for (const auto& [path, shown] : cases) EXPECT_EQ(strip_verbatim_prefix(path), shown) << path;
}

TEST(ToolCallLocations, ChangedPathsThenTheInputsPath) {
  const std::filesystem::path ws = "/ws";
  struct Case {
    const char* name;
    std::vector<std::filesystem::path> changed;
    json input;
    json locations;
  };
  // Joining "src//a.py" to /ws gives a path that equals /ws/src/a.py, because std::filesystem
  // compares paths by element and not by text. That is why the third row lists it once.
  const Case cases[] = {
      {"relative path joined", {}, {{"path", "src/a.py"}}, json::parse(R"([{"path":"/ws/src/a.py"}])")},
      {"absolute path kept", {}, {{"path", "/tmp/b"}}, json::parse(R"([{"path":"/tmp/b"}])")},
      {"changed first, input path once", {"/ws/c.py", "/ws/src/a.py"}, {{"path", "src//a.py"}},
       json::parse(R"([{"path":"/ws/c.py"},{"path":"/ws/src/a.py"}])")},
      {"input path after the changed", {"/ws/c.py"}, {{"path", "d.py"}},
       json::parse(R"([{"path":"/ws/c.py"},{"path":"/ws/d.py"}])")},
      {"path not a string", {}, {{"path", 5}}, json::array()},
      {"input not an object", {}, json::array({"path"}), json::array()},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(tool_call_locations(ws, c.changed, c.input), c.locations);
  }
}

}  // namespace
}  // namespace vireton::acp
