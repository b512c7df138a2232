// Throughput of the streamed-reply readers: a 5 MB server-sent-events body
// through the Anthropic reader and a 5 MB newline-delimited JSON body
// through the Ollama reader, each fed in pieces of 1 to 100 bytes as a
// network would cut them; and one long event fed a byte at a time, which
// stays linear only because the framing remembers where it stopped.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <string>
#include <vector>

#include "pieces.h"
#include "vireton/engine/anthropic.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/ollama.h"

namespace {

using vireton::engine::AnthropicStreamReader;
using vireton::engine::DeltaSink;
using vireton::engine::OllamaStreamReader;
using vireton::engine::StreamDelta;

// 5 MiB, 5,242,880 bytes. This is a floor, not an exact size: the builders test it before each
// append, so a body ends up longer by part of a record plus its closing record.
constexpr std::size_t kBodyBytes = std::size_t{5} << 20;

// Fragments of prose with some multi-byte characters, as models emit them.
const std::vector<std::string> kWords = {"The",
                                         " function",
                                         " returns",
                                         " early",
                                         " when",
                                         " the",
                                         " index",
                                         " is",
                                         " stale",
                                         ";",
                                         " caf\xC3\xA9",
                                         " \xE6\xBC\xA2\xE5\xAD\x97",
                                         " \xF0\x9F\x9A\x80",
                                         "\\n",
                                         " `read_file`",
                                         " \\\"quoted\\\"",
                                         " value",
                                         "."};

std::string anthropic_body() {
  std::string body =
      "event: message_start\n"
      R"(data: {"type":"message_start","message":{"id":"msg_1","type":"message","role":"assistant","content":[],"usage":{"input_tokens":25,"output_tokens":1}}})"
      "\n\n";
  std::size_t i = 0;
  while (body.size() < kBodyBytes) {
    body += "event: content_block_delta\n";
    // Doubled braces are fmt's escape for literal ones. The word goes in verbatim, so each entry
    // of kWords must already be escaped for a JSON string: "\\n" is a backslash and an n here,
    // where a raw newline would break the data line in two. The index wraps, so the nineteenth
    // event carries "The" again.
    body += fmt::format(
        R"(data: {{"type":"content_block_delta","index":0,"delta":{{"type":"text_delta","text":"{}"}}}})",
        kWords[i++ % kWords.size()]);
    // The blank line is what ends a server-sent event; without it the next event's fields would
    // join this one.
    body += "\n\n";
  }
  body +=
      "event: message_delta\n"
      R"(data: {"type":"message_delta","delta":{"stop_reason":"end_turn","stop_sequence":null},"usage":{"output_tokens":100000}})"
      "\n\n";
  return body;
}

std::string ollama_body() {
  std::string body;
  std::size_t i = 0;
  while (body.size() < kBodyBytes) {
    body += fmt::format(
        R"({{"model":"qwen3-coder:30b","created_at":"2025-01-01T00:00:00.000000Z","message":{{"role":"assistant","content":"{}"}},"done":false}})",
        kWords[i++ % kWords.size()]);
    // The newline is the only separator between records in this format.
    body += '\n';
  }
  body +=
      R"({"model":"qwen3-coder:30b","message":{"role":"assistant","content":""},"done":true,"done_reason":"stop","prompt_eval_count":26,"eval_count":100000})"
      "\n";
  return body;
}


// Reader must be constructible from a DeltaSink and offer push and finish. The sizes should add up
// to body.size(), since the throughput below counts the whole body whatever was pushed.
template <typename Reader>
void feed(benchmark::State& state, const std::string& body, const std::vector<std::size_t>& sizes) {
  std::size_t fragments = 0;
  const DeltaSink sink = [&](StreamDelta) { ++fragments; };
  for (auto _ : state) {
    // A new reader for each pass, so no half-read record or finished state carries over; its
    // construction is timed too.
    Reader reader(sink);
    std::size_t at = 0;
    for (const std::size_t n : sizes) {
      // Slicing a view avoids allocating a string per piece within the timing. Sizes 3 and 5 give
      // bytes 0 to 2, then 3 to 7.
      reader.push(std::string_view(body).substr(at, n));
      at += n;
    }
    benchmark::DoNotOptimize(reader.finish());
  }
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
  // The sink counts across all passes, so 300 calls over 3 passes report 100.
  state.counters["fragments"] = static_cast<double>(fragments / state.iterations());
}

void BM_AnthropicSse5MbPieces1To100(benchmark::State& state) {
  // The library may call this function several times while it settles the iteration count; static
  // builds the body and its cuts once.
  static const std::string body = anthropic_body();
  static const std::vector<std::size_t> sizes = vireton::bench::piece_sizes(body.size());
  feed<AnthropicStreamReader>(state, body, sizes);
}
BENCHMARK(BM_AnthropicSse5MbPieces1To100)->Unit(benchmark::kMillisecond);

void BM_OllamaNdjson5MbPieces1To100(benchmark::State& state) {
  static const std::string body = ollama_body();
  static const std::vector<std::size_t> sizes = vireton::bench::piece_sizes(body.size());
  feed<OllamaStreamReader>(state, body, sizes);
}
BENCHMARK(BM_OllamaNdjson5MbPieces1To100)->Unit(benchmark::kMillisecond);

// One event whose text is `state.range(0)` bytes, arriving a byte at a time.
void BM_AnthropicLongEventOneBytePieces(benchmark::State& state) {
  // The blank line comes only in the last two bytes, so the event stays incomplete through almost
  // every push.
  const std::string body =
      R"(data: {"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":")" +
      std::string(static_cast<std::size_t>(state.range(0)), 'x') + "\"}}\n\n";
  // Parentheses matter: braces would make a vector of two elements, body.size() and 1.
  const std::vector<std::size_t> sizes(body.size(), 1);
  feed<AnthropicStreamReader>(state, body, sizes);
}
// Each size is four times the one before: linear framing takes about four times as long,
// rescanning from the start about sixteen.
BENCHMARK(BM_AnthropicLongEventOneBytePieces)
    ->Arg(64 << 10)
    ->Arg(256 << 10)
    ->Arg(1 << 20)
    ->Unit(benchmark::kMillisecond);

}  // namespace
