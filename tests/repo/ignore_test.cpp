#include <map>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/repo/ignore.h"

namespace vireton::repo {
namespace {

namespace fs = std::filesystem;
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
  EXPECT_EQ(global_git_excludes_path(lookup), fs::path("/from/xdg"));
  home.write(".gitconfig", "[core]\nexcludesFile = ~/from-home\n");  // read last, wins
  EXPECT_EQ(global_git_excludes_path(lookup), home.path() / "from-home");

  TempDir other;
  other.write("cfg", "[core]\nexcludesFile = /from/global\n");
  env["GIT_CONFIG_GLOBAL"] = (other.path() / "cfg").string();
  EXPECT_EQ(global_git_excludes_path(lookup), fs::path("/from/global"));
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

}  // namespace
}  // namespace vireton::repo
