// Where trace events go (observer, standard output, file), what a failing
// file costs, and the exchange lines a reader rebuilds requests from.

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <mutex>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/failure.h"
#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/output.h"
#include "vireton/engine/conversation.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using engine::Content;
using engine::EngineRequest;
using engine::Message;
using engine::Role;
using E = TraceEvent;
using vireton::testing::FakeClock;
using vireton::testing::LogCapture;
using vireton::testing::TempDir;
using ::testing::HasSubstr;

// Checks where write_trace_event and trace_exchange_delta send events, and what a tracer remembers
// between calls. Apart from exchanges, an event goes to the observer first; a line is then
// appended to the file and, with echo on, copied to standard output. Tests read these back through
// lines_of, StdoutCapture and shared counters. A failing observer or file must not reach the
// caller. For exchange lines, rebuild() plays a reader that carries state from line to line, which
// shows whether reset and messages_start suffice. Order matters there: whether a line resets
// depends on the calls made before it.
std::vector<std::string> lines_of(const fsys::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// Standard output redirected to a file while it lives.
class StdoutCapture {
 public:
  // Flushes before switching, or text buffered earlier would land in the capture file. dup(1)
  // keeps the real standard output so that restore() can bring it back.
  explicit StdoutCapture(fsys::path file) : file_(std::move(file)) {
    std::fflush(stdout);
    saved_ = ::dup(1);
    const int fd = ::open(file_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    ::dup2(fd, 1);
    ::close(fd);
  }
  // Runs even when an ASSERT leaves the test early, so later tests get their output back.
  ~StdoutCapture() { restore(); }
  // Ends the capture: what is printed after this call goes to the real standard output. Restoring
  // first also flushes, so the file is complete when it is read.
  std::string text() {
    restore();
    return fs::read_whole_file(file_, 1 << 20);
  }

 private:
  void restore() {
    // Makes a second call do nothing, since text() and the destructor both come here; closing the
    // same number twice could hit a descriptor opened in between.
    if (saved_ < 0) return;
    // Must come before dup2, while buffered text still goes to the capture file.
    std::fflush(stdout);
    ::dup2(saved_, 1);
    ::close(saved_);
    saved_ = -1;
  }
  fsys::path file_;
  int saved_ = -1;
};

// One event of each kind.
std::vector<TraceEvent> every_kind() {
  // A new kind has to be added here by hand for the silence and observer tests to cover it.
  return {E::ExperimentMetadata{},
          E::TaskStarted{"t", "mock", "/w", 1, 1},
          E::PlanProduced{{"s"}},
          E::StepStarted{1, "engine turn 1"},
          E::AgentMessage{1, "hi"},
          E::Thought{1, "hm"},
          E::ContextConsidered{},
          E::Exchange{},
          E::ExchangeDelta{},
          E::ToolCall{1, "read", nlohmann::json(nullptr), "x", false, {}},
          E::VuroriVerdict{},
          E::ContextCompacted{},
          E::ContextBudgeted{},
          E::Interjected{},
          E::Halt{1, "done", ""},
          E::Hypothesis{},
          E::Redirected{},
          E::TaskFinished{1, "done"},
          E::EvaluationFinished{}};
}

TEST(Tracer, RunIdIsProcessIdAndNanosecondsOfTheClock) {
  FakeClock clock;  // 2024-01-01T00:00:00Z
  clock.advance(std::chrono::nanoseconds{42});
  const Tracer t("/w", "mock", clock);
  // 1704067200 seconds lead to 2024-01-01 UTC; in nanoseconds, plus the 42 added above, that is
  // 1704067200000000042.
  EXPECT_EQ(t.run_id, std::to_string(::getpid()) + "-1704067200000000042");
  EXPECT_EQ(t.label, "mock");
  EXPECT_FALSE(t.path.has_value());
  EXPECT_FALSE(t.echo);
  EXPECT_FALSE(t.log_exchanges);
  EXPECT_EQ(t.traced_messages(), 0U);
}

TEST(Tracer, AttachingAFileMakesItsFoldersPrivateButNotTheFile) {
  TempDir dir;
  const fsys::path file = dir.path() / "a" / "b" / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "mock").with_file(file);
  ASSERT_EQ(t.path, file);
  EXPECT_TRUE(fsys::is_directory(dir.path() / "a" / "b"));
  EXPECT_FALSE(fsys::exists(file));
  struct stat st {};
  // Looks at the outer of the two folders, so a parent made along the way must be private too. The
  // mask 0077 picks the group and other bits.
  ASSERT_EQ(::stat((dir.path() / "a").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077, 0U);

  // A regular file stands where a folder is needed, so with_file must fail on attaching and not at
  // the first write.
  dir.write("plain", "x");
  EXPECT_THAT(vireton::testing::failure([&] {
                (void)Tracer(dir.path(), "mock").with_file(dir.path() / "plain" / "t.jsonl");
              }),
              HasSubstr("Not a directory"));
}

TEST(Tracer, WithoutFileEchoOrObserverNothingHappens) {
  TempDir dir;
  const Tracer t(dir.path(), "mock");
  StdoutCapture out(dir.path() / "stdout");
  for (const TraceEvent& e : every_kind()) write_trace_event(t, e);
  EXPECT_EQ(out.text(), "");
  EXPECT_EQ(std::distance(fsys::directory_iterator(dir.path()), fsys::directory_iterator()), 1)
      << "only the stdout capture itself";
}

TEST(Tracer, ObserverSeesEveryKindButExchangesWithoutAFile) {
  TempDir dir;
  Tracer t(dir.path(), "acp");
  auto seen = std::make_shared<std::vector<std::string>>();
  t.observer = std::make_shared<const TraceObserver>(
      [seen](const TraceEvent& e) { seen->emplace_back(e.name()); });
  std::vector<std::string> want;
  for (const TraceEvent& e : every_kind()) {
    write_trace_event(t, e);
    if (!e.is_exchange()) want.emplace_back(e.name());
  }
  EXPECT_EQ(*seen, want);
  EXPECT_TRUE(fsys::is_empty(dir.path()));
}

TEST(Tracer, ObserverRunsBeforeTheLineIsWritten) {
  TempDir dir;
  const fsys::path file = dir.path() / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "acp").with_file(file);
  auto lines_seen = std::make_shared<std::vector<std::size_t>>();
  // Counts the file's lines from inside the observer. On the first call there is no file yet and
  // lines_of gives an empty list, hence 0, then 1 and 2; writing before observing would give 1, 2,
  // 3.
  t.observer = std::make_shared<const TraceObserver>(
      [lines_seen, file](const TraceEvent&) { lines_seen->push_back(lines_of(file).size()); });
  for (int i = 0; i < 3; ++i) write_trace_event(t, E::Thought{1, "x"});
  EXPECT_EQ(*lines_seen, (std::vector<std::size_t>{0, 1, 2}));
  EXPECT_EQ(lines_of(file).size(), 3U);
}

// The observer (the editor's updates) gets a large call whole; the file's
// line holds a bounded preview of it, of a tool call's input and of the
// inputs in a hypothesis's signature alike.
TEST(Tracer, OnlyTheWrittenLineOfALargeCallIsBounded) {
  TempDir dir;
  const fsys::path file = dir.path() / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "acp").with_file(file);
  const nlohmann::json input = {{"path", "big.txt"}, {"content", std::string(20'000, 'x')}};
  const std::string signature =
      nlohmann::json::array({nlohmann::json::array({"write_file", input})}).dump();
  auto seen = std::make_shared<std::vector<TraceEvent>>();
  t.observer = std::make_shared<const TraceObserver>(
      [seen](const TraceEvent& e) { seen->push_back(e); });
  write_trace_event(t, E::ToolCall{1, "write_file", input, "wrote big.txt", false, {"big.txt"}, 1});
  write_trace_event(t, E::Hypothesis{1, signature, "disk full"});
  // Not JSON, so there are no inputs to cut one by one; the text must be bounded as a whole.
  write_trace_event(t, E::Hypothesis{1, std::string(20'000, 's'), "not a signature"});

  ASSERT_EQ(seen->size(), 3U);
  EXPECT_TRUE(std::get<E::ToolCall>(seen->at(0).value).input == input);
  EXPECT_EQ(std::get<E::Hypothesis>(seen->at(1).value).signature, signature);
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3U);
  for (const std::string& line : lines) {
    EXPECT_LT(line.size(), kTracedInputBytes + 2 * kTracedTextBytes) << line.substr(0, 120);
    // Holds for all three lines: the text that is cut has 20000 bytes in each, and the marker
    // contains no quotes, so it reads the same inside the escaped signature.
    EXPECT_THAT(line, HasSubstr("[20000 bytes]"));
  }
  const nlohmann::json call = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(call["input"], traced_tool_input(input));
  EXPECT_EQ(call["changed"], nlohmann::json::array({"big.txt"}));
  // Parsed twice: first the line, then the signature inside it. The second parse works only if the
  // inputs were cut within the JSON; cutting the signature's text itself would leave it
  // unparsable.
  const nlohmann::json calls =
      nlohmann::json::parse(nlohmann::json::parse(lines[1])["signature"].get<std::string>());
  EXPECT_EQ(calls, nlohmann::json::array({nlohmann::json::array(
                       {"write_file", traced_tool_input(input)})}));
}

TEST(Tracer, AFailingObserverCostsNeitherTheLineNorTheCaller) {
  TempDir dir;
  Tracer t = Tracer(dir.path(), "acp").with_file(dir.path() / "t.jsonl");
  t.observer = std::make_shared<const TraceObserver>(
      [](const TraceEvent&) { throw std::runtime_error("editor gone"); });
  LogCapture logs;
  write_trace_event(t, E::Thought{1, "x"});
  EXPECT_EQ(lines_of(dir.path() / "t.jsonl").size(), 1U);
  EXPECT_THAT(logs.lines(), ::testing::ElementsAre(HasSubstr("editor gone")));
}

TEST(Tracer, EchoCopiesLinesButNotExchangesToStandardOutput) {
  TempDir dir;
  const fsys::path file = dir.path() / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "mock").with_file(file);
  t.echo = true;
  // Without this, trace_exchange_delta writes nothing and the file would hold two lines instead of
  // three.
  t.log_exchanges = true;
  EngineRequest request;
  request.messages.push_back(Message{Role::user, {Content::Text{"hi"}}});
  std::string echoed;
  {
    StdoutCapture out(dir.path() / "stdout");
    write_trace_event(t, E::ToolCall{1, "edit", {{"path", "a"}}, "ok", false, {"a"}});
    trace_exchange_delta(t, 1, request, engine::Response::from_text("yo"));
    // An exchange sent through write_trace_event is kept out of the echo as well, so the rule
    // follows the kind of event and not the function used.
    write_trace_event(t, E::Exchange{});
    echoed = out.text();
  }
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 3U);
  EXPECT_THAT(lines[0], HasSubstr(R"("event":"tool_call")"));
  EXPECT_EQ(echoed, lines[0] + "\n");
}

TEST(Tracer, EchoWaitsForTheStdoutLock) {
  TempDir dir;
  Tracer t(dir.path(), "serve");
  t.echo = true;
  StdoutCapture out(dir.path() / "stdout");
  std::unique_lock hold(stdout_lock());
  // Needs a thread of its own: this one holds the lock, and the write is expected to block on it.
  auto echoed = std::async(std::launch::async, [&] { write_trace_event(t, E::Thought{1, "x"}); });
  EXPECT_EQ(echoed.wait_for(std::chrono::milliseconds(100)), std::future_status::timeout)
      << "the echo went out while another writer held standard output";
  // Must happen before the next wait and before echoed goes out of scope: a future from std::async
  // waits for its task in its destructor, and that task needs the lock.
  hold.unlock();
  ASSERT_EQ(echoed.wait_for(std::chrono::seconds(10)), std::future_status::ready)
      << "the echo never went out after the lock was released";
  EXPECT_THAT(out.text(), HasSubstr(R"("event":"thought")"));
}

TEST(Tracer, EchoWorksWithoutAFile) {
  TempDir dir;
  Tracer t(dir.path(), "mock");
  t.echo = true;
  StdoutCapture out(dir.path() / "stdout");
  write_trace_event(t, E::Halt{2, "stuck", "no progress"});
  const std::string text = out.text();
  EXPECT_THAT(text, HasSubstr(R"("event":"halt","step":2,"reason":"stuck")"));
  EXPECT_EQ(text.back(), '\n');
}

TEST(Tracer, LinesAreAppendedToAPrivateFile) {
  TempDir dir;
  const fsys::path file = dir.path() / ".vireton" / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "mock").with_file(file);
  write_trace_event(t, E::TaskStarted{"fix", "mock", "/w", 5, 3});
  write_trace_event(t, E::TaskFinished{2, "done"});
  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), 2U);
  for (const std::string& line : lines) {
    const json::Value v = json::parse(line);
    const json::Object& o = v.as_object();
    ASSERT_GE(o.size(), 4U);
    EXPECT_EQ(o[0].name, "at");
    // No clock is passed in, so the time itself is not known to the test; only the UTC offset is
    // fixed.
    EXPECT_TRUE(o[0].value.as_string().ends_with("+00:00"));
    EXPECT_EQ(o[1].name, "schema_version");
    EXPECT_EQ(o[1].value.as_string(), "vireton-trace/v2");
    EXPECT_EQ(o[2].name, "run_id");
    EXPECT_EQ(o[2].value.as_string(), t.run_id);
    EXPECT_EQ(o[3].name, "event");
  }
  struct stat st {};
  ASSERT_EQ(::stat(file.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// A file that cannot be written fails every later line alike: the first
// failure is warned about, the rest are counted, so the run's last words
// can tell a whole trace from a partial one or none.
TEST(Tracer, AVanishedFolderIsWarnedAboutOnceAndNotRecreated) {
  TempDir dir;
  const fsys::path file = dir.path() / "gone" / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "mock").with_file(file);
  auto observed = std::make_shared<int>(0);
  t.observer = std::make_shared<const TraceObserver>([observed](const TraceEvent&) { ++*observed; });
  LogCapture logs;
  write_trace_event(t, E::Thought{1, "kept"});
  EXPECT_EQ(t.file_lines().written, 1U);
  EXPECT_EQ(t.file_lines().lost, 0U);
  // This deletes the first line too, yet written stays at 1 below: the counter records appends
  // that succeeded, not what is still on disk.
  fsys::remove_all(dir.path() / "gone");
  write_trace_event(t, E::Thought{1, "a"});
  write_trace_event(t, E::Thought{1, "b"});
  write_trace_event(t, E::Thought{1, "c"});
  // The observer also gets the events whose lines are lost: one kept and three lost make four.
  EXPECT_EQ(*observed, 4);
  EXPECT_FALSE(fsys::exists(dir.path() / "gone"));
  const std::string want = "could not write trace to " + file.string() + ": ";
  ASSERT_THAT(logs.lines(), ::testing::ElementsAre(HasSubstr(want)));
  EXPECT_THAT(logs.lines()[0], HasSubstr("No such file or directory"));
  EXPECT_EQ(t.file_lines().written, 1U);
  EXPECT_EQ(t.file_lines().lost, 3U);
}

// ---- Exchange lines ----

Message text_message(Role role, const std::string& text) {
  return Message{role, {Content::Text{text}}};
}

// A reader of the trace: rebuilds every request from the exchange_delta
// lines alone, as a replay would.
struct Rebuilt {
  // Tools are not kept here; the reset test compares them on the lines that carry them.
  std::string system;
  std::vector<Message> messages;
};

// Keeps one running request and stores a copy after each exchange_delta line, so out[i] is the
// full request of the i-th such line. A reset replaces the running request; the other lines only
// add messages to it.
std::vector<Rebuilt> rebuild(const fsys::path& file) {
  std::vector<Rebuilt> out;
  Rebuilt current;
  for (const std::string& line : lines_of(file)) {
    const json::Value v = json::parse(line);
    if (v.find("event")->as_string() != "exchange_delta") continue;
    if (v.find("reset")->as_bool()) {
      current = Rebuilt{v.find("system")->as_string(), {}};
      EXPECT_EQ(v.find("messages_start")->as_unsigned(), 0U);
    } else {
      EXPECT_TRUE(v.find("system")->is_null());
      EXPECT_TRUE(v.find("tools")->is_null());
      // A start above the number of messages held would mean a missed line, and one below it would
      // add messages twice.
      EXPECT_EQ(v.find("messages_start")->as_unsigned(), current.messages.size()) << line;
    }
    for (const json::Value& m : v.find("messages")->as_array()) {
      current.messages.push_back(engine::read_message(m));
    }
    out.push_back(current);
  }
  return out;
}

struct Step {
  // Names the step in failures and doubles as its response text, so each line can be matched to
  // its step.
  const char* what;
  std::string system;
  std::vector<Message> messages;
  std::vector<engine::ToolDefinition> tools;
  bool reset;
  // Expected messages_start: 0 on a reset, otherwise the length of the previous step's history.
  std::uint64_t start;
};

TEST(TraceExchangeDelta, ResetsWheneverEarlierLinesCannotRebuildTheRequest) {
  const Message u1 = text_message(Role::user, "task");
  const Message a1 = text_message(Role::assistant, "reading");
  const Message u2 = text_message(Role::user, "file text");
  const Message a2 = text_message(Role::assistant, "editing");
  const Message u3 = text_message(Role::user, "edited");
  const Message summary = text_message(Role::user, "summary of earlier work");
  const engine::ToolDefinition grep{"grep", "search", {{"type", "object"}}};
  const engine::ToolDefinition edit{"edit", "change", {{"type", "object"}}};

  // Each step is judged against the one before it, so their order matters. The second adds two
  // messages to three and starts at 3; the third adds none and starts at 5. The compacted history
  // has four messages after three, so comparing lengths alone would take it for an append. The
  // steps that change the system text or the tools also extend the history cleanly, yet must
  // reset, because a continuing line has null for both.
  const std::vector<Step> steps = {
      {"first exchange", "S", {u1, a1, u2}, {grep}, true, 0},
      {"two appended", "S", {u1, a1, u2, a2, u3}, {grep}, false, 3},
      {"nothing appended", "S", {u1, a1, u2, a2, u3}, {grep}, false, 5},
      {"history shrank", "S", {summary, u3}, {grep}, true, 0},
      {"appended after the shrink", "S", {summary, u3, a1}, {grep}, false, 2},
      {"compaction rewrote an earlier message, longer than before",
       "S", {u1, summary, u3, a2}, {grep}, true, 0},
      {"same length, last message rewritten", "S", {u1, summary, u3, a1}, {grep}, true, 0},
      {"system text changed", "S2", {u1, summary, u3, a1, u2}, {grep}, true, 0},
      {"tools changed", "S2", {u1, summary, u3, a1, u2, a2}, {grep, edit}, true, 0},
      {"appended again", "S2", {u1, summary, u3, a1, u2, a2, u3}, {grep, edit}, false, 6},
  };

  TempDir dir;
  const fsys::path file = dir.path() / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "mock").with_file(file);
  t.log_exchanges = true;
  std::uint64_t step_no = 0;
  for (const Step& s : steps) {
    EngineRequest request{.system = s.system, .messages = s.messages, .tools = s.tools,
                          .max_tokens = 100, .temperature = 0.0F};
    trace_exchange_delta(t, ++step_no, request, engine::Response::from_text(s.what));
    // Counts the whole history of the last request, not just the messages put on the line.
    EXPECT_EQ(t.traced_messages(), s.messages.size()) << s.what;
  }

  const std::vector<std::string> lines = lines_of(file);
  ASSERT_EQ(lines.size(), steps.size());
  const std::vector<Rebuilt> rebuilt = rebuild(file);
  ASSERT_EQ(rebuilt.size(), steps.size());
  for (std::size_t i = 0; i < steps.size(); ++i) {
    const json::Value v = json::parse(lines[i]);
    EXPECT_EQ(v.find("step")->as_unsigned(), i + 1);
    EXPECT_EQ(v.find("reset")->as_bool(), steps[i].reset) << steps[i].what;
    EXPECT_EQ(v.find("messages_start")->as_unsigned(), steps[i].start) << steps[i].what;
    EXPECT_EQ(rebuilt[i].system, steps[i].system) << steps[i].what;
    EXPECT_EQ(rebuilt[i].messages, steps[i].messages) << steps[i].what;
    // Continuing lines have null for tools, so there is nothing to compare on them. Both sides
    // become nlohmann values, which leaves member order out of the comparison.
    if (steps[i].reset) {
      EXPECT_EQ(nlohmann::json::parse(engine::write_tool_definitions(steps[i].tools)),
                json::to_generic(*v.find("tools")))
          << steps[i].what;
    }
    EXPECT_EQ(engine::read_response(*v.find("response")),
              engine::Response::from_text(steps[i].what));
  }
}

TEST(TraceExchangeDelta, ALostLineMakesTheNextOneAReset) {
  TempDir dir;
  const fsys::path file = dir.path() / "t" / "trace.jsonl";
  Tracer t = Tracer(dir.path(), "mock").with_file(file);
  t.log_exchanges = true;
  const Message u = text_message(Role::user, "u");
  const Message a = text_message(Role::assistant, "a");
  auto exchange = [&](std::vector<Message> messages) {
    trace_exchange_delta(t, 1, EngineRequest{.system = "S", .messages = std::move(messages), .tools = {}},
                         engine::Response::from_text("r"));
  };
  exchange({u});
  fsys::remove_all(dir.path() / "t");
  {
    LogCapture logs;
    exchange({u, a});
    EXPECT_EQ(logs.lines().size(), 1U);
  }
  EXPECT_EQ(t.traced_messages(), 2U) << "counted even though the line was lost";
  // Made by hand, because the tracer does not bring back a folder that has gone.
  fsys::create_directory(dir.path() / "t");
  // Extends the last request by one message, but the line that would have held a was lost, so the
  // history has to be sent again from the start.
  exchange({u, a, u});
  // The reset line before this one holds three messages, so this one starts at 3 and adds only the
  // last.
  exchange({u, a, u, a});

  const std::vector<std::string> lines = lines_of(file);
  // The line of the first exchange went with the folder and that of the second was not written,
  // which leaves the last two.
  ASSERT_EQ(lines.size(), 2U);
  EXPECT_THAT(lines[0], HasSubstr(R"("reset":true,"system":"S")"));
  EXPECT_THAT(lines[0], HasSubstr(R"("messages_start":0)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("reset":false)"));
  EXPECT_THAT(lines[1], HasSubstr(R"("messages_start":3)"));
  const std::vector<Rebuilt> rebuilt = rebuild(file);
  ASSERT_EQ(rebuilt.size(), 2U);
  EXPECT_EQ(rebuilt[1].messages, (std::vector<Message>{u, a, u, a}));
}

TEST(TraceExchangeDelta, NeedsExchangeLoggingAndAFile) {
  TempDir dir;
  const EngineRequest request{
      .system = "S", .messages = {text_message(Role::user, "u")}, .tools = {}};
  // Has a file but leaves log_exchanges at its default, false; the second tracer below is the
  // reverse.
  Tracer off = Tracer(dir.path(), "mock").with_file(dir.path() / "off.jsonl");
  auto observed = std::make_shared<int>(0);
  off.observer = std::make_shared<const TraceObserver>([observed](const TraceEvent&) { ++*observed; });
  trace_exchange_delta(off, 1, request, engine::Response::from_text("r"));
  EXPECT_EQ(off.traced_messages(), 0U);
  EXPECT_FALSE(fsys::exists(dir.path() / "off.jsonl"));

  Tracer no_file(dir.path(), "mock");
  no_file.log_exchanges = true;
  // The same observer serves both tracers, so one counter at the end speaks for the two calls.
  no_file.observer = off.observer;
  trace_exchange_delta(no_file, 1, request, engine::Response::from_text("r"));
  EXPECT_EQ(no_file.traced_messages(), 0U);
  EXPECT_EQ(*observed, 0) << "exchange lines are never observed";
}

}  // namespace
}  // namespace vireton::mission
