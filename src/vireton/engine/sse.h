#pragma once
// Server-sent-events framing for streamed replies. The body arrives in
// pieces of any size; the buffer collects the text and hands on the payload
// of every "data:" line of each complete event, in order, leaving an
// unfinished event for the next piece.
//
//   SseBuffer buffer;
//   buffer.append(text_of_piece);
//   buffer.drain([&](std::string_view payload) { ... });
//
// Events end at "\r\n\r\n" or "\n\n". Lines end at "\n", with carriage
// returns at their end removed. A line of at least 5 bytes that begins with
// "data:" carries the rest of the line, trimmed of Unicode white space, as
// one payload (possibly empty); every other line (event names, ids,
// comments, blank lines) is ignored, and several data lines of one event
// stay separate payloads.
//
// The buffer remembers how far it has searched, so feeding a body in tiny
// pieces costs time linear in its length.

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/lines.h"
#include "vireton/engine/engine.h"

namespace vireton::engine {

class SseBuffer {
 public:
  void append(std::string_view text);

  // Cuts every complete event off the front and calls on_payload(payload)
  // for each of their data lines; a payload is valid only during the call.
  template <typename F>
  void drain(F&& on_payload) {
    std::string_view block;
    while (next_event(block)) {
      for_each_line(block, [&](std::string_view line) {
        if (auto payload = sse_data_payload(line)) on_payload(*payload);
      });
    }
    compact();
  }

  // The text not yet cut off as an event.
  std::string_view pending() const { return std::string_view(text_).substr(start_); }

  // The payload of one line (carriage returns already removed), or nothing
  // when the line is not a data line.
  static std::optional<std::string_view> sse_data_payload(std::string_view line);

 private:
  // The next complete event's text, valid until compact(); false when the
  // buffer holds no complete event.
  bool next_event(std::string_view& block);
  void compact();

  // Every carriage return left at a line's end goes too, not only the one
  // before its line feed.
  template <typename F>
  static void for_each_line(std::string_view block, F&& on_line) {
    LineCursor lines(block);
    while (std::optional<std::string_view> line = lines.next()) {
      while (line->ends_with('\r')) line->remove_suffix(1);
      on_line(*line);
    }
  }

  std::string text_;
  std::size_t start_ = 0;  // where the unframed text begins
  std::size_t scan_ = 0;   // no separator starts before this, past start_
};

// The framing as the OpenAI-compatible stream uses it: each payload goes to
// that stream's handler, found by argument-dependent lookup beside its
// state type: handle_openai_stream_data(state, payload, sink).
template <typename StreamState>
void drain_sse_frames(SseBuffer& buffer, StreamState& state, const DeltaSink& sink) {
  buffer.drain([&](std::string_view payload) { handle_openai_stream_data(state, payload, sink); });
}

}  // namespace vireton::engine
