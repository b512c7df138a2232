/*
 * Checks the engine built from the VIRETON_SCRIPT variable and the MockEngine factories for
 * replayed and plain-text replies. Most script checks go through from_script(), which feeds the
 * factory a fake environment and collects its notices in place of standard error. An engine hands
 * out its replies in order, one per call, and throws once they run out; complete() and stream()
 * draw on the same list.
 */
#include "vireton/engine/mock.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <map>
#include <thread>

#include "support/env.h"
#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine {
namespace {

using Json = nlohmann::json;

// A scripted engine from `script` (unset when absent), with the notices
// it gave.
struct Scripted {
  EnginePtr engine;
  std::vector<std::string> notices;
};

Scripted from_script(std::optional<std::string> script) {
  Scripted out;
  out.engine = scripted_engine_from_env(
      [&](std::string_view name) -> std::optional<std::string> {
        // Other names read as unset, so the result depends on the script alone.
        if (name == "VIRETON_SCRIPT") return script;
        return std::nullopt;
      },
      [&](std::string_view line) { out.notices.emplace_back(line); });
  return out;
}

TEST(ScriptedEngine, UnusableScriptsGiveNoEngineSilently) {
  // In order: unset, empty, blank (U+3000 is a wide space), a byte that is not valid UTF-8, an
  // unclosed array, an object, a string, and two arrays followed by more text. The script must be
  // one whole JSON array.
  const std::optional<std::string> scripts[] = {
      std::nullopt, "", " \n\t\u3000", "\xff[\"a\"]", "[\"a\"", R"({"a":1})",
      "\"text\"", "[] x", "[1] [2]",
  };
  for (const auto& script : scripts) {
    const Scripted s = from_script(script);
    EXPECT_EQ(s.engine, nullptr) << script.value_or("(unset)");
    EXPECT_TRUE(s.notices.empty());
  }
}

TEST(ScriptedEngine, RepliesFromTheScriptInOrder) {
  const Scripted s = from_script(
      " [\"Reading it.\\n```json\\n{\\\"tool\\\":\\\"read_file\\\",\\\"input\\\":"
      "{\\\"path\\\":\\\"a.rs\\\"}}\\n```\", {\"b\": [1, 2.50], \"a\": null}, \"  \", 7]\n");
  ASSERT_NE(s.engine, nullptr);
  EXPECT_EQ(s.notices,
            std::vector<std::string>{"note: VIRETON_SCRIPT is set; using the scripted engine"});
  EXPECT_EQ(s.engine->name(), "mock");
  EXPECT_TRUE(s.engine->supports_native_tools());

  Response first = s.engine->complete(EngineRequest{});
  Response expected;
  // The fenced JSON block turns into a tool call numbered from 0, and the text before it loses its
  // line feed.
  expected.content = {Content::Text{"Reading it."},
                      Content::ToolUse{"call_0", "read_file", Json{{"path", "a.rs"}}}};
  expected.stop_reason = StopReason::tool_use();
  EXPECT_EQ(first, expected);

  // A non-string element is its compact JSON text, keys sorted; not a call.
  EXPECT_EQ(s.engine->complete(EngineRequest{}),
            Response::from_text(R"({"a":null,"b":[1,2.5]})"));
  const Response blank = s.engine->complete(EngineRequest{});
  EXPECT_TRUE(blank.content.empty());
  EXPECT_EQ(blank.stop_reason, StopReason::end_turn());
  // stream() takes the next reply from the same list but passes no fragments to the sink.
  int fragments = 0;
  EXPECT_EQ(s.engine->stream(EngineRequest{}, [&](StreamDelta) { ++fragments; }),
            Response::from_text("7"));
  EXPECT_EQ(fragments, 0);
  try {
    s.engine->complete(EngineRequest{});
    FAIL();
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "MockEngine ran out of scripted responses");
    // Running out is a plain Error, so code that looks for an EngineError finds none.
    EXPECT_EQ(e.find<EngineError>(), nullptr);
  }
}

TEST(ScriptedEngine, StandardErrorNoticeTellsTheUserOnce) {
  const EnvLookup env = vireton::testing::env_of({{"VIRETON_SCRIPT", R"(["first"])"}});
  ::testing::internal::CaptureStderr();
  // Both engines are made inside the capture, so a second notice would show up in `said`.
  const EnginePtr one = scripted_engine_from_env(env);
  const EnginePtr two = scripted_engine_from_env(env);
  const std::string said = ::testing::internal::GetCapturedStderr();
  ASSERT_NE(one, nullptr);
  ASSERT_NE(two, nullptr);
  EXPECT_EQ(response_text(one->complete(EngineRequest{})), "first");
  EXPECT_EQ(said, "note: VIRETON_SCRIPT is set; using the scripted engine\n");
  EXPECT_EQ(scripted_engine_from_env(no_env()), nullptr);
}

TEST(MockEngine, ReplayGivesRecordedRepliesUnrewritten) {
  // A fenced tool block like the one a script turns into a call must come back here as plain text,
  // usage included.
  Response recorded = Response::from_text("```\n{\"tool\":\"t\"}\n```");
  recorded.usage = Usage{1, 2};
  auto engine = MockEngine::replay("/tmp/trace.jsonl", {recorded});
  EXPECT_EQ(engine->name(), "replay:/tmp/trace.jsonl");
  EXPECT_TRUE(engine->supports_native_tools());
  EXPECT_EQ(engine->complete(EngineRequest{}), recorded);
  EXPECT_THROW(engine->complete(EngineRequest{}), Error);
}

TEST(MockEngine, EachReplyIsGivenOnceAcrossThreads) {
  std::vector<std::string> texts;
  for (int i = 0; i < 200; ++i) texts.push_back(std::to_string(i));
  auto engine = MockEngine::from_texts(texts);
  std::mutex mu;
  std::map<std::string, int> seen;
  int failures = 0;
  std::vector<std::thread> threads;
  // 8 threads of 30 calls make 240 calls for 200 replies, so 40 must fail.
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 30; ++i) {
        try {
          const std::string text = response_text(engine->complete(EngineRequest{}));
          std::lock_guard lock(mu);
          ++seen[text];
        } catch (const Error&) {
          std::lock_guard lock(mu);
          ++failures;
        }
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(seen.size(), 200U);
  for (const auto& [text, count] : seen) EXPECT_EQ(count, 1) << text;
  EXPECT_EQ(failures, 40);
}

}  // namespace
}  // namespace vireton::engine
