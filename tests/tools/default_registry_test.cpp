/*
 * Pins down the built-in tool set as the model and the dispatcher see it. The catalogue tests
 * compare the tools' definitions with a golden file and check that their schemas are consistent;
 * the registry tests dispatch real calls in a temporary folder to check tool order, the path
 * guard, the `run_command` name and the optional search_code tool. Tool order matters throughout,
 * as it shows in the golden and in the unknown-tool message.
 */
#include "vireton/tools/default_registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "support/build_paths.h"
#include "support/temp_dir.h"
#include "vireton/engine/conversation.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/run_tool.h"
#include "vireton/tools/search_tools.h"

namespace vireton::tools {
namespace {

using nlohmann::json;
using vireton::testing::TempDir;

// Keeps the registry's order, so comparing the result checks the sequence as well as the
// membership.
std::vector<std::string> names(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& tool : registry.tools()) out.push_back(tool->name());
  return out;
}

std::vector<std::string> mutating(const ToolRegistry& registry) {
  std::vector<std::string> out;
  for (const auto& tool : registry.tools()) {
    if (tool->is_mutating()) out.push_back(tool->name());
  }
  return out;
}

// What the model is shown of every built-in tool, in catalogue order.
json catalogue(const ToolRegistry& registry) {
  json out = json::array();
  for (const auto& tool : registry.tools()) {
    const engine::ToolDefinition d = tool->definition();
    // nlohmann::json sorts object keys, so the order of the fields here never reaches the golden.
    // The array keeps the tools' order, so moving a tool does change it.
    out.push_back({{"name", d.name},
                   {"description", d.description},
                   {"mutating", tool->is_mutating()},
                   {"input_schema", *d.input_schema}});
  }
  return out;
}

std::string read_catalogue_golden() {
  const std::string path =
      std::string(::vireton::testing::source_dir()) + "/tests/tools/golden/catalogue.json";
  // Binary mode keeps line endings as stored, so the comparison is byte for byte. A missing file
  // throws with its path instead of comparing against empty text.
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open golden file " + path);
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

TEST(ToolCatalogue, DefinitionsMatchTheGolden) {
  // A null index is enough here: the tools are only described, and no search is dispatched.
  const json tools = catalogue(registry_with_search_code(nullptr));
  // dump(2) ends without a line feed; the one added matches the end of the golden file.
  EXPECT_EQ(tools.dump(2) + "\n", read_catalogue_golden());
}

// Each definition is what the tool says of itself, and its schema is an
// object schema whose required names are all properties.
TEST(ToolCatalogue, EveryRequiredNameIsAProperty) {
  const ToolRegistry registry = registry_with_search_code(nullptr);
  for (const auto& tool : registry.tools()) {
    SCOPED_TRACE(tool->name());
    const engine::ToolDefinition d = tool->definition();
    EXPECT_EQ(d.name, tool->name());
    EXPECT_EQ(d.description, tool->description());
    EXPECT_EQ(d.input_schema, tool->input_schema());
    EXPECT_FALSE(d.description.empty());
    const json& schema = *d.input_schema;
    // The default "" turns a missing type into a failed comparison instead of an exception.
    EXPECT_EQ(schema.value("type", ""), "object");
    // This has to stop the test, since reading an absent key of a const json below is undefined.
    ASSERT_TRUE(schema.contains("properties") && schema["properties"].is_object());
    for (const auto& [name, property] : schema["properties"].items()) {
      EXPECT_TRUE(property.contains("type")) << name;
    }
    // A schema without `required` is valid: all of its arguments are optional.
    if (!schema.contains("required")) continue;
    ASSERT_TRUE(schema["required"].is_array());
    for (const json& name : schema["required"]) {
      ASSERT_TRUE(name.is_string());
      EXPECT_TRUE(schema["properties"].contains(name.get<std::string>())) << name;
    }
  }
}

TEST(DefaultRegistry, HoldsTheBuiltInToolsInCatalogueOrderBehindProtectPaths) {
  const ToolRegistry registry = default_registry();
  EXPECT_EQ(names(registry),
            (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir", "search",
                                      "ask_user", "verify", "run"}));
  EXPECT_EQ(mutating(registry), (std::vector<std::string>{"write_file", "edit_file", "run"}));
  // Must hold before guards()[0] is read on the next line.
  ASSERT_EQ(registry.guards().size(), 1u);
  const auto* guard = dynamic_cast<const ProtectPathsGuard*>(registry.guards()[0].get());
  ASSERT_NE(guard, nullptr);
  EXPECT_EQ(guard->protected_names(), (std::vector<std::string>{".git", ".vireton", ".sarnovel/mcp.json"}));

  TempDir dir;
  const ToolContext context(dir.path());
  // The guard judges the path's `.git` component, so a file inside the folder is refused too, and
  // the message names both the component and the path asked for.
  EXPECT_EQ(registry.dispatch("write_file", {{"path", ".git/config"}, {"content", "x"}}, context),
            ToolOutput::error("write_file was refused by `protect-paths`: `.git` is protected; "
                              ".git/config is not part of the working tree"));
  // The refusal came before any effect: not even the parent folder was made.
  EXPECT_FALSE(std::filesystem::exists(dir.path() / ".git"));
  // "run_command" reaches the run tool; a refused program never starts.
  const json refused{{"command", "rm -rf ."}};
  EXPECT_EQ(registry.dispatch("run_command", refused, context),
            run_tool_new()->call(refused, context));
  // This registry lacks search_code, so the name is unknown, and the message lists the eight tools
  // in catalogue order.
  EXPECT_EQ(registry.dispatch("search_code", {{"query", "x"}}, context),
            ToolOutput::error("unknown tool `search_code`; available: read_file, write_file, "
                              "edit_file, list_dir, search, ask_user, verify, run"));
}

TEST(DefaultRegistry, WithSearchCodeAppendsItAfterRunSharingTheIndex) {
  TempDir dir;
  // Three lines holding one function, which is why the search below reports the chunk as 1-3 under
  // the function's name.
  dir.write("src/lib.rs", "pub fn parse_header(line: &str) -> usize {\n    line.len()\n}\n");
  const repo::LanguageSet languages = repo::detect_languages(dir.path());
  const auto index =
      std::make_shared<const repo::ChunkIndex>(repo::build_chunk_index(dir.path(), languages));
  const ToolRegistry registry = registry_with_search_code(index);

  const ToolContext context(dir.path());
  // An unknown name is a cheap way to see the whole order: search_code comes last, after run.
  EXPECT_EQ(registry.dispatch("nope", json::object(), context),
            ToolOutput::error("unknown tool `nope`; available: read_file, write_file, edit_file, "
                              "list_dir, search, ask_user, verify, run, search_code"));
  const auto* code = dynamic_cast<const SearchCodeTool*>(registry.find("search_code"));
  ASSERT_NE(code, nullptr);
  // Compares pointers: the tool holds the very index passed in, not a copy.
  EXPECT_EQ(code->index(), index);
  EXPECT_FALSE(code->is_mutating());
  // The words "header parsing" do not occur in the file; the chunk is still found through
  // parse_header.
  EXPECT_EQ(registry.dispatch("search_code", {{"query", "header parsing"}}, context),
            ToolOutput::ok("\n## src/lib.rs:1-3 (parse_header)\n```\n"
                           "pub fn parse_header(line: &str) -> usize {\n    line.len()\n}\n```\n"));
  // The plain search takes a regular expression, hence the escaped parentheses, and reports the
  // single line with its indentation removed.
  EXPECT_EQ(registry.dispatch("search", {{"pattern", "len\\(\\)"}}, context),
            ToolOutput::ok("src/lib.rs:2: line.len()"));
  // Adding the tool neither drops nor doubles the path guard.
  EXPECT_EQ(registry.guards().size(), 1u);
}

}  // namespace
}  // namespace vireton::tools
