// The MCP client against the pinned reference servers (tests/peers),
// started once for the suite: the handshake, listing with clashing names,
// calls of each content kind and what a server's environment holds.
#include <memory>
#include <string>
#include <vector>

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "mcp_fixtures.h"
#include "support/temp_dir.h"
#include "vireton/rpc/mcp_config.h"
#include "vireton/tools/registry.h"

namespace vireton::rpc {
namespace {

using namespace mcp_testing;
using nlohmann::json;
using ::testing::Contains;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

constexpr const char* kSecret = "sk-ant-not-for-servers";

class McpReferenceServers : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    files_ = new testing::TempDir();
    files_->write("note.txt", "hello\n");
    const json everything = {{"command", peer_bin("mcp-server-everything")},
                             {"args", {"stdio"}},
                             {"env", {{"DECLARED_API_KEY", "given-by-name"}}}};
    json first = everything;
    first["name"] = "everything";
    json twice = everything;
    twice.erase("env");
    twice["name"] = "everything";
    json files = {{"name", "files"},
                  {"command", peer_bin("mcp-server-filesystem")},
                  {"args", {files_->path().string()}}};
    const json declarations = {{"mcpServers", json::array({first, twice, files})}};
    McpLaunch launch = quiet_launch();
    // What the program's own environment might hold: only the allowlisted
    // part may reach a server.
    launch.env_source.emplace_back("ANTHROPIC_API_KEY", kSecret);
    launch.env_source.emplace_back("UNLISTED_SETTING", "plain");
    registry_ = new tools::ToolRegistry();
    lines_ = new std::vector<std::string>(attach_mcp_servers(
        *registry_, files_->path(), files_->write("mcp.json", declarations.dump()), launch));
  }

  static void TearDownTestSuite() {
    delete registry_;  // shuts the servers down
    delete lines_;
    delete files_;
  }

  static tools::ToolOutput call(std::string_view name, const json& arguments = json::object()) {
    const tools::Tool* tool = registry_->find(name);
    if (tool == nullptr) return tools::ToolOutput::error(fmt::format("no tool {}", name));
    return tool->call(arguments, tools::ToolContext{files_->path()});
  }

  static std::vector<std::string> names_with_prefix(std::string_view prefix) {
    std::vector<std::string> names;
    for (const auto& tool : registry_->tools()) {
      if (tool->name().starts_with(prefix)) names.push_back(tool->name());
    }
    return names;
  }

  static inline testing::TempDir* files_ = nullptr;
  static inline tools::ToolRegistry* registry_ = nullptr;
  static inline std::vector<std::string>* lines_ = nullptr;
};

TEST_F(McpReferenceServers, HandshakeListsToolsAndReportsClashes) {
  const std::vector<std::string> everything = names_with_prefix("everything.");
  const std::vector<std::string> files = names_with_prefix("files.");
  EXPECT_THAT(everything, Contains("everything.echo"));
  EXPECT_THAT(everything, Contains("everything.get-tiny-image"));
  EXPECT_THAT(files, Contains("files.read_text_file"));

  // The second "everything" offers the same names again: each is skipped.
  std::vector<std::string> expected = {fmt::format("everything \u2014 {} tool(s)", everything.size())};
  for (const std::string& name : everything) expected.push_back(name + " already exists; skipped");
  expected.push_back("everything \u2014 0 tool(s)");
  expected.push_back(fmt::format("files \u2014 {} tool(s)", files.size()));
  EXPECT_EQ(*lines_, expected);

  const tools::Tool& echo = *registry_->find("everything.echo");
  EXPECT_FALSE(echo.description().empty());
  EXPECT_EQ(echo.input_schema().at("properties").at("message").at("type"), "string");
}

TEST_F(McpReferenceServers, CallsGiveEachContentKindAsText) {
  EXPECT_EQ(call("everything.echo", {{"message", "hi"}}), tools::ToolOutput::ok("Echo: hi"));
  EXPECT_EQ(call("everything.get-tiny-image"),
            tools::ToolOutput::ok("Here's the image you requested:\n[image content]\n"
                                  "The image above is the MCP logo."));
  const tools::ToolOutput resource = call("everything.get-resource-reference");
  EXPECT_FALSE(resource.is_error);
  EXPECT_THAT(resource.content,
              StartsWith("Returning resource reference for Resource 1:\nResource 1: This is a "
                         "plaintext resource"));
  EXPECT_EQ(call("files.read_text_file", {{"path", (files_->path() / "note.txt").string()}}),
            tools::ToolOutput::ok("hello\n"));
}

TEST_F(McpReferenceServers, ServerSideFailuresComeBackAsErrors) {
  const tools::ToolOutput missing =
      call("files.read_text_file", {{"path", (files_->path() / "absent.txt").string()}});
  EXPECT_TRUE(missing.is_error);
  EXPECT_THAT(missing.content, HasSubstr("ENOENT"));
  const tools::ToolOutput invalid = call("everything.echo", {{"message", 5}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_THAT(invalid.content, HasSubstr("message"));
}

TEST_F(McpReferenceServers, AServerSeesOnlyAllowedAndDeclaredVariables) {
  const tools::ToolOutput output = call("everything.get-env");
  ASSERT_FALSE(output.is_error) << output.content;
  const json env = json::parse(output.content);
  EXPECT_EQ(env.value("PATH", ""), "/usr/bin:/bin");
  EXPECT_EQ(env.value("DECLARED_API_KEY", ""), "given-by-name");
  EXPECT_FALSE(env.contains("ANTHROPIC_API_KEY"));
  EXPECT_FALSE(env.contains("UNLISTED_SETTING"));
  EXPECT_THAT(output.content, Not(HasSubstr(kSecret)));
}

}  // namespace
}  // namespace vireton::rpc
