#pragma once
// Keeping the conversation inside the context budget without dropping
// messages: the longest text blocks in the middle of the conversation lose
// their middle part to an elision marker, one block at a time, until the
// size estimate fits or nothing more can be gained. Sizes are UTF-8 bytes.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "vireton/engine/conversation.h"
#include "vireton/records/journal.h"

namespace vireton::agent {

// Blocks of at most this many bytes are never shortened.
inline constexpr std::uint64_t kCompactionFloor = 400;
// Replacements one call makes at most.
inline constexpr std::uint64_t kCompactionIterations = 64;

// The measured bytes of one block: a text's text, a tool result's content,
// a tool call's input as compact JSON (its id and name not counted).
std::uint64_t block_bytes(const engine::Content& block);

// The sum over the messages of 8 plus their blocks' bytes, divided by 4.
std::uint64_t estimate_tokens(const std::vector<engine::Message>& messages);

// The byte measure of a conversation, block by block, kept current as
// blocks change so that one compaction pass measures each block once.
class ConversationSize {
 public:
  explicit ConversationSize(const std::vector<engine::Message>& messages);

  // estimate_tokens of the conversation as the recorded sizes describe it.
  std::uint64_t tokens() const { return total_ / 4; }
  std::uint64_t bytes(std::size_t message, std::size_t block) const {
    return blocks_[message][block];
  }
  // Records a block's new measure.
  void resize(std::size_t message, std::size_t block, std::uint64_t new_bytes);

 private:
  std::vector<std::vector<std::uint64_t>> blocks_;
  std::uint64_t total_ = 0;
};

// The messages (0-based, both ends included) whose blocks a compaction
// shortened.
struct ElidedRange {
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  bool operator==(const ElidedRange&) const = default;
};

// The range covering both; either may be absent.
std::optional<ElidedRange> join(std::optional<ElidedRange> a, std::optional<ElidedRange> b);

// Shortens text and tool-result blocks of messages [window_start,
// window_end) while estimate_tokens of the whole conversation exceeds
// `budget`: the longest block (the first of equal ones) keeps a head and a
// tail around "[… n characters elided …]", never splitting a character.
// Stops when the estimate fits, the longest block is at most
// kCompactionFloor bytes or cannot get shorter, or after
// kCompactionIterations replacements. The result names the messages
// changed; nothing when none was. window_end must not exceed the message
// count.
std::optional<ElidedRange> compact_conversation(std::uint64_t budget, std::uint64_t window_start,
                                                std::vector<engine::Message>& messages,
                                                std::uint64_t window_end);

// The journal record of a compaction: the next generation, the messages it
// elided, and the hash of "messages:{before}->{after};tokens:{tokens}".
records::CompactedEvent compaction_event(std::uint64_t previous_generation, ElidedRange elided,
                                         std::uint64_t count_before, std::uint64_t count_after,
                                         std::uint64_t tokens);

}  // namespace vireton::agent
