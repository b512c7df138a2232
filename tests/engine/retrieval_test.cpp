/*
 * Checks the engine that answers without a language model by echoing text from the conversation
 * behind a fixed notice. Each case supplies a message list and the exact reply expected.
 */
#include "vireton/engine/retrieval.h"

#include <gtest/gtest.h>

#include "vireton/engine/conversation.h"

namespace vireton::engine {
namespace {

constexpr const char* kNotice =
    "No language model is loaded, so I cannot edit the tree. Retrieved "
    "context from the workspace follows.\n\n";
// Sent by itself, without the notice, when no message holds any text to echo.
constexpr const char* kNothing =
    "Nothing in the index matched that. Name a symbol, file, or identifier.";

Message msg(Role role, std::vector<Content> content) {
  return Message{role, std::move(content)};
}

TEST(RetrievalEngine, EchoesTheNewestNonBlankText) {
  struct Case {
    const char* label;
    std::vector<Message> messages;
    std::string expected;
  };
  // The search runs from the newest message back and takes the first with non-blank text,
  // whichever role wrote it. White space, including U+3000, decides only whether a message is
  // blank; the echoed text is not trimmed.
  const Case cases[] = {
      {"two text blocks joined",
       {msg(Role::user, {Content::Text{"a"}, Content::Text{"b"}})},
       std::string(kNotice) + "a\nb"},
      {"tool results skipped for the text before them",
       {msg(Role::assistant, {Content::Text{"earlier"}}),
        msg(Role::user, {Content::ToolResult{"call_0", "out", false}})},
       std::string(kNotice) + "earlier"},
      {"own white space kept",
       {msg(Role::user, {Content::Text{"  spaced \n"}})},
       std::string(kNotice) + "  spaced \n"},
      {"a blank newest message is passed over",
       {msg(Role::user, {Content::Text{"older"}}),
        msg(Role::assistant, {Content::Text{" \t\u3000"}})},
       std::string(kNotice) + "older"},
      {"no messages", {}, kNothing},
      {"only blank texts",
       {msg(Role::user, {Content::Text{""}, Content::Text{"\n"}})},
       kNothing},
  };
  RetrievalEngine engine;
  for (const Case& c : cases) {
    EngineRequest request;
    // No expected reply contains this word, so a system text leaking into the answer would fail
    // every case.
    request.system = "ignored";
    request.messages = c.messages;
    const Response r = engine.complete(request);
    EXPECT_EQ(r, Response::from_text(c.expected)) << c.label;
    EXPECT_EQ(r.stop_reason, StopReason::end_turn()) << c.label;
  }
}

TEST(RetrievalEngine, NameAndCapabilities) {
  RetrievalEngine engine;
  EXPECT_EQ(engine.name(), "retrieval");
  EXPECT_FALSE(engine.supports_native_tools());
  EXPECT_FALSE(engine.restore_output_cap());
  EXPECT_EQ(engine.context_window(), std::nullopt);
}

}  // namespace
}  // namespace vireton::engine
