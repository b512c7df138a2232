#include "vireton/engine/conversation.h"

namespace vireton::engine {

Response Response::from_text(std::string text) {
  Response response;
  response.content.emplace_back(Content::Text{std::move(text)});
  response.stop_reason = StopReason::end_turn();
  return response;
}

std::string response_text(const Response& response) {
  std::string out;
  bool first = true;
  for (const Content& block : response.content) {
    if (const auto* text = block.as_text()) {
      if (!first) out += '\n';
      out += text->text;
      first = false;
    }
  }
  return out;
}

}  // namespace vireton::engine
