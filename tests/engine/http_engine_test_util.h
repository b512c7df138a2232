#pragma once
// Helpers shared by the tests of the HTTP engine adapters.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine.h"
#include "vireton/engine/engine_error.h"

namespace vireton::engine::test {

// Every fragment a sink was given, in order.
struct SinkLog {
  std::mutex mu;
  std::vector<StreamDelta> deltas;
  DeltaSink sink() {
    return [this](StreamDelta d) {
      std::lock_guard lock(mu);
      deltas.push_back(std::move(d));
    };
  }
};

inline StreamDelta text_delta(std::string s) { return StreamDelta::Text{std::move(s)}; }
inline StreamDelta thinking_delta(std::string s) { return StreamDelta::Thinking{std::move(s)}; }

// Feeds `body` to a fresh stream reader in two pieces, cut at every byte
// position: each cut must still give one text and one thinking fragment of
// `text`, whole, and a reply whose text is `text`.
template <typename Reader>
void expect_every_cut_keeps_characters(const std::string& body, const std::string& text) {
  for (std::size_t cut = 0; cut <= body.size(); ++cut) {
    SinkLog log;
    const DeltaSink sink = log.sink();
    Reader reader(sink);
    reader.push(body.substr(0, cut));
    reader.push(body.substr(cut));
    const Response r = reader.finish();
    ASSERT_EQ(log.deltas, (std::vector<StreamDelta>{text_delta(text), thinking_delta(text)}))
        << "cut at " << cut;
    ASSERT_EQ(response_text(r), text) << "cut at " << cut;
  }
}

// A JSON array of `n` zeros: n + 1 values in two bytes each.
inline std::string zeros(std::size_t n) {
  std::string out = "[";
  for (std::size_t i = 0; i < n; ++i) out += i == 0 ? "0" : ",0";
  return out + "]";
}

// What ends a call whose reply holds more JSON values than a reply may.
inline constexpr std::string_view kTooManyReplyValues =
    "the reply holds more than 1048576 JSON values, the limit on one engine reply";

// The error a call throws; a test failure when it throws none.
template <typename F>
Error error_of(F&& f) {
  try {
    f();
  } catch (const Error& e) {
    return e;
  }
  ADD_FAILURE() << "no error was thrown";
  return Error("no error");
}

// The EngineError variant an error holds beneath its context, copied out;
// nothing when it holds no EngineError or another variant.
template <typename Variant>
std::optional<Variant> engine_error_as(const Error& e) {
  const EngineError* ee = find_engine_error(e);
  if (ee == nullptr) return std::nullopt;
  if (const auto* v = std::get_if<Variant>(&ee->value())) return *v;
  return std::nullopt;
}

// Counts the occurrences of `needle` in `hay`.
inline std::size_t count_of(std::string_view hay, std::string_view needle) {
  std::size_t n = 0;
  for (std::size_t at = hay.find(needle); at != std::string_view::npos;
       at = hay.find(needle, at + 1)) {
    ++n;
  }
  return n;
}

}  // namespace vireton::engine::test
