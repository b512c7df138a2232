/*
 * Checks logging from directive text to written bytes. Filter::parse turns directives into a
 * filter, settings_from_env takes filter and colour from an environment, and a Logger joins such
 * settings with a sink that receives each finished line. The format tests pass a null sink, since
 * they only look at the returned text; the delivery tests collect lines in a Capture. The
 * LogGlobal tests go through the one logger that install sets, and the last test has several
 * threads write to a real file and reads it back.
 */
#include "vireton/base/log.h"

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"

namespace vireton::log {
namespace {

// Keeps the lines a logger emits. The function from sink() holds this object's address, so a
// Capture must outlive the loggers built on it. The mutex covers appending only; the tests read
// lines directly once logging is over.
struct Capture {
  std::mutex mu;
  std::vector<std::string> lines;
  Sink sink() {
    return [this](std::string_view line) {
      std::lock_guard lock(mu);
      lines.emplace_back(line);
    };
  }
};

// A failed parse is recorded as a test failure and replaced by an empty filter, so the caller goes
// on with nothing enabled instead of throwing on an empty optional.
Filter parsed(std::string_view directives) {
  auto f = Filter::parse(directives);
  EXPECT_TRUE(f.has_value()) << directives;
  return f.value_or(Filter());
}

struct Probe {
  Level level;
  const char* target;
  bool enabled;
};

TEST(LogFilter, MostSpecificMatchingDirectiveDecides) {
  struct Case {
    const char* directives;
    std::vector<Probe> probes;
  };
  // In the second case vireton::episode::inner falls under both directives and the longer target
  // decides, so even error is off. vireton::episodes merely begins with the same letters, without
  // a :: after them, so vireton=debug decides there.
  const std::vector<Case> cases = {
      {"vireton=info",
       {{Level::info, "vireton::session", true},
        {Level::warn, "vireton", true},
        {Level::debug, "vireton::session", false},
        {Level::error, "other", false},
        {Level::error, "vireton_x", false},
        {Level::error, "vireton2::a", false}}},
      {"vireton=debug,vireton::episode=off",
       {{Level::debug, "vireton::session", true},
        {Level::error, "vireton::episode", false},
        {Level::error, "vireton::episode::inner", false},
        {Level::debug, "vireton::episodes", true}}},
      // The order of directives does not matter, only their specificity.
      {"vireton::session=trace,warn",
       {{Level::error, "other", true},
        {Level::info, "other", false},
        {Level::trace, "vireton::session::x", true},
        {Level::info, "vireton", false}}},
      {"vireton",
       {{Level::trace, "vireton::episode", true}, {Level::error, "other", false}}},
      {"INFO,vireton=WaRn",
       {{Level::info, "other", true},
        {Level::debug, "other", false},
        {Level::info, "vireton::session", false},
        {Level::warn, "vireton::session", true}}},
      {" vireton=debug ,,warn,",
       {{Level::debug, "vireton::episode", true}, {Level::warn, "x", true}}},
      // Same target twice: the later one wins.
      {"vireton=debug,vireton=error",
       {{Level::warn, "vireton", false}, {Level::error, "vireton", true}}},
      {"off", {{Level::error, "vireton", false}}},
      // Levels also by number, 0 (off) to 5 (trace).
      {"vireton=4,vireton::episode=0,1",
       {{Level::debug, "vireton::session", true},
        {Level::trace, "vireton::session", false},
        {Level::error, "vireton::episode", false},
        {Level::error, "other", true},
        {Level::warn, "other", false}}},
      {"", {{Level::error, "vireton", false}, {Level::error, "", false}}},
  };
  for (const Case& c : cases) {
    const Filter f = parsed(c.directives);
    for (const Probe& p : c.probes) {
      EXPECT_EQ(f.enabled(p.level, p.target), p.enabled)
          << "filter \"" << c.directives << "\", " << level_name(p.level) << " " << p.target;
    }
  }
  EXPECT_FALSE(Filter().enabled(Level::error, "vireton"));
}

TEST(LogFilter, RejectsTheWholeTextWhenAnyDirectiveFails) {
  // One sound directive does not rescue the text: vireton=info,bogus= yields no filter at all.
  // Empty pieces between commas are no failure, as the case with ,, above shows. 6 and -1 lie just
  // outside the levels 0 to 5.
  for (const char* directives : {"vireton=loud", "=info", "vireton=", "a=b=c", "vire ton",
                           "vireton[span]=info", "vireton{x}=debug", "vireton=info,bogus=",
                           "vireton=info,loud=", "vireton=info;warn", "vireton=6", "vireton=-1"}) {
    EXPECT_FALSE(Filter::parse(directives).has_value()) << directives;
  }
}

using testing::env_of;

TEST(LogSettings, FilterFromVariableOnlyWhenItAllParses) {
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool verbose;
    bool trace_on;  // TRACE for vireton::session
    // DEBUG for vireton::session; info_on and error_on are asked of vireton::episode instead.
    bool debug_on;
    bool info_on;
    bool error_on;
  };
  // The fallback is info, or debug when verbose, and a value that fails to parse or is not text
  // lands there too. A value that parses replaces the fallback even when it enables less: with
  // verbose set, vireton=error turns debug off, and the empty value turns off error as well.
  const std::vector<Case> cases = {
      {"unset", {}, false, false, false, true, true},
      {"unset, verbose", {}, true, false, true, true, true},
      {"set", {{"VIRETON_LOG", "vireton=trace"}}, false, true, true, true, true},
      {"set wins over verbose", {{"VIRETON_LOG", "vireton=error"}}, true, false, false, false,
       true},
      {"one bad directive", {{"VIRETON_LOG", "vireton=trace,x=loud"}}, false, false, false,
       true, true},
      {"one bad directive, verbose", {{"VIRETON_LOG", "vireton=trace,x=loud"}}, true, false,
       true, true, true},
      {"empty enables nothing", {{"VIRETON_LOG", ""}}, true, false, false, false, false},
      {"not text", {{"VIRETON_LOG", "\xff"}}, false, false, false, true, true},
  };
  for (const Case& c : cases) {
    const Settings s = settings_from_env(c.verbose, env_of(c.env));
    EXPECT_EQ(s.filter.enabled(Level::trace, "vireton::session"), c.trace_on) << c.what;
    EXPECT_EQ(s.filter.enabled(Level::debug, "vireton::session"), c.debug_on) << c.what;
    EXPECT_EQ(s.filter.enabled(Level::info, "vireton::episode"), c.info_on) << c.what;
    EXPECT_EQ(s.filter.enabled(Level::error, "vireton::episode"), c.error_on) << c.what;
  }
}

TEST(LogSettings, ColourUnlessNoColorHoldsNonEmptyText) {
  EXPECT_TRUE(settings_from_env(false, env_of({})).colour);
  EXPECT_TRUE(settings_from_env(false, env_of({{"NO_COLOR", ""}})).colour);
  EXPECT_FALSE(settings_from_env(false, env_of({{"NO_COLOR", "1"}})).colour);
  // The lone byte \xc3 is an unfinished UTF-8 sequence, so it is not text and leaves colour on.
  EXPECT_TRUE(settings_from_env(false, env_of({{"NO_COLOR", "\xc3"}})).colour);
}

TEST(LogFormat, LevelRightAlignedThenMessage) {
  const Logger plain(Settings{Filter(), false}, nullptr);
  EXPECT_EQ(plain.format(Level::error, "boom"), "ERROR boom\n");
  EXPECT_EQ(plain.format(Level::warn, "could not write trace to t.jsonl: full"),
            " WARN could not write trace to t.jsonl: full\n");
  EXPECT_EQ(plain.format(Level::info, "x"), " INFO x\n");
  EXPECT_EQ(plain.format(Level::debug, ""), "DEBUG \n");
  EXPECT_EQ(plain.format(Level::trace, "t\tab"), "TRACE t\tab\n");

  const Logger colour(Settings{Filter(), true}, nullptr);
  // The padding stands outside the colour codes: WARN gets one space before \x1b[33m to fill five
  // columns. Padding the coloured text would count the codes as width and lose the alignment.
  EXPECT_EQ(colour.format(Level::warn, "w"), " \x1b[33mWARN\x1b[0m w\n");
  EXPECT_EQ(colour.format(Level::error, "e"), "\x1b[31mERROR\x1b[0m e\n");
  EXPECT_EQ(colour.format(Level::info, "i"), " \x1b[32mINFO\x1b[0m i\n");
}

TEST(LogFormat, MessageStaysOneLineAndCannotDriveTheTerminal) {
  const Logger plain(Settings{Filter(), false}, nullptr);
  EXPECT_EQ(plain.format(Level::warn, "bad\nline\r"), " WARN bad\\nline\\r\n");
  EXPECT_EQ(plain.format(Level::warn, "\x1b[2Jx\x7f"), " WARN \\u{1b}[2Jx\\u{7f}\n");
  // \xc2\x9b is U+009B, a C1 control that can stand for ESC [, so it is escaped. \xc2\xa0 is
  // U+00A0, a no-break space just past the C1 range, and passes unchanged.
  EXPECT_EQ(plain.format(Level::warn, "c1 \xc2\x9b end \xc2\xa0"),
            " WARN c1 \\u{9b} end \xc2\xa0\n");
  // A valid two-byte letter is kept, while the stray byte \xff is replaced by U+FFFD, which is
  // \xef\xbf\xbd.
  EXPECT_EQ(plain.format(Level::warn, "caf\xc3\xa9 \xff"), " WARN caf\xc3\xa9 \xef\xbf\xbd\n");
}

TEST(Logger, WritesOnlyEnabledRecords) {
  Capture cap;
  const Logger logger(Settings{parsed("vireton=info"), false}, cap.sink());
  logger.log(Level::warn, "vireton::episode", "skipping malformed episode line: eof");
  logger.log(Level::debug, "vireton::episode", "hidden");
  // An error, yet no directive covers this target, so its level does not help it.
  logger.log(Level::error, "elsewhere", "hidden");
  EXPECT_EQ(cap.lines,
            std::vector<std::string>{" WARN skipping malformed episode line: eof\n"});
}

// A log argument that counts how often it is formatted. It holds a pointer because the formatter
// receives it as const, and the count has to reach the test's own variable.
struct Counted {
  int* calls;
};

}  // namespace
}  // namespace vireton::log

// A specialization cannot be declared inside vireton::log, so that namespace is closed before it
// and reopened after. It must also come before the first log call that takes a Counted.
template <>
struct fmt::formatter<vireton::log::Counted> : fmt::formatter<std::string_view> {
  auto format(const vireton::log::Counted& c, fmt::format_context& ctx) const {
    ++*c.calls;
    return fmt::formatter<std::string_view>::format("counted", ctx);
  }
};

namespace vireton::log {
namespace {

// These tests set the process-wide logger and environment; each leaves no
// logger installed and VIRETON_LOG unset behind it.
TEST(LogGlobal, InstalledLoggerReceivesRecordsAndFormatsLazily) {
  EXPECT_FALSE(enabled(Level::error, "vireton"));
  warn("vireton::session", "dropped: nothing installed");

  Capture cap;
  install(std::make_shared<const Logger>(Settings{parsed("vireton=info"), false}, cap.sink()));
  int calls = 0;
  warn("vireton::session", "could not write trace to {}: {}", "t.jsonl", Counted{&calls});
  debug("vireton::session", "hidden {}", Counted{&calls});
  // Without arguments the text is not read as a format string, so the braces arrive as they are.
  info("vireton::episode", "plain {} braces");
  // The one call comes from warn; debug is below the info filter, so its argument is never
  // formatted.
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(enabled(Level::info, "vireton::episode"));
  EXPECT_EQ(cap.lines, (std::vector<std::string>{
                           " WARN could not write trace to t.jsonl: counted\n",
                           " INFO plain {} braces\n"}));

  // Has to happen before cap is destroyed, since the installed logger's sink points into it.
  install(nullptr);
  error("vireton::session", "dropped again");
  EXPECT_EQ(cap.lines.size(), 2u);
}

TEST(LogGlobal, InstallReadsTheGivenEnvironment) {
  // Verbose is true, but the variable parses and so decides alone.
  install(true, env_of({{"VIRETON_LOG", "vireton::episode=error"}}));
  EXPECT_TRUE(enabled(Level::error, "vireton::episode"));
  EXPECT_FALSE(enabled(Level::warn, "vireton::episode"));
  EXPECT_FALSE(enabled(Level::error, "vireton::session"));
  install(true, no_env());
  EXPECT_TRUE(enabled(Level::debug, "vireton::session"));
  install(nullptr);
}

// Many threads logging long records to one file: each record must arrive
// whole, never interleaved with another.
TEST(LogFdSink, ConcurrentRecordsStayWhole) {
  testing::TempDir dir;
  const std::string path = (dir.path() / "log").string();
  // With O_APPEND each write goes to the file's current end, so a record cannot land on top of
  // another.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
  ASSERT_GE(fd, 0);
  const Logger logger(Settings{parsed("trace"), true}, fd_sink(fd));
  constexpr int kThreads = 8;
  constexpr int kRecords = 200;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&logger, t] {
      // Each thread repeats a letter of its own, so a foreign byte inside a record shows up when
      // the file is read back.
      const std::string body(3000, static_cast<char>('a' + t));
      for (int i = 0; i < kRecords; ++i) logger.log(Level::info, "vireton", body);
    });
  }
  // The threads use logger by reference and write to fd, so they must be finished before fd is
  // closed.
  for (auto& th : threads) th.join();
  ::close(fd);

  const std::string all = dir.read("log");
  std::size_t count = 0;
  std::size_t pos = 0;
  while (pos < all.size()) {
    const std::size_t nl = all.find('\n', pos);
    // Fatal, because without a line feed the last record is cut short and pos could not move on.
    ASSERT_NE(nl, std::string::npos);
    const std::string line = all.substr(pos, nl - pos);
    const std::string prefix = " \x1b[32mINFO\x1b[0m ";
    ASSERT_EQ(line.substr(0, prefix.size()), prefix);
    const std::string body = line.substr(prefix.size());
    // An empty body fails here as well: body[0] is then the null character, and 3000 of them do
    // not equal an empty string.
    ASSERT_EQ(body, std::string(3000, body[0]));
    ++count;
    pos = nl + 1;
  }
  // 8 threads times 200 records make 1600 lines; the loop alone would not notice a record that was
  // lost whole.
  EXPECT_EQ(count, static_cast<std::size_t>(kThreads * kRecords));
}

}  // namespace
}  // namespace vireton::log
