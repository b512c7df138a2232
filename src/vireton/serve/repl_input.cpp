#include "vireton/serve/repl_input.h"

#include <unistd.h>

#include <cerrno>

#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"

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

bool LineQueue::push(std::string line) {
  std::lock_guard lock(mu_);
  if (receiver_closed_) return false;
  lines_.push_back(std::move(line));
  ready_.notify_one();
  return true;
}

std::optional<std::string> LineQueue::pop() {
  std::unique_lock lock(mu_);
  ready_.wait(lock, [&] { return !lines_.empty() || sender_closed_ || receiver_closed_; });
  if (receiver_closed_ || lines_.empty()) return std::nullopt;
  std::string line = std::move(lines_.front());
  lines_.pop_front();
  return line;
}

void LineQueue::close_sender() {
  std::lock_guard lock(mu_);
  sender_closed_ = true;
  ready_.notify_all();
}

void LineQueue::close_receiver() {
  std::lock_guard lock(mu_);
  receiver_closed_ = true;
  lines_.clear();
  ready_.notify_all();
}

bool LineQueue::receiver_closed() const {
  std::lock_guard lock(mu_);
  return receiver_closed_;
}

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
  answer(false);
}

bool is_yes(std::string_view cleaned) {
  return cleaned == "y" || cleaned == "Y" || cleaned == "yes" || cleaned == "Yes";
}

bool repl_route_input_line(const InputRouting& routing, std::string_view raw) {
  std::string line = strip_bom_and_trim(raw);
  if (routing.approvals->answer(is_yes(line))) return true;
  if (line.empty()) return true;
  if (!routing.working->load()) return routing.commands->push(std::move(line));
  if (agent::push_interjection(*routing.interjections, std::move(line))) {
    note(routing.out, "  (queued \u2014 the agent will see it at the next step)\n");
  } else {
    note(routing.out, "  (not queued \u2014 too many are already waiting)\n");
  }
  return true;
}

void repl_signal_input_closed(const InputRouting& routing) {
  routing.approvals->close();
  routing.commands->close_sender();
}

void repl_stdin_thread(int fd, InputRouting routing) {
  std::string pending;
  char buffer[16 * 1024];
  bool open = true;
  // Routes every whole line in `pending`; false once nobody listens.
  auto route_lines = [&](bool at_end) {
    std::size_t start = 0;
    for (;;) {
      const std::size_t end = pending.find('\n', start);
      if (end == std::string::npos && !(at_end && start < pending.size())) break;
      const std::size_t stop = end == std::string::npos ? pending.size() : end + 1;
      const std::string_view line(pending.data() + start, stop - start);
      start = stop;
      if (!utf8::is_valid(line)) {
        note(routing.out, "  (skipped a line that is not valid UTF-8)\n");
        continue;
      }
      if (!repl_route_input_line(routing, line)) return false;
    }
    pending.erase(0, start);
    return true;
  };
  while (open) {
    const ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      route_lines(/*at_end=*/true);
      break;
    }
    pending.append(buffer, static_cast<std::size_t>(got));
    open = route_lines(/*at_end=*/false);
  }
  repl_signal_input_closed(routing);
}

std::string describe_tool_call(std::string_view tool, const nlohmann::json& input) {
  auto member = [&](const char* name) -> std::string {
    if (input.is_object()) {
      const auto found = input.find(name);
      if (found != input.end() && found->is_string()) return found->get<std::string>();
    }
    return "?";
  };
  std::string text;
  if (tool == "run") {
    text = "run " + member("command");
  } else if (tool == "edit_file" || tool == "write_file") {
    text = fmt::format("{} {}", tool, member("path"));
  } else {
    text = fmt::format("{} {}", tool,
                       input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
  }
  return utf8::escape_controls(text);
}

bool ReplApprover::approve(std::string_view tool, const nlohmann::json& input) {
  std::promise<bool> answer;
  std::future<bool> answered = answer.get_future();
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
