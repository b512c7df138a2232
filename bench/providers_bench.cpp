// The chat-completions engine's two hot paths: reading a 5 MB streamed
// reply fed in network-sized pieces of 1 to 100 bytes, and building the
// request body of a long conversation (200 messages, about 1 MB, with tool
// calls and results), natively and with every refusal learned.

#include <benchmark/benchmark.h>
#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

#include "pieces.h"
#include "vireton/providers/chat_wire.h"
#include "vireton/providers/openai_compat.h"

namespace {

using vireton::engine::Content;
using vireton::engine::EngineRequest;
using vireton::engine::Message;
using vireton::engine::Role;
using vireton::engine::StreamDelta;
using vireton::providers::build_chat_body;
using vireton::providers::ChatBodySwitches;
using vireton::providers::OpenAiStreamReader;

// A lower bound: recorded_stream stops at the first event that reaches it, then adds the closing
// events.
constexpr std::size_t kStreamBytes = std::size_t{5} << 20;

// Each entry is pasted unescaped into a JSON string, so it must already be valid there: the
// newline and quotes are written as escapes. The other entries include characters of two, three
// and four UTF-8 bytes.
const std::vector<std::string> kWords = {"The", " function", " returns", " early", " when",
                                         " caf\xC3\xA9", " \xE6\xBC\xA2\xE5\xAD\x97",
                                         " \xF0\x9F\x9A\x80", "\\n", " \\\"quoted\\\"", "."};

std::string recorded_stream() {
  std::string body;
  std::size_t i = 0;
  while (body.size() < kStreamBytes) {
    // Events 7, 57, 107 and so on are tool calls, the rest text. Each call uses `i` for both its
    // index and its id, so it opens a new call with its whole arguments in one event.
    if (i % 50 == 7) {
      body += fmt::format(
          R"(data: {{"id":"c","object":"chat.completion.chunk","choices":[{{"index":0,"delta":{{"tool_calls":[{{"index":{},"id":"call_{}","function":{{"name":"read_file","arguments":"{{\"path\":\"src/a.rs\"}}"}}}}]}}}}]}})",
          i, i);
    } else {
      body += fmt::format(
          R"(data: {{"id":"c","object":"chat.completion.chunk","created":1,"model":"m","choices":[{{"index":0,"delta":{{"content":"{}"}},"finish_reason":null}}]}})",
          kWords[i % kWords.size()]);
    }
    // The blank line ends a server-sent event; without it the next data line would belong to the
    // same one.
    body += "\n\n";
    ++i;
  }
  // This string does not pass through fmt, so its braces are single.
  body += R"(data: {"choices":[{"index":0,"delta":{},"finish_reason":"stop"}],"usage":{"prompt_tokens":9,"completion_tokens":99}})";
  body += "\n\ndata: [DONE]\n\n";
  return body;
}


void BM_ChatStream5MbPieces1To100(benchmark::State& state) {
  static const std::string body = recorded_stream();
  // The lengths add up to exactly body.size(), so the pushes below cover the whole body. Both
  // statics outlive a single call, so repeated runs of the benchmark use the same cuts.
  static const std::vector<std::size_t> sizes = vireton::bench::piece_sizes(body.size());
  std::size_t fragments = 0;
  for (auto _ : state) {
    // A fresh reader for each iteration, since one reader takes one reply from its first push to
    // finish.
    OpenAiStreamReader reader([&](StreamDelta) { ++fragments; });
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
      // Cuts ignore the content and may fall inside a line, an escape or a multi-byte character,
      // which the reader has to carry over to the next piece.
      reader.push(std::string_view(body).substr(at, n));
      at += n;
    }
    benchmark::DoNotOptimize(reader.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The count runs over all iterations, so dividing gives the deltas of one reply.
  state.counters["fragments"] = static_cast<double>(fragments / state.iterations());
}
BENCHMARK(BM_ChatStream5MbPieces1To100)->Unit(benchmark::kMillisecond);

// 200 messages of about 5 KB each (1 MB in all): user turns with tool results, assistant
// turns with text and a tool call.
EngineRequest long_conversation() {
  EngineRequest r;
  r.system = std::string(4000, 's');
  r.max_tokens = 8192;
  r.temperature = 0.2F;
  r.tools = {{"read_file", "Read a file", {{"type", "object"}}}};
  // Quotes, backslashes, newlines and a tab give the body builder escaping work throughout the
  // file text.
  const std::string chunk = "fn main() {\n    println!(\"hello \\\"world\\\"\");\n}\n\t// caf\xC3\xA9\n";
  std::string file;
  while (file.size() < 9000) file += chunk;
  for (int i = 0; i < 200; ++i) {
    if (i % 2 == 0) {
      Message m{Role::user, {}};
      // Answers the call made one message earlier: message 2 carries the result for call_1.
      // Message 0 has no call before it. The 99 results of at least 9000 bytes make up most of the
      // size.
      if (i > 0) m.content.emplace_back(Content::ToolResult{fmt::format("call_{}", i - 1), file, false});
      m.content.emplace_back(Content::Text{"continue"});
      r.messages.push_back(std::move(m));
    } else {
      r.messages.push_back(Message{
          Role::assistant,
          {Content::Text{file.substr(0, 200)},
           Content::ToolUse{fmt::format("call_{}", i), "read_file", {{"path", "src/main.rs"}}}}});
    }
  }
  return r;
}

void build(benchmark::State& state, const ChatBodySwitches& switches) {
  // Shared by both benchmarks and built before timing starts, so their figures differ by the
  // switches alone.
  static const EngineRequest request = long_conversation();
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string body = build_chat_body("model", request, switches);
    bytes = body.size();
    benchmark::DoNotOptimize(body);
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  state.counters["body_bytes"] = static_cast<double>(bytes);
}

void BM_ChatBody200Messages1MbNative(benchmark::State& state) {
  build(state, ChatBodySwitches{.output_cap = 8192});
}
BENCHMARK(BM_ChatBody200Messages1MbNative)->Unit(benchmark::kMillisecond);

void BM_ChatBody200Messages1MbFolded(benchmark::State& state) {
  // Designated initialisers must follow the declaration order of ChatBodySwitches. The cap equals
  // the one in the native run, so the other three switches account for any difference in time or
  // body_bytes.
  build(state, ChatBodySwitches{.fold_system = true,
                                .tool_role = false,
                                .sampling_params = false,
                                .output_cap = 8192});
}
BENCHMARK(BM_ChatBody200Messages1MbFolded)->Unit(benchmark::kMillisecond);

}  // namespace
