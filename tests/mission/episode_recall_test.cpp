// Which past episodes a prompt recalls, in which order, and how they read.

#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "vireton/mission/episode_recall.h"

namespace vireton::mission {
namespace {

using H = Episode::Hypothesis;
using A = Episode::Attempt;
using R = Episode::Redirect;

// Held as a std::string so the expected texts can be built with + and the length tests can take
// its size.
const std::string kHeading(kRecallHeading);

// Anything that is not an ASCII letter or digit ends a word, so "src/lexer.rs" gives three words
// and the two UTF-8 bytes of the accented letter split "naïve" into "na" and "ve". Runs of one
// character are dropped, which is why the 7 of "#7" is missing. Bytes that are not valid UTF-8
// separate words like any punctuation.
TEST(WordSet, WordsAreLowerCasedAsciiRunsOfTwoOrMore) {
  const struct {
    std::string text;
    std::set<std::string> words;
  } cases[] = {
      {"Fix the parser in src/lexer.rs (issue #7)",
       {"fix", "the", "parser", "in", "src", "lexer", "rs", "issue"}},
      {"parse_args", {"parse", "args"}},
      {"na\u00efve", {"na", "ve"}},
      {"a I x", {}},
      {"Parser parser PARSER", {"parser"}},
      {"v2 x86-64 \xff\xfe ab", {"v2", "x86", "64", "ab"}},
      {"", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(word_set(c.text), c.words) << c.text;
}

EpisodeLog log_of(std::vector<Episode> episodes) {
  return EpisodeLog{.episodes_path = "episodes.jsonl", .episodes = std::move(episodes)};
}

// Attempts e0, e1, ... with the given tasks, in log order.
EpisodeLog attempts_with_tasks(const std::vector<std::string>& tasks) {
  std::vector<Episode> episodes;
  for (std::size_t i = 0; i < tasks.size(); ++i) {
    // The number in the id is the place in the log, so a higher number means a later episode. The
    // fields are positional: id, parent attempt, outcome, a list left empty here, summary, task.
    episodes.push_back(A{"e" + std::to_string(i), std::nullopt, "stuck", {}, "s", tasks[i]});
  }
  return log_of(std::move(episodes));
}

// Reduces episodes to short strings that compare easily. Attempts give their bare id, while the
// prefixes "h:" and "r:" keep a redirect from attempt-3 apart from attempt-3 itself.
std::vector<std::string> ids(const std::vector<Episode>& episodes) {
  std::vector<std::string> out;
  for (const Episode& e : episodes) {
    if (const auto* a = std::get_if<A>(&e.value)) out.push_back(a->id);
    if (const auto* h = std::get_if<H>(&e.value)) out.push_back("h:" + h->signature);
    if (const auto* r = std::get_if<R>(&e.value)) out.push_back("r:" + r->from_attempt);
  }
  return out;
}

// The score is the number of distinct query words that also occur in the task. For "fix the parser
// bug", "parser bug fix" scores 3, "the parser" 2, "fix docs" 1 and "unrelated work" 0, giving e1,
// e3, e0, e2. A score of 0 only ranks an episode last; it is still returned while the limit has
// room.
TEST(FindRelatedEpisodes, RanksBySharedWordsThenLaterFirst) {
  const struct {
    const char* what;
    std::string query;
    std::vector<std::string> tasks;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"more shared words first", "fix the parser bug",
       {"fix docs", "parser bug fix", "unrelated work", "the parser"}, 8,
       {"e1", "e3", "e0", "e2"}},
      {"equal scores: the later episode first", "fix", {"fix a", "fix b", "fix c"}, 8,
       {"e2", "e1", "e0"}},
      {"a word repeated in the task counts once", "parser lexer",
       {"parser lexer", "parser parser parser"}, 8, {"e0", "e1"}},
      {"not normalised by the task's length", "fix parser",
       {"parser", "fix the parser in the lexer of the compiler front end"}, 8, {"e1", "e0"}},
      {"case and separators do not matter", "Parse_Args now",
       {"args", "parse-ARGS", "nothing"}, 8, {"e1", "e0", "e2"}},
      {"a query without words scores all 0: latest first", "a I x - !",
       {"fix", "parser", "lexer"}, 8, {"e2", "e1", "e0"}},
      {"an episode without task words scores 0", "fix it", {"fix", "", "?"}, 8,
       {"e0", "e2", "e1"}},
      {"nine related: the lowest, oldest among equals, is left out", "fix parser",
       {"fix", "fix parser", "fix", "fix", "fix", "fix", "fix", "fix", "fix"}, 8,
       {"e1", "e8", "e7", "e6", "e5", "e4", "e3", "e2"}},
      {"limit", "fix", {"fix", "fix", "fix"}, 2, {"e2", "e1"}},
      {"limit 0", "fix", {"fix"}, 0, {}},
      {"empty log", "fix", {}, 8, {}},
  };
  for (const auto& c : cases) {
    // The limit applies after ranking. In the case of nine, e1 scores 2 and the rest score 1, so
    // e1 comes first, e8 down to e2 fill the other seven places, and e0 is dropped.
    EXPECT_EQ(ids(find_related_episodes(attempts_with_tasks(c.tasks), c.query, c.limit)), c.want)
        << c.what;
  }
}

// Identity depends on the kind of episode: an attempt's id, a hypothesis's signature together with
// its detail, a redirect's source attempt. Kinds do not clash, so a redirect and its attempt both
// stay. Redirects with different forbidden lists still count as one when they share the source.
TEST(FindRelatedEpisodes, EachIdentityIsTakenOnceInItsBestPlace) {
  const struct {
    const char* what;
    std::vector<Episode> log;
    std::size_t limit;
    std::vector<std::string> want;
  } cases[] = {
      {"attempts of one name from two runs: the one ordered first",
       {A{"attempt-1", std::nullopt, "done", {}, "old", "fix parser"},
        A{"attempt-1", std::nullopt, "stuck", {}, "new", "other"}},
       8, {"attempt-1"}},
      {"hypotheses with equal signature and detail",
       {H{"fix", "s", "d", 1}, H{"fix", "s", "d", 9}, H{"fix", "s", "other", 2}},
       8, {"h:s", "h:s"}},
      {"a redirect from an attempt and the attempt itself",
       {A{"attempt-3", std::nullopt, "stuck", {}, "s", "fix"}, R{"attempt-3", {}, "stuck", "fix"}},
       8, {"r:attempt-3", "attempt-3"}},
      {"two redirects from one attempt",
       {R{"attempt-3", {"a"}, "stuck", "fix"}, R{"attempt-3", {"b"}, "stuck", "fix"}},
       8, {"r:attempt-3"}},
      {"skipped duplicates leave room for the next",
       {A{"a", std::nullopt, "done", {}, "s", "fix"}, A{"a", std::nullopt, "done", {}, "s", "fix"},
        A{"b", std::nullopt, "done", {}, "s", "x"}},
       2, {"a", "b"}},
  };
  for (const auto& c : cases) {
    // Duplicates are dropped before the limit is counted. With limit 2, the later "a" is taken,
    // the earlier one is skipped, and "b" gets the second place although it scores 0.
    EXPECT_EQ(ids(find_related_episodes(log_of(c.log), "fix parser", c.limit)), c.want) << c.what;
  }
  // The kept copy is the one ordered first: here the better-scored old one.
  const auto kept = find_related_episodes(
      log_of({A{"attempt-1", std::nullopt, "done", {}, "old", "fix parser"},
              A{"attempt-1", std::nullopt, "stuck", {}, "new", "other"}}),
      "fix parser", 8);
  // Stops the test here on a wrong size, since the next line indexes the first element.
  ASSERT_EQ(kept.size(), 1U);
  EXPECT_EQ(std::get<A>(kept[0].value).summary, "old");
}

// Episodes keep their given order within each of the two groups. An empty detail drops the colon
// too, while an empty forbidden list still leaves "forbidden: " with its trailing space. Control
// characters are written as escapes, so a detail containing "\nAttempts:" cannot start a line that
// reads as part of the structure.
TEST(RenderFailedAttempts, HypothesesAndRedirectsFirstThenTheAttempts) {
  const struct {
    const char* what;
    std::vector<Episode> episodes;
    std::string text;
  } cases[] = {
      {"nothing", {}, ""},
      {"the examples",
       {A{"attempt-2", "attempt-1", "stuck", {}, "never reached verification", "t"},
        H{"t", "S", "repeated call changed nothing", 3}, A{"attempt-1", std::nullopt, "done", {}, "S", "t"},
        H{"t", "S2", "", 1}, R{"attempt-3", {"A", "B"}, "stuck", "t"}},
       kHeading +
           "\n- S: repeated call changed nothing"
           "\n- S2"
           "\n- redirect from attempt-3 (stuck); forbidden: A; B"
           "\nAttempts:"
           "\n- attempt-2, parent attempt-1: stuck; never reached verification"
           "\n- attempt-1: done; S"},
      {"only hypotheses and redirects: no Attempts line",
       {R{"attempt-1", {}, "stuck", "t"}, H{"t", "S", "d", 1}},
       kHeading + "\n- redirect from attempt-1 (stuck); forbidden: \n- S: d"},
      {"only attempts", {A{"attempt-1", std::nullopt, "cancelled", {}, "S", "t"}},
       kHeading + "\nAttempts:\n- attempt-1: cancelled; S"},
      {"texts stay on their own line",
       {H{"t", "[[\"run\",{}]]", "error:\nAttempts:\r\n- attempt-9: done;\x1b[2J", 1},
        R{"a\nb", {"x\ny"}, "stuck", "t"}},
       kHeading +
           "\n- [[\"run\",{}]]: error:\\nAttempts:\\r\\n- attempt-9: done;\\u001b[2J"
           "\n- redirect from a\\nb (stuck); forbidden: x\\ny"},
  };
  for (const auto& c : cases) EXPECT_EQ(render_failed_attempts(c.episodes), c.text) << c.what;
}

TEST(RenderFailedAttempts, TextsOver1500BytesAreCutAndMarked) {
  // The heading, "\n- " and a signature of the rest.
  const std::size_t fixed = kHeading.size() + 3;
  // With an empty detail the rendered text is just the fixed part plus the signature, so the
  // signature's length alone sets the total size.
  auto render = [&](const std::string& signature) {
    return render_failed_attempts({H{"t", signature, "", 1}});
  };
  // Brings the whole text to exactly 1500 bytes, the longest that stays uncut.
  const std::string exact(1500 - fixed, 's');
  const struct {
    const char* what;
    std::string signature;
    std::string text;
  } cases[] = {
      {"exactly 1500 bytes", exact, kHeading + "\n- " + exact},
      {"1501 bytes", exact + "t", kHeading + "\n- " + exact + "\n[truncated]"},
      {"far longer", exact + std::string(10000, 'u'), kHeading + "\n- " + exact + "\n[truncated]"},
      {"a character across the cut is left out whole",
       exact.substr(1) + "\u00e9", kHeading + "\n- " + exact.substr(1) + "\n[truncated]"},
  };
  // In the last case the signature's ASCII part ends at byte 1499 and the two-byte character would
  // take bytes 1500 and 1501. Keeping only its first byte would leave invalid UTF-8, so the kept
  // text is 1499 bytes long.
  for (const auto& c : cases) {
    const std::string text = render(c.signature);
    EXPECT_EQ(text, c.text) << c.what;
  }
  // The marker is added on top of the limit: 1500 bytes kept plus 12 for the line feed and
  // "[truncated]".
  EXPECT_EQ(render(exact + "t").size(), 1512U);
}

TEST(EpisodeRecallForTask, NothingWhenMemoryIsOffOrNothingIsRecalled) {
  const EpisodeLog one = log_of({H{"fix parser", "S", "d", 1}});
  EXPECT_EQ(episode_recall_for_task(false, one, "fix parser"), std::nullopt);
  EXPECT_EQ(episode_recall_for_task(true, log_of({}), "fix parser"), std::nullopt);
  // "write docs" shares no word with "fix parser", so this episode is recalled with a score of 0.
  EXPECT_EQ(episode_recall_for_task(true, one, "write docs"), kHeading + "\n- S: d")
      << "one episode is recalled whatever the task";

  std::vector<Episode> many;
  // All twelve score the same, so the order is purely latest first, and the eight kept are S11
  // down to S4.
  for (int i = 0; i < 12; ++i) many.push_back(H{"fix", "S" + std::to_string(i), "", 1});
  const std::optional<std::string> text = episode_recall_for_task(true, log_of(many), "fix");
  ASSERT_TRUE(text.has_value());
  EXPECT_EQ(*text, kHeading + "\n- S11\n- S10\n- S9\n- S8\n- S7\n- S6\n- S5\n- S4");
}

}  // namespace
}  // namespace vireton::mission
