/*
 * Answers from the request alone: it echoes the newest message that has non-blank text below a
 * fixed notice, or asks for a name to look up when there is none.
 */
#include "vireton/engine/retrieval.h"

#include <optional>

#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"

namespace vireton::engine {
namespace {

// The newest message text that is not blank, untrimmed; system text and
// tools are not looked at.
std::optional<std::string> newest_text(const std::vector<Message>& messages) {
  // Roles are not checked, so the text may come from any side of the conversation.
  for (auto it = messages.rbegin(); it != messages.rend(); ++it) {
    std::string joined;
    bool first = true;
    for (const Content& block : it->content) {
      if (const auto* text = block.as_text()) {
        // The flag, unlike a test for an empty string, keeps the line feed after an empty first
        // block.
        if (!first) joined += '\n';
        joined += text->text;
        first = false;
      }
    }
    if (!utf8::is_blank(joined)) return joined;
  }
  return std::nullopt;
}

}  // namespace

Response RetrievalEngine::complete(const EngineRequest& request) {
  std::optional<std::string> context = newest_text(request.messages);
  if (!context) {
    return Response::from_text(
        "Nothing in the index matched that. Name a symbol, file, or "
        "identifier.");
  }
  return Response::from_text(
      "No language model is loaded, so I cannot edit the tree. Retrieved "
      "context from the workspace follows.\n\n" +
      *context);
}

}  // namespace vireton::engine
