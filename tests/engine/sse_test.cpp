/*
 * Checks how a stream of server-sent events is cut into data payloads when it arrives in pieces.
 * Text is appended to an SseBuffer, drain hands on the payloads of each finished event, and
 * pending shows what waits for more input. Fixed cases cover the line rules, and random texts are
 * compared with a slow reference version written here. The last test follows payloads on to a
 * stream handler.
 */
#include "vireton/engine/sse.h"

#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"

namespace vireton::engine {
namespace {

using Payloads = std::vector<std::string>;

// Payloads are copied into strings, so the result does not depend on the buffer's storage.
Payloads drain(SseBuffer& buffer) {
  Payloads out;
  buffer.drain([&](std::string_view p) { out.emplace_back(p); });
  return out;
}

Payloads frame_whole(std::string_view text) {
  SseBuffer buffer;
  buffer.append(text);
  return drain(buffer);
}

// The framing as literally defined: search the whole buffer for
// "\r\n\r\n", and only when there is none for "\n\n"; cut there; split the
// block into lines; hand on the data lines. Quadratic, for comparison only.
void reference_drain(std::string& buffer, Payloads& out) {
  while (true) {
    // A CRLF separator is taken first even when an LF one comes earlier. For "data: a\n\ndata:
    // b\r\n\r\n" the cut falls after b, and the block contains an empty line that is skipped, so a
    // and b still come out in order.
    std::size_t sep = buffer.find("\r\n\r\n");
    std::size_t len = 4;
    if (sep == std::string::npos) {
      sep = buffer.find("\n\n");
      len = 2;
    }
    if (sep == std::string::npos) return;
    const std::string block = buffer.substr(0, sep);
    // The separator goes along with its block, and what stays in the buffer is the unfinished rest
    // that pending is compared with.
    buffer.erase(0, sep + len);
    std::size_t at = 0;
    while (at < block.size()) {
      std::size_t lf = block.find('\n', at);
      std::string line = block.substr(at, lf == std::string::npos ? std::string::npos : lf - at);
      while (!line.empty() && line.back() == '\r') line.pop_back();
      // The match is exact: "DATA:" or a leading space makes the line count as something else. A
      // bare "data:" passes and gives an empty payload.
      if (line.size() >= 5 && line.compare(0, 5, "data:") == 0) {
        out.emplace_back(utf8::trim_white_space(std::string_view(line).substr(5)));
      }
      // The cut removed the line feed of the block's last line, so that line ends with the block.
      if (lf == std::string::npos) break;
      at = lf + 1;
    }
  }
}

TEST(SseFraming, EventsAndLines) {
  struct Case {
    std::string name;
    std::string text;
    Payloads want;
    std::string left;
  };
  // The last field is what must stay in the buffer. A line ending in CRLF alone does not finish an
  // event, so "data: x\r\n" is kept whole until its blank line arrives.
  const Case cases[] = {
      {"closed by two line feeds", "data: {\"a\":1}  \n\n", {"{\"a\":1}"}, ""},
      {"closed by CRLF CRLF", "data: {\"a\":1}\r\n\r\n", {"{\"a\":1}"}, ""},
      {"CRLF line without its blank line", "data: x\r\n", {}, "data: x\r\n"},
      {"second event unfinished", "data: a\n\ndata: b\r\n", {"a"}, "data: b\r\n"},
      {"LF event then CRLF event", "data: a\n\ndata: b\r\n\r\n", {"a", "b"}, ""},
      {"event name ignored", "event: message_start\ndata: p\n\n", {"p"}, ""},
      {"exactly data:", "data:\n\n", {""}, ""},
      {"just the word", "data\n\n", {}, ""},
      {"two CRs before LF", "data: x\r\r\n\n", {"x"}, ""},
      {"comment line", ": keep-alive\ndata: y\n\n", {"y"}, ""},
      {"other case and leading space", "DATA: a\n data: b\nData:c\n\n", {}, ""},
      {"two data lines stay two", "data: a\ndata: b\n\n", {"a", "b"}, ""},
      {"unicode white space trimmed", "data:\xE3\x80\x80 v \t\n\n", {"v"}, ""},
      {"last line without line feed", "id: 1\ndata: z\n\n", {"z"}, ""},
      {"no separator yet", "data: a\n", {}, "data: a\n"},
      {"several events", "data: 1\n\ndata: 2\n\ndata: 3\n\nda", {"1", "2", "3"}, "da"},
  };
  for (const Case& c : cases) {
    SseBuffer buffer;
    buffer.append(c.text);
    EXPECT_EQ(drain(buffer), c.want) << c.name;
    EXPECT_EQ(buffer.pending(), c.left) << c.name;
  }
}

TEST(SseFraming, LineCompletedByALaterPiece) {
  SseBuffer buffer;
  buffer.append("data: x\r\n");
  EXPECT_TRUE(drain(buffer).empty());
  // The separator is split between two pieces here, so its first half must survive the drain
  // above.
  buffer.append("\r\n");
  EXPECT_EQ(drain(buffer), Payloads{"x"});
  EXPECT_EQ(buffer.pending(), "");
}

// Cut anywhere, in pieces of any size, the payloads are those of the whole
// text, and they match the literal definition after every piece.
TEST(SseFraming, AnyChunkingMatchesTheDefinition) {
  // A fixed seed makes every run with the same standard library try the same texts, so a failure
  // can be repeated.
  std::mt19937 rng(7);
  // Single "\r" and "\n" stand beside whole separators, so separators also form where two atoms
  // meet.
  const std::vector<std::string> atoms = {"data: ", "data:", "\n", "\r\n", "\r", "\n\n",
                                          "\r\n\r\n", "event: e", "x", "{\"k\":2}", " ", ":c"};
  for (int round = 0; round < 300; ++round) {
    std::string text;
    const int n = std::uniform_int_distribution<int>(0, 40)(rng);
    for (int i = 0; i < n; ++i) {
      text += atoms[std::uniform_int_distribution<std::size_t>(0, atoms.size() - 1)(rng)];
    }
    SseBuffer buffer;
    std::string reference;
    Payloads got;
    Payloads want;
    std::size_t at = 0;
    while (at < text.size()) {
      // Pieces of one to six bytes can split even the four-byte separator at any point.
      const std::size_t len =
          std::min(text.size() - at, std::uniform_int_distribution<std::size_t>(1, 6)(rng));
      const std::string piece = text.substr(at, len);
      at += len;
      buffer.append(piece);
      buffer.drain([&](std::string_view p) { got.emplace_back(p); });
      reference += piece;
      reference_drain(reference, want);
      ASSERT_EQ(got, want) << "text: " << ::testing::PrintToString(text);
      ASSERT_EQ(buffer.pending(), reference) << "text: " << ::testing::PrintToString(text);
    }
    // The payloads collected piece by piece must also equal those from appending the text at once.
    // A round with no atoms compares two empty lists.
    EXPECT_EQ(got, frame_whole(text));
  }
}

struct Recorder {
  Payloads payloads;
};

// Found by argument-dependent lookup, as the OpenAI-compatible stream's is.
void handle_openai_stream_data(Recorder& state, std::string_view payload, const DeltaSink& sink) {
  state.payloads.emplace_back(payload);
  // The closing "[DONE]" is recorded but produces no delta, which is why the test below sees two
  // payloads and only one sink call.
  if (payload != "[DONE]") sink(StreamDelta::Text{std::string(payload)});
}

TEST(SseFraming, DrainSseFramesFeedsTheStreamHandlerInOrder) {
  SseBuffer buffer;
  buffer.append("data: one\n\ndata: [DONE]\n\ndata: par");
  Recorder state;
  int calls = 0;
  const DeltaSink sink = [&](StreamDelta) { ++calls; };
  drain_sse_frames(buffer, state, sink);
  EXPECT_EQ(state.payloads, (Payloads{"one", "[DONE]"}));
  EXPECT_EQ(calls, 1);
  EXPECT_EQ(buffer.pending(), "data: par");
}

}  // namespace
}  // namespace vireton::engine
