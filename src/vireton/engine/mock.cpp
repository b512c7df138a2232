/*
 * Plays back prepared replies in order, one per call, and builds such an engine from a JSON array
 * held in an environment variable. The text of each array element becomes a Response, with fenced
 * tool calls parsed into blocks; recorded replies skip that step. The queue of replies is the
 * shared state, and a mutex guards it so that calls may come from several threads.
 */
#include "vireton/engine/mock.h"

#include <unistd.h>

#include <atomic>

#include <nlohmann/json.hpp>

#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/prompt_fallback.h"

namespace vireton::engine {

// The vector is taken by value and its replies are moved, not copied, into the queue.
MockEngine::MockEngine(std::string label, std::vector<Response> responses,
                       bool native_tools)
    : label_(std::move(label)),
      native_tools_(native_tools),
      responses_(std::make_move_iterator(responses.begin()),
                 std::make_move_iterator(responses.end())) {}

std::shared_ptr<MockEngine> MockEngine::from_texts(
    const std::vector<std::string>& texts) {
  std::vector<Response> responses;
  responses.reserve(texts.size());
  for (const std::string& text : texts) {
    Response response = Response::from_text(text);
    parse_fenced_tool_calls(response);
    responses.push_back(std::move(response));
  }
  return std::make_shared<MockEngine>("mock", std::move(responses), true);
}

std::shared_ptr<MockEngine> MockEngine::replay(std::string_view trace_path,
                                               std::vector<Response> responses) {
  return std::make_shared<MockEngine>(fmt::format("replay:{}", trace_path),
                                      std::move(responses), true);
}

Response MockEngine::complete(const EngineRequest& request) {
  (void)request;
  std::lock_guard lock(mu_);
  if (responses_.empty()) {
    throw Error("MockEngine ran out of scripted responses");
  }
  // Taking and removing happen under one lock, so two callers cannot receive the same reply.
  Response next = std::move(responses_.front());
  responses_.pop_front();
  return next;
}

std::size_t MockEngine::remaining() const {
  std::lock_guard lock(mu_);
  return responses_.size();
}

EnginePtr scripted_engine_from_env(const EnvLookup& env, const Notice& notice) {
  const std::optional<std::string> script = env("VIRETON_SCRIPT");
  if (!script || !utf8::is_valid(*script) || utf8::is_blank(*script)) return nullptr;
  json::Value parsed;
  try {
    parsed = json::parse(*script);
  } catch (const Error&) {
    return nullptr;
  }
  if (!parsed.is_array()) return nullptr;
  std::vector<std::string> texts;
  for (const json::Value& element : parsed.as_array()) {
    // A string element is used as its text; other elements become compact JSON, so ["hi", 7]
    // yields the replies "hi" and "7". An empty array still gives an engine, whose first
    // complete() throws.
    texts.push_back(element.is_string()
                        ? element.as_string()
                        : json::compact_text(json::to_generic(element)));
  }
  // Told only after the checks above have passed, so a rejected script stays silent. notice must
  // hold a function.
  notice("note: VIRETON_SCRIPT is set; using the scripted engine");
  return MockEngine::from_texts(texts);
}

EnginePtr scripted_engine_from_env(const EnvLookup& env) {
  static std::atomic<bool> told{false};
  const log::Sink stderr_sink = log::fd_sink(STDERR_FILENO);
  return scripted_engine_from_env(
      env,
      [&](std::string_view line) {
        if (!told.exchange(true)) stderr_sink(std::string(line) + "\n");
      });
}

}  // namespace vireton::engine
