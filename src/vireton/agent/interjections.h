#pragma once
// Texts the user types while a run goes on: front ends push them from
// their own threads, and the step loop takes everything waiting at the top
// of each step and shows it to the engine as one user message.

#include <cstddef>
#include <deque>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace vireton::agent {

// At most this many texts wait at any time.
inline constexpr std::size_t kMaxInterjections = 64;

// One mutex-guarded first-in first-out queue of texts, shared through
// InterjectionHandle by the executor and the front ends.
class InterjectionQueue {
 public:
  // Queues `text` exactly as given. False, and the text dropped, when it is
  // blank (Unicode white space only) or kMaxInterjections already wait.
  bool push(std::string text);
  // Every waiting text, oldest first; the queue is empty afterwards.
  std::vector<std::string> drain();
  std::size_t size() const;

 private:
  mutable std::mutex mu_;
  std::deque<std::string> texts_;
};

using InterjectionHandle = std::shared_ptr<InterjectionQueue>;

inline bool push_interjection(InterjectionQueue& queue, std::string text) {
  return queue.push(std::move(text));
}
inline std::vector<std::string> drain_interjections(InterjectionQueue& queue) {
  return queue.drain();
}

// The user message that carries drained texts: a heading line, an empty
// line, then "- " and each text trimmed of white space, in order.
std::string render_interjection_message(const std::vector<std::string>& texts);

}  // namespace vireton::agent
