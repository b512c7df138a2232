/*
 * Calls the ask_user and verify tools directly and pins the exact output they give. AskUserTool
 * reaches the user through the client set on its ToolContext, so the tests put a scripted ClientIo
 * there, call the tool with JSON arguments, then read both the returned output and what the fake
 * recorded. VerifyTool answers a direct call with an error, so the meaning of its argument is
 * tested through verify_wants_full_ladder instead.
 */
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vireton/tools/ask_tool.h"
#include "vireton/tools/client_io.h"
#include "vireton/tools/verify_tool.h"

namespace vireton::tools {
namespace {

using nlohmann::json;
using vireton::testing::TempDir;

// One text covers several causes because elicit returns a bare nullopt, which cannot say why there
// is no answer.
constexpr std::string_view kNobody =
    "nobody to ask: the client has no elicitation, the user declined, or the turn was cancelled";

// An editor that can elicit (or not) and remembers what it was asked.
class AskingEditor final : public ClientIo {
 public:
  explicit AskingEditor(std::optional<std::string> answer) : answer_(std::move(answer)) {}

  std::optional<std::string> read_text_file(const std::filesystem::path&) override {
    return std::nullopt;
  }
  ClientWrite write_text_file(const std::filesystem::path&, std::string_view) override {
    return ClientWrite::unavailable();
  }
  ClientRun terminal_run(const std::filesystem::path&, const std::vector<std::string>&,
                         std::chrono::milliseconds) override {
    return ClientRun::unavailable();
  }
  std::optional<std::string> elicit(std::string_view question,
                                    const std::vector<std::string>& choices) override {
    // Questions pile up, one per call, but the choices are replaced, so offered shows just the
    // latest call.
    asked.emplace_back(question);
    offered = choices;
    return answer_;
  }

  std::vector<std::string> asked;
  std::vector<std::string> offered;

 private:
  std::optional<std::string> answer_;
};

TEST(AskUserTool, RefusesAMissingOrBlankQuestionBeforeAskingAnyone) {
  TempDir ws;
  ToolContext context(ws.path());
  auto editor = std::make_shared<AskingEditor>("yes");
  context.set_client(editor);
  const AskUserTool tool;
  for (const json& args : {json::parse(R"({"question": " \t\u3000\n"})"),
                           json::parse(R"({"choices": ["a"]})"), json::parse(R"({"question": 7})"),
                           json::parse(R"("why?")"), json()}) {
    EXPECT_EQ(tool.call(args, context), ToolOutput::error("ask_user needs a question")) << args;
  }
  EXPECT_TRUE(editor->asked.empty());
}

TEST(AskUserTool, AsksTheEditorWithTheStringChoices) {
  TempDir ws;
  ToolContext context(ws.path());
  auto editor = std::make_shared<AskingEditor>("  no, keep it  ");
  context.set_client(editor);
  const AskUserTool tool;

  // The 2 is dropped while its neighbours keep their order; a choice of the wrong type does not
  // fail the call.
  const ToolOutput out =
      tool.call(json::parse(R"({"question": " Delete it? ", "choices": ["yes", 2, "no"]})"),
                context);
  EXPECT_EQ(out, ToolOutput::ok("  no, keep it  "));  // verbatim
  EXPECT_EQ(editor->asked, std::vector<std::string>{" Delete it? "});  // untrimmed
  EXPECT_EQ(editor->offered, (std::vector<std::string>{"yes", "no"}));

  for (const json& choices : {json::array(), json("yes"), json()}) {
    json args = {{"question", "Go on?"}};
    // Null stands here for leaving the member out. The call above left yes and no in offered, so
    // finding it empty in the first round shows that an empty list was passed on.
    if (!choices.is_null()) args["choices"] = choices;
    EXPECT_EQ(tool.call(args, context), ToolOutput::ok("  no, keep it  "));
    EXPECT_TRUE(editor->offered.empty()) << choices;
  }
}

TEST(AskUserTool, NobodyToAskWithoutAnEditorOrAnAnswer) {
  TempDir ws;
  ToolContext context(ws.path());
  const AskUserTool tool;
  const json args = {{"question", "Which branch?"}};
  EXPECT_EQ(tool.call(args, context), ToolOutput::error(std::string(kNobody)));

  // Declined, cancelled, or no elicitation capability: no answer.
  context.set_client(std::make_shared<AskingEditor>(std::nullopt));
  EXPECT_EQ(tool.call(args, context), ToolOutput::error(std::string(kNobody)));
}

TEST(VerifyTool, OnlySaysTheLoopAnswersIt) {
  TempDir ws;
  const ToolContext context(ws.path());
  const VerifyTool tool;
  for (const json& args : {json::object(), json{{"full", true}}, json("x")}) {
    EXPECT_EQ(tool.call(args, context),
              ToolOutput::error("verify is applied by the harness; the loop intercepts this tool"));
  }
}

TEST(VerifyTool, OnlyABooleanTrueAsksForTheFullLadder) {
  EXPECT_TRUE(verify_wants_full_ladder(json{{"full", true}}));
  // Neither "true" nor 1 is coerced, and arguments that are not an object give false instead of an
  // error.
  for (const json& args : {json{{"full", false}}, json{{"full", "true"}}, json{{"full", 1}},
                           json::object(), json(), json::array({true})}) {
    EXPECT_FALSE(verify_wants_full_ladder(args)) << args;
  }
}

}  // namespace
}  // namespace vireton::tools
