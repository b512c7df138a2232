// The episodes file: its lines, the cut of long texts, reading back with
// every malformed line skipped, and failures that never reach the caller.

#include <sys/stat.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/fake_clock.h"
#include "support/log_capture.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/mission/episode.h"
#include "vireton/mission/episode_recall.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;
using vireton::testing::FakeClock;
using vireton::testing::LogCapture;
using vireton::testing::TempDir;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using H = Episode::Hypothesis;
using A = Episode::Attempt;
using R = Episode::Redirect;

// Takes episodes through their whole circuit: long texts are cut, the episode becomes one JSON
// line with a time, the line is appended to the file and the episode to the log in memory, and the
// file is read back. Several tests compare the log with a fresh read, since the two must agree
// after an append. Problems with writing or parsing do not reach the caller, so LogCapture is how
// the tests see them. Where a test expects silence, it checks that no line was logged.
std::string file_text(const fsys::path& path) { return fs::read_whole_file(path, 1 << 26); }

// Checks the exact text and then the way back. Member order is part of the expected text, so
// reordering the written members fails here even though the reader accepts them in another order.
TEST(EpisodeLine, EachKindWritesItsMembersInOrder) {
  // 1704067200 seconds after the epoch is the start of 2024 in UTC, and the extra 1500
  // microseconds must appear as .001500. The append test below shows that a whole second is
  // written without a fraction.
  const auto at = std::chrono::system_clock::time_point{} + std::chrono::seconds{1704067200} +
                  std::chrono::microseconds{1500};
  // An absent parent is written as null and not left out. The signature is itself JSON text, so
  // its quotes come out escaped inside the string.
  const struct {
    Episode episode;
    std::string line;
  } cases[] = {
      {H{"fix lexer", R"([["run",{"cmd":"cargo test"}]])", "exit 101", 4},
       R"({"at":"2024-01-01T00:00:00.001500+00:00","kind":"hypothesis","task":"fix lexer","signature":"[[\"run\",{\"cmd\":\"cargo test\"}]]","detail":"exit 101","step":4})"},
      {A{"attempt-2", "attempt-1", "stuck", {"a.rs", "b.rs"}, "never reached verification", "t"},
       R"({"at":"2024-01-01T00:00:00.001500+00:00","kind":"attempt","id":"attempt-2","parent":"attempt-1","halt":"stuck","changed":["a.rs","b.rs"],"summary":"never reached verification","task":"t"})"},
      {A{"attempt-1", std::nullopt, "done", {}, "S", "t"},
       R"({"at":"2024-01-01T00:00:00.001500+00:00","kind":"attempt","id":"attempt-1","parent":null,"halt":"done","changed":[],"summary":"S","task":"t"})"},
      {R{"attempt-3", {"a", "b"}, "stuck", "t"},
       R"({"at":"2024-01-01T00:00:00.001500+00:00","kind":"redirect","from_attempt":"attempt-3","forbidden":["a","b"],"reason":"stuck","task":"t"})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(episode_line(c.episode, at), c.line);
    // The time stands in the line but not in the Episode, so the value read back equals the one
    // that was written.
    EXPECT_EQ(read_episode_line(c.line), c.episode) << c.line;
  }
}

// Starts from a workspace with nothing in it: loading gives the path and an empty list without a
// warning, and the first append makes the folder and the file.
TEST(AppendEpisode, FirstAppendCreatesThePrivateFolderAndFile) {
  TempDir dir;
  LogCapture logs;
  EpisodeLog log = load_episode_log(dir.path());
  EXPECT_EQ(log.episodes_path, dir.path() / ".vireton" / "episodes.jsonl");
  EXPECT_TRUE(log.episodes.empty());

  FakeClock clock;
  append_episode(log, A{"attempt-1", std::nullopt, "done", {"x"}, "S", "t"}, clock);
  append_episode(log, R{"attempt-1", {"c"}, "stuck", "t"}, clock);
  EXPECT_EQ(file_text(log.episodes_path),
            R"({"at":"2024-01-01T00:00:00+00:00","kind":"attempt","id":"attempt-1","parent":null,"halt":"done","changed":["x"],"summary":"S","task":"t"})"
            "\n"
            R"({"at":"2024-01-01T00:00:00+00:00","kind":"redirect","from_attempt":"attempt-1","forbidden":["c"],"reason":"stuck","task":"t"})"
            "\n");
  // The list kept in memory must equal what a later run would load from the file.
  EXPECT_EQ(log.episodes, read_episodes(log.episodes_path));
  EXPECT_TRUE(logs.lines().empty());

  // The stat calls use ASSERT because a failed one leaves the struct zeroed and the mode checks
  // would mean nothing. The mask 0777 drops the file type bits, leaving access for the owner
  // alone: 0700 on the folder, 0600 on the file.
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() / ".vireton").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700U);
  ASSERT_EQ(::stat(log.episodes_path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600U);
}

// The limit is 400 bytes and applies to a hypothesis's detail and an attempt's summary.
// Signatures, tasks and the members of a redirect are kept whole at 5000 bytes.
TEST(AppendEpisode, CutsOnlyTheDetailAndTheSummary) {
  // This one character takes three bytes in UTF-8, which matters for the size check at the end.
  const std::string ell = "\u2026";
  const std::string x400(400, 'x');
  const std::string long_text(5000, 'L');
  // 399 bytes, then a two-byte character across the limit.
  const std::string across = std::string(399, 'y') + "\u00e9";
  // A text of 400 bytes stays as it is, and one of 401 keeps its first 400 and gains the ellipsis.
  // In the third row a cut at byte 400 would split the two-byte character, so the text is cut back
  // to 399 bytes.
  struct Case {
    const char* what;
    Episode in;
    Episode want;
  } cases[] = {
      {"detail of 400 bytes", H{"t", "s", x400, 1}, H{"t", "s", x400, 1}},
      {"detail of 401 bytes", H{"t", "s", x400 + "z", 1}, H{"t", "s", x400 + ell, 1}},
      {"character across the limit", H{"t", "s", across, 1},
       H{"t", "s", std::string(399, 'y') + ell, 1}},
      {"summary of 401 bytes", A{"a", std::nullopt, "done", {}, x400 + "z", "t"},
       A{"a", std::nullopt, "done", {}, x400 + ell, "t"}},
      {"signature and task never", H{long_text, long_text, "d", 1},
       H{long_text, long_text, "d", 1}},
      {"redirect never", R{long_text, {long_text, long_text}, long_text, long_text},
       R{long_text, {long_text, long_text}, long_text, long_text}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    EpisodeLog log = load_episode_log(dir.path());
    append_episode(log, c.in);
    // The log must hold the cut form and not the text passed in; otherwise it would differ from
    // the file that the next line reads back.
    EXPECT_THAT(log.episodes, ElementsAre(c.want)) << c.what;
    EXPECT_EQ(read_episodes(log.episodes_path), log.episodes) << c.what;
  }
  // The ellipsis is added on top of the limit and not counted in it: 400 + 3 = 403 bytes.
  EXPECT_EQ(std::get<H>(cut_episode(H{"t", "s", x400 + "z", 1}).value).detail.size(), 403U);
}

TEST(AppendEpisode, AFailedWriteIsWarnedAndForgotten) {
  TempDir dir;
  // A regular file under the folder's name makes it impossible to create the folder, so the append
  // has to fail.
  dir.write(".vireton", "a file where the folder should be");
  EpisodeLog log = load_episode_log(dir.path());
  LogCapture logs;
  append_episode(log, H{"fix parser", "s", "d", 1});
  // An episode that could not be written is not kept in memory either, so the later recall for the
  // same task finds nothing.
  EXPECT_TRUE(log.episodes.empty());
  EXPECT_THAT(logs.lines(),
              ElementsAre(HasSubstr("could not write episode to " + log.episodes_path.string() +
                                    ": ")));
  EXPECT_EQ(episode_recall_for_task(true, log, "fix parser"), std::nullopt);
}

// The link leads to a file outside the workspace. The append must fail with a warning instead of
// writing through the link, and the target must keep its exact text.
TEST(AppendEpisode, ALinkPlantedAtTheFileIsNotFollowed) {
  TempDir dir;
  const fsys::path victim = dir.write("home/.profile", "export A=1\n");
  fsys::create_directories(dir.path() / "ws" / ".vireton");
  fsys::create_symlink(victim, dir.path() / "ws" / ".vireton" / "episodes.jsonl");
  // Loaded before the capture starts, so whatever loading may log about the linked text does not
  // count towards the single warning expected below.
  EpisodeLog log = load_episode_log(dir.path() / "ws");
  LogCapture logs;
  append_episode(log, H{"t", "s", "d", 1});
  EXPECT_EQ(file_text(victim), "export A=1\n");
  EXPECT_TRUE(log.episodes.empty());
  EXPECT_THAT(logs.lines(), ElementsAre(HasSubstr("could not write episode to")));
}

// A row with neither episode nor warning is a line that is dropped silently.
struct ReadCase {
  const char* line;
  std::optional<Episode> episode;  // none: skipped
  const char* warning;             // "" for none
};

TEST(ReadEpisodes, EachLineIsReadOrSkippedAlone) {
  // A kind may be a name or an index from 0 to 2. Unknown members and those of another kind are
  // ignored whatever their type, but a repeated known member rejects the line. A missing parent
  // reads like null. The largest step is 2^64 - 1 = 18446744073709551615. Empty lines, lines of
  // white space (U+3000 included) and lines with invalid UTF-8 are skipped without a warning.
  const ReadCase cases[] = {
      {R"({"at":"x","kind":"attempt","id":"a1","halt":"done","changed":[],"summary":"s","task":"t"})",
       A{"a1", std::nullopt, "done", {}, "s", "t"}, ""},
      {R"({"kind":"attempt","id":"a1","parent":null,"halt":"done","changed":[],"summary":"s","task":"t","at":"x"})",
       A{"a1", std::nullopt, "done", {}, "s", "t"}, ""},
      {R"({"at":"x","kind":1,"id":"a1","parent":"a0","halt":"done","changed":["p"],"summary":"s","task":"t"})",
       A{"a1", "a0", "done", {"p"}, "s", "t"}, ""},
      {R"({"at":"x","kind":"redirect","from_attempt":"a","forbidden":[],"reason":"stuck","task":"t","step":"other kind's","zz":[{"deep":1}]})",
       R{"a", {}, "stuck", "t"}, ""},
      {R"(  {"at":"x","kind":0,"task":"t","signature":"s","detail":"d","step":18446744073709551615}  )",
       H{"t", "s", "d", 18446744073709551615ULL}, ""},
      {R"({"at":"x","kind":"thought","task":"t"})", std::nullopt, "unknown variant `thought`"},
      {R"({"at":"x","kind":3,"task":"t"})", std::nullopt, "variant index 0 <= i < 3"},
      {R"({"kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t"})",
       std::nullopt, "missing field `at`"},
      {R"({"at":"x","at":"y","kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t"})",
       std::nullopt, "duplicate field `at`"},
      {R"({"at":7,"kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t"})",
       std::nullopt, "invalid type: integer `7`, expected a string"},
      {R"({"at":"x","task":"t"})", std::nullopt, "missing field `kind`"},
      {R"({"at":"x","kind":"redirect","kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t"})",
       std::nullopt, "duplicate field `kind`"},
      {R"({"at":"x","kind":"hypothesis","task":"t","signature":"s","detail":"d"})", std::nullopt,
       "missing field `step`"},
      {R"({"at":"x","kind":"hypothesis","task":"t","task":"u","signature":"s","detail":"d","step":1})",
       std::nullopt, "duplicate field `task`"},
      {R"({"at":"x","kind":"hypothesis","task":"t","signature":"s","detail":"d","step":-1})",
       std::nullopt, "invalid value"},
      {R"({"at":"x","kind":"redirect","from_attempt":"a","forbidden":[1],"reason":"r","task":"t"})",
       std::nullopt, "expected a string"},
      {R"({"at":"x","kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t"} x)",
       std::nullopt, "trailing characters"},
      {R"(["x","redirect","a",[],"r","t"])", std::nullopt, "expected struct EpisodeEnvelope"},
      {R"({"at":"x","kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t","z":[[[[[[[[[[[[[[[[[[1]]]]]]]]]]]]]]]]]})",
       std::nullopt, "recursion limit exceeded"},
      {"", std::nullopt, ""},
      {" \t\u3000 ", std::nullopt, ""},
      {"{\"at\":\"x\",\"kind\":\"attempt\xff\"}", std::nullopt, ""},
  };
  // A valid line that follows the tested one in each file. Reading it proves that a bad line costs
  // only itself.
  const std::string after =
      R"({"at":"x","kind":"redirect","from_attempt":"after","forbidden":[],"reason":"r","task":"t"})";
  for (const ReadCase& c : cases) {
    TempDir dir;
    const fsys::path file = dir.write("episodes.jsonl", std::string(c.line) + "\n" + after);
    LogCapture logs;
    const std::vector<Episode> got = read_episodes(file);
    std::vector<Episode> want;
    if (c.episode) want.push_back(*c.episode);
    want.push_back(R{"after", {}, "r", "t"});
    EXPECT_EQ(got, want) << c.line;
    if (*c.warning == '\0') {
      EXPECT_TRUE(logs.lines().empty()) << c.line;
    } else {
      // ElementsAre with one matcher also demands that exactly one warning is logged per bad line.
      EXPECT_THAT(logs.lines(),
                  ElementsAre(AllOf(HasSubstr("skipping malformed episode line: "),
                                    HasSubstr(c.warning))))
          << c.line;
    }
  }
}

TEST(ReadEpisodes, CarriageReturnsAndAMissingLastLineFeedReadAlike) {
  const std::string a = R"({"at":"x","kind":"redirect","from_attempt":"a","forbidden":[],"reason":"r","task":"t"})";
  const std::string b = R"({"at":"x","kind":"redirect","from_attempt":"b","forbidden":[],"reason":"r","task":"t"})";
  TempDir dir;
  const std::vector<Episode> want = {R{"a", {}, "r", "t"}, R{"b", {}, "r", "t"}};
  EXPECT_EQ(read_episodes(dir.write("lf", a + "\n" + b + "\n")), want);
  EXPECT_EQ(read_episodes(dir.write("crlf", a + "\r\n" + b + "\r\n")), want);
  // Here a carriage return alone and a line of spaces lie between the two episodes, and the last
  // line has no line feed; neither may change the result.
  EXPECT_EQ(read_episodes(dir.write("no-end", a + "\r\n\r\n   \n" + b)), want);
}

// A new workspace has no file yet, so this is a normal state: the result is empty and nothing is
// logged, even when the path is a folder.
TEST(ReadEpisodes, AMissingOrUnreadableFileIsAnEmptyMemory) {
  TempDir dir;
  LogCapture logs;
  EXPECT_TRUE(read_episodes(dir.path() / "none.jsonl").empty());
  EXPECT_TRUE(read_episodes(dir.path()).empty()) << "a folder";
  EXPECT_TRUE(logs.lines().empty());
}

TEST(ReadEpisodes, OfAFileOverTheCapOnlyTheNewestWholeLinesAreRead) {
  TempDir dir;
  std::string text;
  std::vector<std::size_t> ends;  // offset after each line
  // The one-digit ids keep the six lines equally long, so the length of the first can be used to
  // compute the caps below.
  for (int i = 0; i < 6; ++i) {
    text += R"({"at":"x","kind":"redirect","from_attempt":"a)" + std::to_string(i) +
            R"(","forbidden":[],"reason":"r","task":"t"})" "\n";
    ends.push_back(text.size());
  }
  const fsys::path file = dir.write("episodes.jsonl", text);
  // Returns the ids in reading order, so that a cap's effect is visible as a short list. The file
  // holds redirects only; std::get would throw on another kind.
  auto ids = [&](std::size_t cap) {
    std::vector<std::string> out;
    for (const Episode& e : read_episodes(file, cap)) {
      out.push_back(std::get<R>(e.value).from_attempt);
    }
    return out;
  };
  const std::size_t line = ends[0];
  {
    // A cap equal to the file's size is not exceeded, so the six lines are read and no warning
    // appears. The block ends this capture before the next one starts.
    LogCapture logs;
    EXPECT_EQ(ids(text.size()), (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5"}));
    EXPECT_TRUE(logs.lines().empty());
  }
  LogCapture logs;
  // Exactly the last two lines; one byte short of them; one byte more.
  EXPECT_EQ(ids(2 * line), (std::vector<std::string>{"a4", "a5"}));
  // The window now starts one byte inside a4, so that line is incomplete and is dropped.
  EXPECT_EQ(ids(2 * line - 1), (std::vector<std::string>{"a5"}));
  // The extra byte is the line feed that ends a3. That remainder is dropped, and a4 is still
  // whole.
  EXPECT_EQ(ids(2 * line + 1), (std::vector<std::string>{"a4", "a5"}));
  EXPECT_EQ(logs.lines().size(), 3U);
  EXPECT_THAT(logs.lines()[0], HasSubstr("reading only its newest lines"));
  // The cut first line is removed before parsing, so it must not be reported as malformed.
  EXPECT_THAT(logs.lines(), ::testing::Each(::testing::Not(HasSubstr("malformed"))));
}

}  // namespace
}  // namespace vireton::mission
