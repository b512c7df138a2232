#include <map>
#include <random>
#include <regex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/repo/ignore.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::TempDir;

TEST(OverrideGlob, RefusesGlobsThatDoNotParse) {
  struct Case {
    const char* glob;
    const char* message;
  };
  for (const Case& c : {
           Case{"[abc", "invalid glob `[abc`: unclosed character class"},
           Case{"*.rs\\", "invalid glob `*.rs\\`: trailing backslash"},
           Case{"[[:nope:]]", "invalid glob `[[:nope:]]`: unknown character class [:nope:]"},
           Case{"", "invalid glob ``: empty glob"},
           Case{"!", "invalid glob `!`: empty glob"},
       }) {
    try {
      OverrideGlob::parse(c.glob);
      ADD_FAILURE() << "accepted " << c.glob;
    } catch (const Error& e) {
      EXPECT_EQ(e.message(), c.message);
    }
  }
  EXPECT_FALSE(OverrideGlob::parse("*.rs").excludes());
  EXPECT_TRUE(OverrideGlob::parse("!*.rs").excludes());
}

TEST(Glob, ManyStarsStayFast) {
  // Without remembering failed positions this takes exponential time.
  std::string error;
  auto g = Glob::compile("a*a*a*a*a*a*a*a*a*a*a*a*b", true, &error);
  ASSERT_TRUE(g);
  EXPECT_FALSE(g->matches(std::string(200, 'a')));
  EXPECT_TRUE(g->matches(std::string(200, 'a') + "b"));
  auto deep = Glob::compile("**/x/**/x/**/x/**/y", true, &error);
  ASSERT_TRUE(deep);
  std::string path;
  for (int i = 0; i < 100; ++i) path += "x/";
  EXPECT_FALSE(deep->matches(path + "z"));
  EXPECT_TRUE(deep->matches(path + "y"));
}

TEST(Glob, HugeRepetitionsMatchWithoutRecursion) {
  // Each "**/" once cost a stack frame per match; this many overflowed it.
  std::string error;
  std::string folders;
  for (int i = 0; i < 100'000; ++i) folders += "**/";
  auto deep = Glob::compile(folders + "x", true, &error);
  ASSERT_TRUE(deep) << error;
  EXPECT_TRUE(deep->matches("x"));
  EXPECT_TRUE(deep->matches("a/b/c/x"));
  EXPECT_FALSE(deep->matches("a/b/c/y"));
  EXPECT_FALSE(deep->matches("a/bx"));

  // Stars separated by bytes cannot be folded; only the positions the text
  // can reach are ever live.
  std::string stars;
  for (int i = 0; i < 500'000; ++i) stars += "*a";
  auto many = Glob::compile(stars, false, &error);
  ASSERT_TRUE(many) << error;
  EXPECT_FALSE(many->matches(std::string(4000, 'a')));
  auto some = Glob::compile(stars.substr(0, 4000), false, &error);
  ASSERT_TRUE(some) << error;
  EXPECT_TRUE(some->matches(std::string(2000, 'a')));
  EXPECT_TRUE(some->matches("b" + std::string(2000, 'a')));
  EXPECT_FALSE(some->matches(std::string(1999, 'a')));
  EXPECT_FALSE(some->matches(std::string(1000, 'a') + "/" + std::string(1000, 'a')));
}

TEST(Glob, PatternsBeyondTheLimitAreRefusedWithTheReason) {
  const std::string huge(3 << 20, '*');
  std::string error;
  EXPECT_FALSE(Glob::compile(huge, true, &error));
  EXPECT_EQ(error, "pattern of 3145728 bytes is longer than the limit of 1048576 bytes");
  EXPECT_TRUE(Glob::compile(std::string(kMaxGlobBytes, 'a'), true, &error));

  try {
    OverrideGlob::parse(huge);
    ADD_FAILURE() << "a multi-megabyte glob was accepted";
  } catch (const Error& e) {
    EXPECT_EQ(e.message(), "invalid glob `" + std::string(200, '*') +
                               "...`: pattern of 3145728 bytes is longer than the limit of "
                               "1048576 bytes");
  }

  // In an ignore file the long line goes, is reported, and the rest holds.
  IgnoreRules rules = IgnoreRules::parse("*.o\n" + huge + "\n!keep.o\n");
  EXPECT_EQ(rules.refused(),
            std::vector<std::string>{"line 2 of 3145728 bytes is longer than the limit of 1048576 bytes"});
  EXPECT_EQ(rules.match("a.o", "a.o", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("keep.o", "keep.o", false), IgnoreMatch::Whitelist);
  EXPECT_EQ(rules.match("a.c", "a.c", false), IgnoreMatch::None);
}

// The glob's meaning written as an ECMAScript regular expression, for
// patterns made of the pieces below, where it is plain: '*' and '?' stay
// within a component, "**/" at the start or after '/' is any run of whole
// folders, a trailing "/**" everything beneath.
TEST(Glob, AgreesWithARegularExpressionOnGeneratedPatterns) {
  struct Piece {
    const char* glob;
    const char* regex;
  };
  const Piece pieces[] = {{"a", "a"},          {"b", "b"},      {"/", "/"},
                          {"?", "[^/]"},       {"*", "[^/]*"},  {"**/", "(?:.*/)?"},
                          {"[ab]", "[ab]"},    {"[!a]", "[^a/]"}};
  std::mt19937 rng(17);
  auto pick = [&](size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng); };
  for (int round = 0; round < 3000; ++round) {
    std::string glob;
    std::string regex;
    bool star_last = false;
    const size_t length = 1 + pick(10);
    for (size_t k = 0; k < length; ++k) {
      const Piece& p = pieces[pick(std::size(pieces))];
      const std::string_view g = p.glob;
      const bool is_star = g == "*";
      const bool is_dirs = g == "**/";
      // Keep each piece what the table says: no "**" made of two "*", and
      // "**/" only where it stands for whole folders.
      if ((is_star || is_dirs) && star_last) continue;
      if (is_dirs && !glob.empty() && glob.back() != '/') continue;
      glob += g;
      regex += p.regex;
      star_last = is_star || is_dirs;
    }
    const bool trailing_all = !glob.empty() && glob.back() == '/' && pick(3) == 0;
    if (trailing_all) {
      glob += "**";
      regex += ".*";
    }
    std::string error;
    auto compiled = Glob::compile(glob, true, &error);
    ASSERT_TRUE(compiled) << glob << ": " << error;
    const std::regex re(regex);
    for (int t = 0; t < 20; ++t) {
      std::string text;
      const size_t n = pick(13);
      for (size_t k = 0; k < n; ++k) text.push_back("ab/"[pick(3)]);
      ASSERT_EQ(compiled->matches(text), std::regex_match(text, re))
          << "glob " << glob << " (regex " << regex << ") on \"" << text << "\"";
    }
  }
}

TEST(GitConfig, ReadsCoreExcludesFile) {
  struct Case {
    const char* config;
    std::optional<std::string> value;
  };
  for (const Case& c : {
           Case{"[core]\n\texcludesFile = ~/ign\n", "~/ign"},
           Case{"[CORE]\nEXCLUDESFILE=/a/b\n", "/a/b"},
           Case{"[core]\n  excludesfile = \"/with space/x\" ; note\n", "/with space/x"},
           Case{"[core] excludesfile = /inline # trailing\n", "/inline"},
           Case{"[core \"sub\"]\nexcludesfile = /no\n", std::nullopt},
           Case{"[user]\nexcludesfile = /no\n", std::nullopt},
           Case{"[core]\nexcludesfile = /first\n[core]\nexcludesfile = /second\n", "/second"},
           Case{"[core]\r\nexcludesfile = /crlf\r\n", "/crlf"},
           // Lines end as everywhere: a line feed takes one carriage return
           // before it along; one ending the last line goes too, as git reads it.
           Case{"[core]\r\nexcludesfile = /two\r\r\n", "/two"},
           Case{"[core]\r\nexcludesfile = /last\r", "/last"},
           Case{"[core]\nexcludesfile\n", std::nullopt},
           Case{"", std::nullopt},
       }) {
    EXPECT_EQ(git_config_excludes_file(c.config), c.value) << c.config;
  }
}

TEST(GlobalExcludes, FollowsGitsLookup) {
  TempDir home;
  TempDir xdg;
  std::map<std::string, std::string> env;
  EnvLookup lookup = [&](std::string_view n) -> std::optional<std::string> {
    auto it = env.find(std::string(n));
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  EXPECT_EQ(global_git_excludes_path(lookup), std::nullopt);

  env["HOME"] = home.path().string();
  EXPECT_EQ(global_git_excludes_path(lookup), home.path() / ".config/git/ignore");
  env["XDG_CONFIG_HOME"] = "";  // empty counts as unset
  EXPECT_EQ(global_git_excludes_path(lookup), home.path() / ".config/git/ignore");
  env["XDG_CONFIG_HOME"] = xdg.path().string();
  EXPECT_EQ(global_git_excludes_path(lookup), xdg.path() / "git/ignore");

  xdg.write("git/config", "[core]\nexcludesFile = /from/xdg\n");
  EXPECT_EQ(global_git_excludes_path(lookup), stdfs::path("/from/xdg"));
  home.write(".gitconfig", "[core]\nexcludesFile = ~/from-home\n");  // read last, wins
  EXPECT_EQ(global_git_excludes_path(lookup), home.path() / "from-home");

  TempDir other;
  other.write("cfg", "[core]\nexcludesFile = /from/global\n");
  env["GIT_CONFIG_GLOBAL"] = (other.path() / "cfg").string();
  EXPECT_EQ(global_git_excludes_path(lookup), stdfs::path("/from/global"));
  env["GIT_CONFIG_GLOBAL"] = "/dev/null";  // no setting: the default place
  EXPECT_EQ(global_git_excludes_path(lookup), xdg.path() / "git/ignore");
}

TEST(IgnoreRules, LastMatchingLineDecides) {
  auto rules = IgnoreRules::parse("\xEF\xBB\xBF*.log\n!keep.log\nkeep.log\n!x/\n");
  EXPECT_EQ(rules.match("a.log", "a.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("keep.log", "keep.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("x", "x", true), IgnoreMatch::Whitelist);
  EXPECT_EQ(rules.match("x", "x", false), IgnoreMatch::None);
  EXPECT_TRUE(IgnoreRules::parse("# only\n\n   \n[oops\n").empty());
}

// Lines end at a line feed, which takes one carriage return before it
// along; a carriage return ending the last line goes too, as git reads it.
TEST(IgnoreRules, CarriageReturnsEndLinesAsGitReadsThem) {
  const auto rules = IgnoreRules::parse("a.log\r\nb.log\r");
  EXPECT_EQ(rules.match("a.log", "a.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(rules.match("b.log", "b.log", false), IgnoreMatch::Ignore);
  EXPECT_EQ(IgnoreRules::parse("c.log\r\r\n").match("c.log", "c.log", false), IgnoreMatch::None);
}

}  // namespace
}  // namespace vireton::repo
