// Serve mode's streams in-process: the stdin thread's cutting of lines,
// the command reader's routing, the permission table and the event writer.

#include "vireton/serve/stdio.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "support/wait.h"
#include "vireton/base/channel.h"
#include "vireton/base/fd.h"
#include "vireton/serve/permissions.h"

namespace vireton::serve {
namespace {

using ::testing::ElementsAre;

// Everything the stdin thread sends for `input`, read from a pipe.
std::vector<InputLine> lines_of(const std::string& input, std::size_t max_line) {
  int fds[2];
  EXPECT_EQ(::pipe(fds), 0);
  auto [sender, receiver] = make_channel<InputLine>();
  std::thread feeder([&, fd = fds[1]] {
    EXPECT_EQ(::write(fd, input.data(), input.size()), static_cast<ssize_t>(input.size()));
    ::close(fd);
  });
  serve_stdin_thread(fds[0], std::move(sender), max_line);
  feeder.join();
  ::close(fds[0]);
  std::vector<InputLine> out;
  while (auto line = receiver.recv()) out.push_back(std::move(*line));
  return out;
}

TEST(ServeStdinThread, CutsLinesAndRefusesBadOnesWithoutStopping) {
  struct Case {
    const char* name;
    std::string input;
    std::size_t max_line;
    std::vector<InputLine> expected;
  };
  const std::vector<Case> cases = {
      {"line feeds kept, last line without one",
       "a\r\nb\nc",
       100,
       {std::string("a\r\n"), std::string("b\n"), std::string("c")}},
      {"empty input", "", 100, {}},
      {"a line that is not UTF-8, then a good one",
       "{\"cmd\":\"st\xFF\"}\n{}\n",
       100,
       {LineRefused{"input is not valid UTF-8 (byte 11 of the line)"}, std::string("{}\n")}},
      {"an over-long line is refused and skipped whole",
       "0123456789\nok\n",
       8,
       {LineRefused{"command line longer than 8 bytes"}, std::string("ok\n")}},
      {"a line exactly at the cap passes", "0123456\n", 8, {std::string("0123456\n")}},
      {"an over-long last line without a line feed",
       "ok\n0123456789",
       8,
       {std::string("ok\n"), LineRefused{"command line longer than 8 bytes"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(lines_of(c.input, c.max_line), c.expected);
  }
}

TEST(ServeStdinThread, ALongLineSpanningManyReadsArrivesWhole) {
  const std::string big(300'000, 'x');
  EXPECT_EQ(lines_of(big + "\nz\n", kMaxCommandLine),
            (std::vector<InputLine>{big + "\n", std::string("z\n")}));
}

TEST(ServeCommandText, StripsLeadingMarksAndWhiteSpace) {
  EXPECT_EQ(command_text("\xEF\xBB\xBF\xEF\xBB\xBF{\"cmd\":\"state\"}\r\n"), "{\"cmd\":\"state\"}");
  EXPECT_EQ(command_text("  \t\n"), "");
  // A mark after leading spaces stays, and the line will not parse.
  EXPECT_EQ(command_text(" \xEF\xBB\xBF{}"), "\xEF\xBB\xBF{}");
}

// The reader over scripted lines, with what it routed.
struct ReaderRun {
  std::vector<CommandItem> commands;
  std::vector<std::string> events;
  std::string err;
  ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                      .permissions = std::make_shared<std::atomic<bool>>(false),
                      .interjections = std::make_shared<agent::InterjectionQueue>()};

  void run(const std::vector<InputLine>& input) {
    auto [line_sender, lines] = make_channel<InputLine>();
    auto [command_sender, command_receiver] = make_channel<CommandItem>();
    auto [event_sender, event_receiver] = make_channel<ServeEvent>();
    for (const InputLine& line : input) line_sender.send(line);
    line_sender.reset();
    std::FILE* err_file = std::tmpfile();
    serve_command_reader(std::move(lines), std::move(command_sender), shared,
                         std::move(event_sender), err_file);
    while (auto item = command_receiver.recv()) commands.push_back(std::move(*item));
    while (auto event = event_receiver.recv()) events.push_back(write_serve_event(*event));
    std::rewind(err_file);
    char buffer[4096];
    const std::size_t n = std::fread(buffer, 1, sizeof buffer, err_file);
    err.assign(buffer, n);
    std::fclose(err_file);
  }
};

TEST(ServeCommandReader, RoutesCommandsAndActsOnTheThreeItKeeps) {
  ReaderRun r;
  r.run({std::string("\n"), std::string("   \r\n"),
         std::string("\xEF\xBB\xBF{\"cmd\":\"state\"}\r\n"), std::string("not json\n"),
         LineRefused{"input is not valid UTF-8 (byte 1 of the line)"},
         std::string("{\"cmd\":\"capabilities\",\"permissions\":true}\n"),
         std::string("{\"cmd\":\"capabilities\"}\n"),
         std::string("{\"cmd\":\"capabilities\",\"permissions\":true}\n"),
         std::string("{\"cmd\":\"interject\",\"text\":\"   \"}\n"),
         std::string("{\"cmd\":\"shutdown\"}\n"),
         std::string("{\"cmd\":\"interject\",\"text\":\"look at b.py\"}\n"),
         std::string("{\"cmd\":\"permission\",\"id\":99,\"allow\":true}\n"),
         std::string("{\"cmd\":\"diffs\"}")});
  // "shutdown" ends the commands; the lines after it are still read, and
  // those the reader keeps still act.
  ASSERT_EQ(r.commands.size(), 3U);
  EXPECT_EQ(r.commands[0], CommandItem(Command(cmd::State{})));
  EXPECT_EQ(r.commands[1], CommandItem(BadLine{"bad command: expected ident at line 1 column 2"}));
  EXPECT_EQ(r.commands[2],
            CommandItem(BadLine{"bad command: input is not valid UTF-8 (byte 1 of the line)"}));
  EXPECT_TRUE(r.shared.permissions->load()) << "the last capabilities command holds";
  EXPECT_THAT(r.shared.interjections->drain(), ElementsAre("look at b.py"));
  EXPECT_THAT(r.events, ElementsAre(R"({"event":"error","message":"interjection not accepted: )"
                                    R"(empty, or too many are already queued"})"));
  EXPECT_EQ(r.err, "permission reply for unknown request 99\n");
}

TEST(ServeCommandReader, RefusesTheSixtyFifthWaitingInterjection) {
  ReaderRun r;
  std::vector<InputLine> input;
  for (int i = 0; i < 65; ++i) {
    input.push_back("{\"cmd\":\"interject\",\"text\":\"n" + std::to_string(i) + "\"}\n");
  }
  r.run(input);
  EXPECT_EQ(r.shared.interjections->size(), 64U);
  EXPECT_EQ(r.events.size(), 1U);
}

TEST(ServeCommandReader, AnswersAWaitingPromptOnceAndDeniesTheRestAtEndOfInput) {
  ReaderRun r;
  std::optional<std::future<bool>> first = r.shared.pending->add(1);
  std::optional<std::future<bool>> second = r.shared.pending->add(2);
  ASSERT_TRUE(first && second);
  r.run({std::string("{\"cmd\":\"permission\",\"id\":1,\"allow\":true}\n"),
         std::string("{\"cmd\":\"permission\",\"id\":1,\"allow\":false}\n")});
  ASSERT_EQ(first->wait_for(std::chrono::seconds(0)), std::future_status::ready);
  EXPECT_TRUE(first->get());
  ASSERT_EQ(second->wait_for(std::chrono::seconds(0)), std::future_status::ready)
      << "end of input left a prompt waiting";
  EXPECT_FALSE(second->get());
  EXPECT_EQ(r.shared.pending->size(), 0U);
  // Nothing can answer a request made after the end: none is taken.
  EXPECT_FALSE(r.shared.pending->add(3).has_value()) << "a later request would wait for ever";
  EXPECT_EQ(r.shared.pending->size(), 0U);
  EXPECT_EQ(r.err, "permission reply for unknown request 1\n");
  EXPECT_TRUE(r.commands.empty());
}

TEST(ServeCommandReader, StopsWhenTheCommandLoopIsGone) {
  auto [line_sender, lines] = make_channel<InputLine>();
  auto [command_sender, command_receiver] = make_channel<CommandItem>();
  auto [event_sender, event_receiver] = make_channel<ServeEvent>();
  ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                      .permissions = std::make_shared<std::atomic<bool>>(false),
                      .interjections = std::make_shared<agent::InterjectionQueue>()};
  std::optional<std::future<bool>> waiting = shared.pending->add(5);
  ASSERT_TRUE(waiting.has_value());
  command_receiver.close();
  line_sender.send(std::string("{\"cmd\":\"state\"}\n"));
  // The line channel stays open: only the failed send can end the reader.
  serve_command_reader(std::move(lines), std::move(command_sender), shared, std::move(event_sender),
                       stderr);
  EXPECT_FALSE(line_sender.send(std::string("x\n"))) << "the reader still holds its lines";
  EXPECT_EQ(shared.pending->size(), 1U) << "a gone loop denies nothing";
}

// A bounded channel holds a sender back while the waiting items reach
// its count or their bytes its size; an item larger than the size goes
// through alone; closing the receiver frees a waiting sender.
TEST(BoundedChannel, SendersWaitForRoomAndNothingIsDropped) {
  struct Case {
    const char* label;
    ChannelBounds bounds;
    std::vector<std::size_t> sizes;  // stated bytes of the items sent in order
    std::size_t sent_before_waiting;
  };
  const std::vector<Case> cases = {
      {"by count", {.items = 2, .bytes = 0}, {1, 1, 1}, 2},
      {"by bytes", {.items = 0, .bytes = 10}, {6, 3, 1, 1}, 3},
      {"an item above the size, alone", {.items = 0, .bytes = 10}, {50, 1}, 1},
      {"unbounded", {}, {100, 100, 100}, 3},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    auto [sender, receiver] = make_channel<int>(c.bounds);
    std::atomic<std::size_t> sent{0};
    std::thread producer([&, sender = std::move(sender)]() mutable {
      for (std::size_t i = 0; i < c.sizes.size(); ++i) {
        if (!sender.send(static_cast<int>(i), c.sizes[i])) return;
        ++sent;
      }
    });
    EXPECT_TRUE(testing::eventually([&] { return sent.load() >= c.sent_before_waiting; }));
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    EXPECT_EQ(sent.load(), c.sent_before_waiting) << "the sender did not wait for room";
    std::vector<int> got;
    while (auto item = receiver.recv()) got.push_back(*item);
    producer.join();
    EXPECT_EQ(got.size(), c.sizes.size()) << "an item was lost";
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i], static_cast<int>(i));
  }

  auto [sender, receiver] = make_channel<int>({.items = 1, .bytes = 0});
  ASSERT_TRUE(sender.send(1));
  std::future<bool> blocked = std::async(std::launch::async, [&s = sender] { return s.send(2); });
  EXPECT_EQ(blocked.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout);
  receiver.close();
  EXPECT_FALSE(blocked.get());
}

// Commands written faster than they run: while the command loop is busy
// (nobody takes commands), standard input is still read to its end. Any
// number of commands waits while their lines stay within the queue's
// bytes, each item counted with what it holds, so a flood of tiny bad
// lines is bounded too; each command beyond is refused at once by an
// error that names it, its line and the limit, and the end of input still
// denies a waiting permission request.
TEST(ServeBackpressure, ABusyLoopNeverStopsTheReaderAndCommandsBeyondTheBytesAreRefused) {
  struct Case {
    const char* label;
    std::size_t lines;
    std::string (*line)(std::size_t i);
    std::optional<std::size_t> queued;  // nothing: some, not all
    const char* refused_as;             // as the event's JSON writes it
    ChannelBounds bounds = kWaitingCommands;
  };
  const Case cases[] = {
      {"any number of short commands",
       1000,
       [](std::size_t i) { return fmt::format(R"({{"cmd":"index","name":"{}n"}})", i); },
       1000,
       ""},
      // Each line is a little over 4 MiB: eight fill the 32 MiB.
      {"long commands, by their bytes",
       40,
       [](std::size_t i) {
         return fmt::format(R"({{"cmd":"index","name":"{}{}"}})", i,
                            std::string(std::size_t{4} << 20, 'n'));
       },
       8,
       R"(\"index\")"},
      // Two bytes of line each, twenty thousand in all, but each holds a
      // message of ninety. (A queue of 1 MiB keeps the flood short; the
      // refusal still names the real limit.)
      {"tiny bad lines, by what they hold",
       20'000,
       [](std::size_t) { return std::string("1"); },
       std::nullopt,
       "bad command",
       {.items = 0, .bytes = std::size_t{1} << 20}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    std::string lines;
    for (std::size_t i = 0; i < c.lines; ++i) {
      lines += c.line(i);
      lines += '\n';
    }
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    auto [line_sender, line_receiver] = make_channel<InputLine>(kWaitingLines);
    auto [command_sender, commands] = make_channel<CommandItem>(c.bounds);
    auto [event_sender, event_receiver] = make_channel<ServeEvent>();
    ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                        .permissions = std::make_shared<std::atomic<bool>>(false),
                        .interjections = std::make_shared<agent::InterjectionQueue>()};
    std::optional<std::future<bool>> waiting = shared.pending->add(1);
    ASSERT_TRUE(waiting.has_value());
    std::thread input(serve_stdin_thread, fds[0], std::move(line_sender), kMaxCommandLine);
    std::future<void> reader =
        std::async(std::launch::async, serve_command_reader, std::move(line_receiver),
                   std::move(command_sender), shared, std::move(event_sender), stderr);
    // The event writer's part: refusals are taken as they come.
    std::vector<std::string> refusals;
    std::thread events([&refusals, receiver = std::move(event_receiver)]() mutable {
      while (auto event = receiver.recv()) refusals.push_back(write_serve_event(*event));
    });
    std::thread writer([&, fd = fds[1]] {
      // A reader that gave up leaves the pipe without one.
      ScopedSigpipeBlock no_sigpipe;
      std::size_t written = 0;
      while (written < lines.size()) {
        const ssize_t n = ::write(fd, lines.data() + written, lines.size() - written);
        if (n <= 0) break;
        written += static_cast<std::size_t>(n);
      }
      ::close(fd);
    });

    // The reader gets to the end of input without any command being taken.
    const bool ended = reader.wait_for(testing::kWaitLimit) == std::future_status::ready;
    EXPECT_TRUE(ended) << "the reader waited for the command loop";
    if (!ended) commands.close();  // frees the reader, then the others
    reader.get();
    input.join();
    ::close(fds[0]);
    writer.join();
    events.join();
    if (!ended) return;
    ASSERT_EQ(waiting->wait_for(std::chrono::seconds(0)), std::future_status::ready);
    EXPECT_FALSE(waiting->get());

    std::size_t received = 0;
    while (auto item = commands.recv()) {
      const CommandItem expected =
          c.line(received).starts_with("{")
              ? CommandItem(parse_serve_command(c.line(received)))
              : CommandItem(BadLine{"bad command: invalid type: integer `1`, expected internally "
                                    "tagged enum Command at line 1 column 1"});
      ASSERT_EQ(*item, expected) << "out of order at " << received;
      ++received;
    }
    if (c.queued) {
      EXPECT_EQ(received, *c.queued);
    } else {
      EXPECT_GT(received, 0U);
      EXPECT_LT(received, c.lines) << "tiny lines waited beyond the bytes they hold";
    }
    // The queue is never taken from, so the first refused line is the
    // last to wait, and every later one is refused too.
    ASSERT_EQ(refusals.size(), c.lines - received);
    for (std::size_t i = 0; i < refusals.size(); ++i) {
      ASSERT_EQ(refusals[i],
                fmt::format(R"({{"event":"error","message":"command not queued: {} (line {}): )"
                            R"(the waiting commands already hold the limit of 32 MiB"}})",
                            c.refused_as, received + i + 1));
    }
  }
}

// "shutdown" while a command waits for a permission reply and input stays
// open: the request would hold the end back for ever, so it is denied, and
// the reply that comes after all is for an unknown request. A request made
// later, by what was queued before the shutdown, is asked and answered as
// before, until input ends and denies it.
TEST(ServeCommandReader, ShutdownDeniesWhatWaitsWhileInputStaysOpen) {
  auto [line_sender, lines] = make_channel<InputLine>();
  auto [command_sender, commands] = make_channel<CommandItem>();
  auto [event_sender, events] = make_channel<ServeEvent>();
  ReaderShared shared{.pending = std::make_shared<PendingPermissions>(),
                      .permissions = std::make_shared<std::atomic<bool>>(true),
                      .interjections = std::make_shared<agent::InterjectionQueue>()};
  std::optional<std::future<bool>> waiting = shared.pending->add(1);
  ASSERT_TRUE(waiting.has_value());
  std::FILE* err = std::tmpfile();
  std::thread reader(serve_command_reader, std::move(lines), std::move(command_sender), shared,
                     std::move(event_sender), err);
  line_sender.send(std::string("{\"cmd\":\"state\"}\n"));
  line_sender.send(std::string("{\"cmd\":\"shutdown\"}\n"));
  line_sender.send(std::string("{\"cmd\":\"diffs\"}\n"));

  const bool answered =
      waiting->wait_for(testing::kWaitLimit) == std::future_status::ready;
  if (!answered) shared.pending->answer(1, true);  // lets the test end
  EXPECT_TRUE(answered) << "the request waits for a client that asked to end";
  EXPECT_FALSE(waiting->get());
  // What was queued before the shutdown still runs; nothing after it.
  EXPECT_EQ(commands.recv(), std::optional<CommandItem>(Command(cmd::State{})));
  EXPECT_EQ(commands.recv(), std::nullopt);

  std::optional<std::future<bool>> answered_later = shared.pending->add(2);
  std::optional<std::future<bool>> denied_at_end = shared.pending->add(3);
  ASSERT_TRUE(answered_later.has_value()) << "a later request was denied unasked";
  ASSERT_TRUE(denied_at_end.has_value()) << "a later request was denied unasked";
  line_sender.send(std::string("{\"cmd\":\"permission\",\"id\":1,\"allow\":true}\n"));
  line_sender.send(std::string("{\"cmd\":\"permission\",\"id\":2,\"allow\":true}\n"));
  const bool replied = answered_later->wait_for(testing::kWaitLimit) == std::future_status::ready;
  if (!replied) shared.pending->answer(2, false);  // lets the test end
  EXPECT_TRUE(replied) << "the reply after the shutdown was not delivered";
  EXPECT_TRUE(answered_later->get());
  line_sender.reset();
  reader.join();
  EXPECT_FALSE(denied_at_end->get()) << "the end of input left a request waiting";
  std::rewind(err);
  char buffer[256];
  const std::string noted(buffer, std::fread(buffer, 1, sizeof buffer, err));
  std::fclose(err);
  EXPECT_EQ(noted, "permission reply for unknown request 1\n");
  EXPECT_EQ(events.recv(), std::nullopt);
}

TEST(ServeApprover, AsksOnlyOnceEnabledWithFreshIdsAndWaitsForTheReply) {
  auto [sender, receiver] = make_channel<ServeEvent>();
  auto pending = std::make_shared<PendingPermissions>();
  auto permissions = std::make_shared<std::atomic<bool>>(false);
  ServeApprover approver(sender, pending, permissions);
  sender.reset();

  EXPECT_TRUE(approver.approve("write_file", {{"path", "a"}}));
  EXPECT_EQ(pending->size(), 0U);

  permissions->store(true);
  for (const auto& [id, allow] : {std::pair<std::uint64_t, bool>{1, false}, {2, true}}) {
    std::future<bool> answer = std::async(std::launch::async, [&] {
      return approver.approve("run_command", {{"command", "pytest"}});
    });
    const std::optional<ServeEvent> event = receiver.recv();
    ASSERT_TRUE(event.has_value());
    EXPECT_EQ(write_serve_event(*event),
              "{\"event\":\"permission_request\",\"id\":" + std::to_string(id) +
                  ",\"tool\":\"run_command\",\"input\":{\"command\":\"pytest\"}}");
    EXPECT_TRUE(pending->answer(id, allow));
    EXPECT_EQ(answer.get(), allow);
  }

  std::future<bool> denied = std::async(
      std::launch::async, [&] { return approver.approve("write_file", nlohmann::json::object()); });
  ASSERT_TRUE(receiver.recv().has_value());
  deny_pending_permissions(*pending);
  EXPECT_FALSE(denied.get());

  // Input has ended: a later request cannot be answered, so it is denied
  // at once instead of waiting for ever.
  std::future<bool> later = std::async(
      std::launch::async, [&] { return approver.approve("edit_file", {{"path", "calc.py"}}); });
  const bool at_once = later.wait_for(std::chrono::seconds(10)) == std::future_status::ready;
  if (!at_once) pending->answer(4, true);  // lets the waiting call end
  EXPECT_TRUE(at_once) << "the request waited after the end of input";
  EXPECT_FALSE(later.get());
  EXPECT_EQ(pending->size(), 0U);
}

TEST(ServeEventWriter, WritesEveryQueuedEventBeforeEnding) {
  auto [sender, receiver] = make_channel<ServeEvent>();
  Sender<ServeEvent> second = sender;
  sender.send(ev::Ready{});
  second.send(ev::Error{"a\nb"});
  sender.reset();
  second.send(ev::Idle{});
  second.reset();
  std::FILE* out = std::tmpfile();
  LostOutput lost;
  serve_event_writer(std::move(receiver), out, lost);
  EXPECT_FALSE(lost.failure());
  std::rewind(out);
  char buffer[4096];
  const std::string text(buffer, std::fread(buffer, 1, sizeof buffer, out));
  std::fclose(out);
  EXPECT_EQ(text,
            "{\"event\":\"ready\",\"workspace\":\"\",\"engine\":\"\",\"constitution\":\"\","
            "\"symbols\":0,\"files\":0,\"dry_run\":false,\"max_steps\":0}\n"
            "{\"event\":\"error\",\"message\":\"a\\nb\"}\n"
            "{\"event\":\"idle\"}\n");
}

// A client that can no longer read: the first lost line stops serve mode
// once, whether the stop was set before the loss or after it, and the
// events behind it are still taken, so no sender waits on them.
TEST(ServeEventWriter, TheFirstLostLineStopsServeModeOnce) {
  auto [sender, receiver] = make_channel<ServeEvent>(ChannelBounds{.items = 2, .bytes = 0});
  std::FILE* out = std::fopen("/dev/null", "r");  // every write fails
  ASSERT_NE(out, nullptr);
  LostOutput lost;
  int stops = 0;
  lost.on_loss([&stops] { ++stops; });
  std::thread writer([&, events = std::move(receiver)]() mutable {
    serve_event_writer(std::move(events), out, lost);
  });
  for (int i = 0; i < 10; ++i) EXPECT_TRUE(sender.send(ev::Idle{}));
  sender.reset();
  writer.join();
  std::fclose(out);
  EXPECT_EQ(stops, 1);
  ASSERT_TRUE(lost.failure());
  EXPECT_EQ(lost.failure()->message(), "writing standard output");
  lost.lose(Error("a later loss"));
  EXPECT_EQ(stops, 1);
  EXPECT_EQ(lost.failure()->message(), "writing standard output");
  int late = 0;
  lost.on_loss([&late] { ++late; });
  EXPECT_EQ(late, 1) << "a stop set once output is lost runs at once";
}

}  // namespace
}  // namespace vireton::serve
