/*
 * Reads console lines on a thread of their own and decides what each one means. A line answers a
 * waiting approval if there is one, else it steers the running turn, else it goes to the session
 * as a command. ReplApprover, on the side that runs tools, places a promise in the shared
 * ApprovalSlot and blocks until the reader, an interrupt or the end of input settles it.
 */
#include "vireton/serve/repl_input.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd_lines.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/tool.h"

namespace vireton::serve {

namespace {

constexpr std::string_view kBom = "\xEF\xBB\xBF";

// Notes from the input thread are a courtesy; a closed output must not end
// the routing.
void note(std::FILE* out, std::string_view text) {
  try {
    write_out(out, text);
  } catch (const Error&) {
  }
}

}  // namespace

std::string strip_bom_and_trim(std::string_view line) {
  while (line.starts_with(kBom)) line.remove_prefix(kBom.size());
  return std::string(utf8::trim_white_space(line));
}

// Returns false with the promise untouched when another question is waiting. After close it takes
// the promise and answers no at once, so the caller's get() does not block.
bool ApprovalSlot::offer(std::promise<bool>& answer) {
  std::lock_guard lock(mu_);
  if (waiting_) return false;
  if (closed_) {
    answer.set_value(false);
    return true;
  }
  waiting_.emplace(std::move(answer));
  return true;
}

bool ApprovalSlot::answer(bool allowed) {
  std::optional<std::promise<bool>> taken;
  {
    std::lock_guard lock(mu_);
    if (!waiting_) return false;
    taken.swap(waiting_);
  }
  taken->set_value(allowed);
  return true;
}

void ApprovalSlot::close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  // Comes after closed_ is set: a question offered before that is denied here, a later one by
  // offer itself.
  answer(false);
}

bool is_yes(std::string_view cleaned) {
  // Anything else is a no, including "YES" and an empty line.
  return cleaned == "y" || cleaned == "Y" || cleaned == "yes" || cleaned == "Yes";
}

bool repl_route_input_line(const InputRouting& routing, std::string_view raw) {
  std::string line = strip_bom_and_trim(raw);
  // Must come before the empty-line test, because a bare Enter has to reach the question as its
  // default no.
  if (routing.approvals->answer(is_yes(line))) return true;
  if (line.empty()) return true;
  // A false result from send is passed on and ends the reading loop.
  if (!routing.working->load()) return routing.commands.send(std::move(line));
  if (agent::push_interjection(*routing.interjections, std::move(line))) {
    note(routing.out, "  (queued \u2014 the agent will see it at the next step)\n");
  } else {
    note(routing.out, "  (not queued \u2014 too many are already waiting)\n");
  }
  return true;
}

void repl_signal_input_closed(const InputRouting& routing) {
  routing.approvals->close();
  routing.commands.close();
}

void repl_stdin_thread(int fd, InputRouting routing) {
  // A typed line has no cap: the terminal bounds it.
  FdLines input(fd, LineCaps{.chunk = 16 * 1024, .reading = "reading the console"});
  std::string line;
  for (;;) {
    const FdLines::Status status = input.next_or_end(line);
    if (status == FdLines::Status::end) break;
    if (status != FdLines::Status::line) {
      note(routing.out, "  (skipped a line that is not valid UTF-8)\n");
      continue;
    }
    if (!repl_route_input_line(routing, line)) break;
  }
  // Reached however the loop ends, so a blocked approval is denied and the session's wait for a
  // command finishes.
  repl_signal_input_closed(routing);
}

std::string describe_tool_call(std::string_view tool, const nlohmann::json& input) {
  auto member = [&](std::string_view name) -> std::string {
    const std::string* given = tools::string_argument(input, name);
    return given != nullptr ? *given : "?";
  };
  std::string text;
  if (tool == "run") {
    text = "run " + member("command");
  } else if (tool == "edit_file" || tool == "write_file") {
    text = fmt::format("{} {}", tool, member("path"));
  } else {
    // The replace handler substitutes invalid UTF-8, where the default one would throw.
    text = fmt::format("{} {}", tool,
                       input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  // Control characters in the model's input could otherwise redraw the terminal and disguise what
  // is being approved.
  return utf8::escape_controls(text);
}

bool ReplApprover::approve(std::string_view tool, const nlohmann::json& input) {
  std::promise<bool> answer;
  std::future<bool> answered = answer.get_future();
  // A second question while one is waiting is refused without being shown.
  if (!approvals_->offer(answer)) return false;
  try {
    write_out(out_, fmt::format("\n  {}\n  allow? [y/N] ", describe_tool_call(tool, input)));
  } catch (const Error&) {
    // The question may still be answered by what is typed.
  }
  try {
    return answered.get();
  } catch (const std::future_error&) {
    return false;
  }
}

}  // namespace vireton::serve
