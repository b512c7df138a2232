/*
 * Hands typed texts from the pushing threads to whoever drains them, under one mutex, and renders
 * a drained batch as one message.
 */
#include "vireton/agent/interjections.h"

#include "vireton/base/utf8.h"

namespace vireton::agent {

bool InterjectionQueue::push(std::string text) {
  // Checked before locking: a blank text never touches the queue.
  if (utf8::is_blank(text)) return false;
  std::lock_guard lock(mu_);
  if (texts_.size() >= kMaxInterjections) return false;
  texts_.push_back(std::move(text));
  return true;
}

std::vector<std::string> InterjectionQueue::drain() {
  std::deque<std::string> taken;
  {
    std::lock_guard lock(mu_);
    // The lock covers only this exchange of containers; the strings are moved out after it is
    // released, so a push hardly waits and its text goes to the next drain.
    taken.swap(texts_);
  }
  return {std::make_move_iterator(taken.begin()), std::make_move_iterator(taken.end())};
}

std::size_t InterjectionQueue::size() const {
  std::lock_guard lock(mu_);
  return texts_.size();
}

std::string render_interjection_message(const std::vector<std::string>& texts) {
  std::string out =
      "The user interrupted with the following. Take it into account before continuing:\n";
  for (const auto& text : texts) {
    out += "\n- ";
    out += utf8::trim_white_space(text);
  }
  return out;
}

}  // namespace vireton::agent
