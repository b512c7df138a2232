/*
 * Shrinks a conversation towards a token budget by cutting the middle out of its longest texts.
 * Sizes are byte counts, and a token is taken as four bytes. compact_conversation measures the
 * messages once into a ConversationSize, then repeatedly picks the longest block in its window,
 * shortens it and updates that size, so nothing is measured again. Tool calls count towards the
 * size but are never shortened. The range of messages it returns is what compaction_event records.
 */
#include "vireton/agent/compaction.h"

#include <algorithm>
#include <limits>

#include <fmt/core.h>

#include "vireton/base/hash.h"
#include "vireton/base/json/write.h"

namespace vireton::agent {
namespace {

// Bytes added per message before the division by four: one message with a 400-byte text gives 408
// / 4 = 102 tokens.
constexpr std::uint64_t kMessageOverhead = 8;

// The text compaction may change, or null for a tool call.
std::string* compactable_text(engine::Content& block) {
  if (auto* t = std::get_if<engine::Content::Text>(&block.value)) return &t->text;
  if (auto* r = std::get_if<engine::Content::ToolResult>(&block.value)) return &r->content;
  return nullptr;
}

bool is_continuation(unsigned char byte) { return (byte & 0xC0U) == 0x80U; }

// The largest character boundary at or below `pos`.
std::size_t floor_boundary(const std::string& text, std::size_t pos) {
  // Steps back over UTF-8 continuation bytes: for a three-byte character at bytes 99 to 101,
  // position 100 becomes 99. The end of the text is already a boundary.
  while (pos > 0 && pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) {
    --pos;
  }
  return pos;
}

// The smallest character boundary at or above `pos`.
std::size_t ceil_boundary(const std::string& text, std::size_t pos) {
  while (pos < text.size() && is_continuation(static_cast<unsigned char>(text[pos]))) ++pos;
  return pos;
}

}  // namespace

// A block that is neither text nor a tool result is taken to be a tool call and measured by its
// input's compact JSON.
std::uint64_t block_bytes(const engine::Content& block) {
  if (const auto* t = block.as_text()) return t->text.size();
  if (const auto* r = block.as_tool_result()) return r->content.size();
  return json::compact_text_size(*block.as_tool_use()->input).bytes;
}

std::uint64_t estimate_tokens(const std::vector<engine::Message>& messages) {
  std::uint64_t total = 0;
  for (const auto& message : messages) {
    total += kMessageOverhead;
    for (const auto& block : message.content) total += block_bytes(block);
  }
  return total / 4;
}

ConversationSize::ConversationSize(const std::vector<engine::Message>& messages) {
  blocks_.reserve(messages.size());
  for (const auto& message : messages) {
    auto& sizes = blocks_.emplace_back();
    sizes.reserve(message.content.size());
    total_ += kMessageOverhead;
    for (const auto& block : message.content) {
      sizes.push_back(block_bytes(block));
      total_ += sizes.back();
    }
  }
}

void ConversationSize::resize(std::size_t message, std::size_t block, std::uint64_t new_bytes) {
  auto& slot = blocks_[message][block];
  // The total already contains the old size, so subtracting it first cannot wrap below zero.
  total_ = total_ - slot + new_bytes;
  slot = new_bytes;
}

std::optional<ElidedRange> join(std::optional<ElidedRange> a, std::optional<ElidedRange> b) {
  if (!a) return b;
  if (!b) return a;
  return ElidedRange{std::min(a->first, b->first), std::max(a->last, b->last)};
}

std::optional<ElidedRange> compact_conversation(std::uint64_t budget, std::uint64_t window_start,
                                                std::vector<engine::Message>& messages,
                                                std::uint64_t window_end) {
  std::optional<ElidedRange> elided;
  if (window_end <= window_start) return elided;
  // Clamps the end to the messages there are. A start beyond them leaves the search empty, and the
  // loop then returns at `!found`.
  window_end = std::min<std::uint64_t>(window_end, messages.size());
  ConversationSize size(messages);
  for (std::uint64_t iterations = 1;; ++iterations) {
    if (size.tokens() <= budget) return elided;

    std::size_t best_message = 0;
    std::size_t best_block = 0;
    std::uint64_t longest = 0;
    bool found = false;
    for (std::size_t m = window_start; m < window_end; ++m) {
      const auto& blocks = messages[m].content;
      for (std::size_t b = 0; b < blocks.size(); ++b) {
        if (blocks[b].as_tool_use() != nullptr) continue;
        const std::uint64_t len = size.bytes(m, b);
        // The strict comparison keeps the earliest of equally long blocks, which makes the choice
        // deterministic.
        if (!found || len > longest) {
          found = true;
          longest = len;
          best_message = m;
          best_block = b;
        }
      }
    }
    // Once the longest block is at the floor, no other in the window can be above it, so the
    // result may still exceed the budget.
    if (!found || longest <= kCompactionFloor) return elided;

    std::string& text = *compactable_text(messages[best_message].content[best_block]);
    // Keeps half the text, but no less than the floor. With 10000 ASCII bytes and a floor below
    // 5000, `keep` is 5000 and `half` 2500: bytes 2500 to 7499 go. As `longest` is above the
    // floor, `keep` never exceeds it and `longest - half` cannot wrap.
    const std::uint64_t keep = longest / 2 <= kCompactionFloor ? kCompactionFloor : longest / 2;
    const std::uint64_t half = keep / 2;
    const std::size_t head_end = floor_boundary(text, half);
    const std::size_t tail_start = ceil_boundary(text, longest - half);
    if (tail_start <= head_end) return elided;

    const std::size_t removed = tail_start - head_end;
    std::string replacement;
    // The marker takes 32 bytes besides the digits of the number, so 48 leaves room for 16 digits.
    replacement.reserve(head_end + (text.size() - tail_start) + 48);
    replacement.append(text, 0, head_end);
    replacement += fmt::format("\n\n[… {} characters elided …]\n\n", removed);
    replacement.append(text, tail_start);
    // Near the floor the marker can outweigh what was cut. Stopping here means that every rewrite
    // makes the text shorter.
    if (replacement.size() >= longest) return elided;

    text = std::move(replacement);
    size.resize(best_message, best_block, text.size());
    // The joined range spans from the first to the last shortened message and may include
    // untouched ones between them.
    elided = join(elided, ElidedRange{best_message, best_message});
    if (iterations == kCompactionIterations) return elided;
  }
}

records::CompactedEvent compaction_event(std::uint64_t previous_generation, ElidedRange elided,
                                         std::uint64_t count_before, std::uint64_t count_after,
                                         std::uint64_t tokens) {
  const std::string note = fmt::format("messages:{}->{};tokens:{}", count_before, count_after,
                                       tokens);
  return records::CompactedEvent{
      .generation = previous_generation == std::numeric_limits<std::uint64_t>::max()
                        ? previous_generation
                        : previous_generation + 1,
      .source_start = elided.first,
      .source_end = elided.last,
      .manifest_hash = hash_text(note),
  };
}

}  // namespace vireton::agent
