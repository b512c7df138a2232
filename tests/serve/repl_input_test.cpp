// Routing typed lines in the console session: approvals first, blank lines
// dropped, then command or interjection by whether a turn runs; the input
// thread's handling of broken lines and end of input; the approval prompt.

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/temp_dir.h"
#include "vireton/serve/repl_input.h"

namespace vireton::serve {
namespace {

using ::testing::ElementsAre;
using namespace vireton::testing;

// Captures what the routing writes.
struct Capture {
  std::FILE* file = std::tmpfile();
  ~Capture() { std::fclose(file); }
  // Read beside the stream, so that its own position never moves.
  std::string text() const {
    std::fflush(file);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = ::pread(fileno(file), buf, sizeof buf, static_cast<off_t>(out.size()))) > 0;) {
      out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }
};

struct Routing {
  Capture out;
  std::pair<Sender<std::string>, Receiver<std::string>> channel = make_channel<std::string>();
  InputRouting routing{.approvals = std::make_shared<ApprovalSlot>(),
                       .working = std::make_shared<std::atomic<bool>>(false),
                       .interjections = std::make_shared<agent::InterjectionQueue>(),
                       .commands = channel.first,
                       .out = out.file};

  std::optional<std::string> next_command() { return channel.second.recv(); }
  std::vector<std::string> commands() {
    routing.commands.close();
    std::vector<std::string> lines;
    while (auto line = next_command()) lines.push_back(*line);
    return lines;
  }
};

TEST(ReplInput, StripsMarksAndWhiteSpace) {
  struct Case {
    std::string raw;
    std::string cleaned;
  };
  const Case cases[] = {
      {"fix it\n", "fix it"},
      {"\xEF\xBB\xBF\xEF\xBB\xBF  /help \r\n", "/help"},
      {" \xEF\xBB\xBF" "x", "\xEF\xBB\xBF" "x"},  // a mark after a space stays
      {"\u2003\u00a0\n", ""},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(strip_bom_and_trim(c.raw), c.cleaned) << c.raw;
}

TEST(ReplInput, RoutesByApprovalThenBlanknessThenTheWorkingFlag) {
  // While nothing runs, lines become commands in order; blank ones vanish.
  Routing idle;
  for (const char* line : {"fix it\n", "   \n", "\xEF\xBB\xBF\n", "/diff\n", "y\n"}) {
    EXPECT_TRUE(repl_route_input_line(idle.routing, line));
  }
  EXPECT_THAT(idle.commands(), ElementsAre("fix it", "/diff", "y"));
  EXPECT_EQ(idle.out.text(), "");

  // While a turn runs, everything (a slash command and a lone y too) is an
  // interjection.
  Routing busy;
  busy.routing.working->store(true);
  for (const char* line : {"also zero\n", "/quit\n", "y\n", "\n"}) {
    EXPECT_TRUE(repl_route_input_line(busy.routing, line));
  }
  EXPECT_THAT(busy.routing.interjections->drain(), ElementsAre("also zero", "/quit", "y"));
  EXPECT_TRUE(busy.commands().empty());
  EXPECT_EQ(busy.out.text(), "  (queued \u2014 the agent will see it at the next step)\n"
                            "  (queued \u2014 the agent will see it at the next step)\n"
                            "  (queued \u2014 the agent will see it at the next step)\n");
}

TEST(ReplInput, AWaitingApprovalTakesTheNextLineWhateverItIs) {
  struct Case {
    const char* line;
    bool allowed;
  };
  const Case cases[] = {{"y\n", true},    {"Y\n", true},   {" Yes \n", true}, {"yes\n", true},
                        {"YES\n", false}, {"yep\n", false}, {"no\n", false},  {"\n", false},
                        {"/quit\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    for (const bool working : {false, true}) {
      Routing r;
      r.routing.working->store(working);
      std::promise<bool> answer;
      std::future<bool> answered = answer.get_future();
      ASSERT_TRUE(r.routing.approvals->offer(answer));
      EXPECT_TRUE(repl_route_input_line(r.routing, c.line));
      ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
      EXPECT_EQ(answered.get(), c.allowed);
      // The line is used up.
      EXPECT_TRUE(r.commands().empty());
      EXPECT_TRUE(r.routing.interjections->drain().empty());
    }
  }
}

TEST(ReplInput, RefusesTheSixtyFifthInterjectionOfAStep) {
  Routing r;
  r.routing.working->store(true);
  for (int i = 1; i <= 65; ++i) {
    EXPECT_TRUE(repl_route_input_line(r.routing, "note " + std::to_string(i) + "\n"));
  }
  const std::string out = r.out.text();
  EXPECT_TRUE(out.ends_with("  (queued \u2014 the agent will see it at the next step)\n"
                            "  (not queued \u2014 too many are already waiting)\n"))
      << out;
  EXPECT_EQ(r.routing.interjections->drain().size(), 64U);
}

TEST(ReplInput, TheInputThreadSkipsBrokenLinesAndRefusesAWaitingApprovalAtTheEnd) {
  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  Routing r;
  std::promise<bool> answer;
  std::future<bool> answered = answer.get_future();
  const std::string input = "first\n\xff\xfe broken\nlast without a break";
  ASSERT_EQ(::write(fds[1], input.data(), input.size()), static_cast<ssize_t>(input.size()));
  ::close(fds[1]);
  std::thread reader(repl_stdin_thread, fds[0], r.routing);
  reader.join();
  ::close(fds[0]);
  EXPECT_THAT(r.commands(), ElementsAre("first", "last without a break"));
  EXPECT_EQ(r.out.text(), "  (skipped a line that is not valid UTF-8)\n");

  // An approval still waiting when input ends is refused.
  Routing waiting;
  ASSERT_TRUE(waiting.routing.approvals->offer(answer));
  repl_signal_input_closed(waiting.routing);
  ASSERT_EQ(answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_FALSE(answered.get());
  EXPECT_FALSE(waiting.next_command().has_value());

  // So is every approval asked for after the end, since nothing can be
  // typed any more; and a later one still finds the slot free.
  for (int i = 0; i < 2; ++i) {
    std::promise<bool> later;
    std::future<bool> later_answered = later.get_future();
    ASSERT_TRUE(waiting.routing.approvals->offer(later));
    ASSERT_EQ(later_answered.wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(later_answered.get());
  }
}

TEST(ReplInput, DescribesCallsWithTheirControlCharactersEscaped) {
  using nlohmann::json;
  struct Case {
    const char* tool;
    json input;
    const char* shown;
  };
  const Case cases[] = {
      {"run", {{"command", "pytest -q"}}, "run pytest -q"},
      {"run", {{"command", json::array({"rm", "-rf"})}}, "run ?"},
      {"edit_file", {{"path", "calc.py"}, {"new_string", "x"}}, "edit_file calc.py"},
      {"write_file", {{"content", "x"}}, "write_file ?"},
      {"run_command", {{"command", "ls"}}, R"(run_command {"command":"ls"})"},
      {"delegate", {{"task", "b"}, {"a", 1}}, R"(delegate {"a":1,"task":"b"})"},
      // A command that would repaint the line it is approved on.
      {"run", {{"command", "rm -rf ~ \x1b[2K\rrun ls"}}, "run rm -rf ~ \\u{1b}[2K\\rrun ls"},
      {"run", {{"command", "a\nb\x7f\xc2\x9b"}}, "run a\\nb\\u{7f}\\u{9b}"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    EXPECT_EQ(describe_tool_call(c.tool, c.input), c.shown);
  }
}

TEST(ReplInput, TheApproverAsksOnceAndRefusesASecondCallWhileOneWaits) {
  Capture out;
  auto approvals = std::make_shared<ApprovalSlot>();
  ReplApprover approver(approvals, out.file);
  auto first = std::async(std::launch::async, [&] {
    return approver.approve("edit_file", {{"path", "calc.py"}});
  });
  // The question is on the console once the call waits.
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (out.text().empty()) {
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the approval was never asked";
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(approver.approve("run", {{"command", "ls"}}));
  EXPECT_TRUE(approvals->answer(true));
  ASSERT_EQ(first.wait_for(std::chrono::seconds(30)), std::future_status::ready)
      << "the approval did not return after its answer";
  EXPECT_TRUE(first.get());
  EXPECT_EQ(out.text(), "\n  edit_file calc.py\n  allow? [y/N] ");
}

}  // namespace
}  // namespace vireton::serve
