// The slash commands' parsing: the word and argument split, the command
// table, the step ceiling's number and what model text may print.

#include <cstdint>
#include <optional>
#include <string>

#include <gtest/gtest.h>

#include "vireton/serve/slash.h"

namespace vireton::serve {
namespace {

TEST(SlashCommand, SplitsAtTheFirstWhiteSpaceAndTrimsTheArgument) {
  struct Case {
    std::string text;
    SplitCommand expected;
  };
  // The split falls at the first white space, even at the very start, so " help" gives an empty
  // word and leaves "help" as the argument. Trimming touches only the argument's ends: the tab
  // inside "fix the\tbug" stays. U+3000 and U+00A0 take several bytes in UTF-8, so a byte-wise
  // split would leave stray bytes behind.
  const Case cases[] = {
      {"", {"", ""}},
      {"help", {"help", ""}},
      {"index  add ", {"index", "add"}},
      {"plan\tfix the\tbug  ", {"plan", "fix the\tbug"}},
      {"steps\u3000+12\u00a0", {"steps", "+12"}},  // ideographic space, no-break space
      {"steps\v4", {"steps", "4"}},
      {" help", {"", "help"}},
      {"plan   ", {"plan", ""}},
  };
  for (const Case& c : cases) {
    // EXPECT_EQ lets the loop go on after a failure, so the trace is what tells which input
    // failed.
    SCOPED_TRACE(c.text);
    EXPECT_EQ(split_repl_command(c.text), c.expected);
  }
}

TEST(SlashCommand, MatchesWordsExactlyWithTheirAliases) {
  struct Case {
    const char* word;
    SlashCommand command;
  };
  // Matching is case-sensitive and takes no prefixes or longer words. The leading slash must be
  // gone before the lookup, since "/help" is unknown.
  const Case cases[] = {
      {"?", SlashCommand::help},         {"h", SlashCommand::help},
      {"help", SlashCommand::help},      {"q", SlashCommand::quit},
      {"quit", SlashCommand::quit},      {"exit", SlashCommand::quit},
      {"diff", SlashCommand::diff},      {"plan", SlashCommand::plan},
      {"apply", SlashCommand::apply},    {"index", SlashCommand::index},
      {"reset", SlashCommand::reset},    {"steps", SlashCommand::steps},
      {"verify", SlashCommand::verify},  {"discard", SlashCommand::discard},
      {"", SlashCommand::unknown},       {"Help", SlashCommand::unknown},
      {"QUIT", SlashCommand::unknown},   {"x", SlashCommand::unknown},
      {"helpme", SlashCommand::unknown}, {"/help", SlashCommand::unknown},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    EXPECT_EQ(slash_command_of(c.word), c.command);
  }
}

TEST(SlashCommand, TakesOnlyPositiveDecimalStepCeilings) {
  struct Case {
    const char* argument;
    std::optional<std::uint64_t> ceiling;
  };
  // The two values above the maximum catch different mistakes: wrapped to 64 bits,
  // 18446744073709551616 becomes 0, which the zero rule would refuse anyway, but the twenty nines
  // become 7766279631452241919, which would pass as a ceiling.
  const Case cases[] = {
      {"12", 12},
      {"+12", 12},
      {" 7 ", 7},
      {"007", 7},
      {"18446744073709551615", UINT64_MAX},
      {"18446744073709551616", std::nullopt},
      {"99999999999999999999", std::nullopt},
      {"0", std::nullopt},
      {"+0", std::nullopt},
      {"-3", std::nullopt},
      {"1.5", std::nullopt},
      {"+", std::nullopt},
      {"-", std::nullopt},
      {"", std::nullopt},
      {"++3", std::nullopt},
      {"3x", std::nullopt},
      {"\xd9\xa3", std::nullopt},  // an Arabic-Indic digit three
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.argument);
    EXPECT_EQ(parse_step_ceiling(c.argument), c.ceiling);
  }
}

TEST(SlashCommand, TerminalTextKeepsLinesAndTabsAndEscapesEveryOtherControl) {
  struct Case {
    std::string text;
    std::string shown;
  };
  // A carriage return is escaped because it would let later text overwrite the line. U+009B is
  // valid UTF-8 (C2 9B) and prints as a code point, while the lone FF prints as a raw byte.
  const Case cases[] = {
      {"plain\n\tindented\n", "plain\n\tindented\n"},
      {"\x1b[8mhidden", "\\u{1b}[8mhidden"},
      {"over\rwrite", "over\\rwrite"},
      {"del\x7f c1\xc2\x9b", "del\\u{7f} c1\\u{9b}"},
      {"bad \xff byte", "bad \\xff byte"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(terminal_text(c.text), c.shown) << c.text;
}

}  // namespace
}  // namespace vireton::serve
