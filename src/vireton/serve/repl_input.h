#pragma once
// What the console session does with typed lines: one input thread reads
// standard input and routes each line: a waiting tool approval takes it,
// blank lines are dropped, and the rest go to the session's main loop
// while no agent turn runs, or into the executor's interjection queue
// while one does. The approver that asks before a mutating tool call
// lives here too.

#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vireton/agent/interjections.h"
#include "vireton/agent/zorid.h"
#include "vireton/base/channel.h"

namespace vireton::serve {

// Every leading U+FEFF removed, then Unicode white space trimmed at both
// ends.
std::string strip_bom_and_trim(std::string_view line);

// At most one tool approval waiting for a typed answer. Once input has
// ended nothing can be typed, so every approval is answered no.
class ApprovalSlot {
 public:
  // Holds `answer` and returns true, or returns false when another
  // approval already waits. Once closed, `answer` is answered no at once.
  bool offer(std::promise<bool>& answer);
  // Answers the waiting approval, if any; true when there was one.
  bool answer(bool allowed);
  // At end of input: answers the waiting approval no, and every later one.
  void close();

 private:
  std::mutex mu_;
  std::optional<std::promise<bool>> waiting_;
  bool closed_ = false;
};

// What the input thread shares with the session.
struct InputRouting {
  std::shared_ptr<ApprovalSlot> approvals;
  // True exactly while an agent turn runs; written by the main loop only.
  std::shared_ptr<std::atomic<bool>> working;
  agent::InterjectionHandle interjections;
  // Lines for the main loop, in arrival order, without bound.
  Sender<std::string> commands;
  // Where the queueing notes are written.
  std::FILE* out = stdout;
};

// Yes only for "y", "Y", "yes" and "Yes".
bool is_yes(std::string_view cleaned);

// Routes one raw line (its line break may still be on it). False when the
// main loop has stopped listening.
bool repl_route_input_line(const InputRouting& routing, std::string_view raw);

// At end of input a waiting approval is refused, so is every later one,
// and the main loop sees the end.
void repl_signal_input_closed(const InputRouting& routing);

// The input thread's body: reads `fd` line by line and routes each line
// until end of input, a read error or the main loop's end. A line that is
// not UTF-8 is reported on `routing.out` and skipped.
void repl_stdin_thread(int fd, InputRouting routing);

// How a mutating call is shown before the y/N question: "run {command}",
// "{tool} {path}" for the file writers, "{tool} {input as JSON}" otherwise.
// Control characters (ESC included) are escaped, so what the model wrote
// cannot hide or repaint what is being approved.
std::string describe_tool_call(std::string_view tool, const nlohmann::json& input);

// Asks on the console and waits for the input thread's answer; no when
// another approval is waiting, or when input ends first or has ended.
class ReplApprover : public agent::ToolApprover {
 public:
  ReplApprover(std::shared_ptr<ApprovalSlot> approvals, std::FILE* out)
      : approvals_(std::move(approvals)), out_(out) {}
  bool approve(std::string_view tool, const nlohmann::json& input) override;

 private:
  std::shared_ptr<ApprovalSlot> approvals_;
  std::FILE* out_;
};

}  // namespace vireton::serve
