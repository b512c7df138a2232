// The walker against real oracles on generated trees: `git check-ignore`
// decides what version control would keep, and `rg --files` lists the
// regular files ripgrep would search. Both run with a private HOME so the
// developer's own configuration cannot leak in.

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "oracle.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/repo/walker.h"

namespace vireton::repo {
namespace {

namespace stdfs = std::filesystem;
using ::testing::ElementsAre;
using vireton::testing::env_of;
using vireton::testing::file_rels;
using vireton::testing::make_fifo;
using vireton::testing::make_symlink;
using vireton::testing::rels;
using vireton::testing::run_program;
using vireton::testing::TempDir;
using vireton::testing::walk_all;
using vireton::testing::Walked;

// Holds the private home and the folder the trees are built in. A test writes a tree, walks it
// with walk(), and compares the entries with git_expected() or rg_files(), which run the real
// tools on that tree or on a twin of it.
class WalkerOracle : public ::testing::Test {
 protected:
  TempDir home_;
  TempDir work_;

  // Walks as the oracles do: the private home's global excludes count.
  std::vector<Walked> walk(const stdfs::path& root, WalkOptions options = {},
                           std::vector<WalkError>* errors = nullptr) const {
    // Replaces any environment the caller set. These two variables must match those in
    // child_env(), or the walker and the tools would read different global excludes.
    options.env = env_of({{"HOME", home_.path().string()},
                          {"XDG_CONFIG_HOME", (home_.path() / ".config").string()}});
    return walk_all(root, std::move(options), errors);
  }

  // GIT_CONFIG_NOSYSTEM keeps the machine-wide git configuration out, which a private HOME alone
  // would not do.
  std::vector<std::string> child_env() const {
    return {"HOME=" + home_.path().string(),
            "XDG_CONFIG_HOME=" + (home_.path() / ".config").string(),
            "GIT_CONFIG_NOSYSTEM=1", "PATH=/usr/bin:/bin", "LC_ALL=C"};
  }

  // Creates the folders above p and replaces the content of an earlier file, which pattern_tree()
  // needs for "rules". Returning closes the stream, so the content is on disk before a tool runs.
  stdfs::path write(const stdfs::path& p, std::string_view content = "") {
    stdfs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << content;
    return p;
  }

  // A failed ASSERT leaves only this function, so the calling test goes on without a repository
  // and fails again in its comparisons.
  void git_init(const stdfs::path& dir) {
    stdfs::create_directories(dir);
    auto r = run_program({"git", "init", "-q", "."}, dir, child_env());
    ASSERT_EQ(r.exit_code, 0) << r.err;
  }

  // Every entry below `root` in the walker's order (depth first, names in
  // byte order), hidden ones left out unless asked for.
  static void enumerate(const stdfs::path& dir, bool hidden,
                        std::vector<std::pair<stdfs::path, bool>>& out) {
    std::vector<stdfs::directory_entry> entries;
    for (const auto& e : stdfs::directory_iterator(dir)) entries.push_back(e);
    std::sort(entries.begin(), entries.end(),
              [](const auto& a, const auto& b) {
                return a.path().filename().native() < b.path().filename().native();
              });
    for (const auto& e : entries) {
      // A hidden folder is left out with all that lies below it, since the recursion never enters
      // it. This also keeps .git out of the list.
      if (!hidden && e.path().filename().native()[0] == '.') continue;
      // is_directory() follows links, so the second test is what makes a linked folder a leaf:
      // linkdir is listed, but the files of src do not appear again below it.
      bool is_dir = e.is_directory() && !e.is_symlink();
      // A folder goes in before its contents; git_expected() depends on that order to pass a drop
      // down.
      out.emplace_back(e.path(), is_dir);
      if (is_dir) enumerate(e.path(), hidden, out);
    }
  }

  // What git keeps below `walk_root`: each path asked of its own innermost
  // repository, and nothing below a folder that was left out.
  std::vector<std::string> git_expected(const stdfs::path& walk_root) {
    std::vector<std::pair<stdfs::path, bool>> all;
    enumerate(walk_root, false, all);
    auto repo_of = [](stdfs::path p) -> stdfs::path {
      // Starts at the parent, so the folder of a nested repository is asked of the one around it,
      // while its files are asked of their own. The climb may go above walk_root, which is how an
      // outer repository gets its say over a workspace inside it.
      for (p = p.parent_path(); !p.empty() && p != p.root_path(); p = p.parent_path()) {
        if (stdfs::exists(stdfs::symlink_status(p / ".git"))) return p;
      }
      return {};
    };
    std::map<stdfs::path, std::vector<std::string>> asks;
    for (const auto& [p, is_dir] : all) {
      stdfs::path repo = repo_of(p);
      // Paths are grouped so that git runs once for each repository. A path in no repository is
      // never asked about and so counts as kept.
      if (!repo.empty()) asks[repo].push_back(p.lexically_relative(repo).string());
    }
    std::set<stdfs::path> ignored;
    for (const auto& [repo, paths] : asks) {
      std::string input;
      for (const auto& p : paths) input += p + '\0';
      // NUL ends each name in both directions, so spaces and tabs in names need no quoting. With
      // --no-index the patterns alone decide, whether or not a file is tracked.
      auto r = run_program({"git", "check-ignore", "--no-index", "--stdin", "-z"}, repo,
                           child_env(), input);
      // git exits with 1 when none of the paths is ignored, which is a valid answer and not a
      // failure.
      EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
      size_t start = 0;
      while (start < r.out.size()) {
        size_t end = r.out.find('\0', start);
        ignored.insert(repo / r.out.substr(start, end - start));
        start = end + 1;
      }
    }
    std::vector<std::string> kept;
    std::set<stdfs::path> dropped;
    for (const auto& [p, is_dir] : all) {
      // The parent check matters for an ignored nested repository: vendored/lib.rs is asked of
      // vendored itself, which has no rule against it, and is dropped only because the outer
      // repository dropped the folder.
      bool drop = ignored.count(p) != 0 || dropped.count(p.parent_path()) != 0;
      if (drop) {
        dropped.insert(p);
        continue;
      }
      kept.push_back(p.lexically_relative(walk_root).string());
    }
    return kept;
  }

  // `rg --files` in path order, run inside `walk_root`.
  std::vector<std::string> rg_files(const stdfs::path& walk_root,
                                    std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {"rg", "--no-config", "--files", "--sort", "path"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = run_program(argv, walk_root, child_env());
    // ripgrep exits with 1 when it finds no file to list; a real error gives 2.
    EXPECT_TRUE(r.exit_code == 0 || r.exit_code == 1) << r.err;
    std::vector<std::string> out;
    size_t start = 0;
    while (start < r.out.size()) {
      // Splitting at newlines is enough because no name in these trees contains one.
      size_t end = r.out.find('\n', start);
      out.push_back(r.out.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }

  // A tree exercising the pattern syntax, shared by the git and .jj cases.
  void pattern_tree(const stdfs::path& r) {
    // Each pattern has a file that meets it and often a near miss. "build/" takes folders only, so
    // the file other/build stays. "!build/rescued.txt" has no effect, because its folder is
    // already out. A backslash keeps the trailing space of "trail ", while the bare spaces after
    // "spaces" are cut off. "nomatch[" is an unclosed class and matches nothing.
    write(r / ".gitignore",
          "# a comment line\n"
          "*.log\n"
          "!keep.log\n"
          "/anchored.txt\n"
          "build/\n"
          "!build/rescued.txt\n"
          "docs/*.tmp\n"
          "**/gen/**\n"
          "a/**/z.txt\n"
          "foo**/bar\n"
          "[abc]x.dat\n"
          "[!a-c]y.dat\n"
          "[[:digit:]]*.num\n"
          "\\#hash\n"
          "\\!bang\n"
          "trail\\ \n"
          "spaces   \n"
          "crlf\r\n"
          "tab\t\n"
          "nomatch[\n"
          "cache\n"
          "**/deep/**/*.bin\n"
          "q?.txt\n"
          "sym-*\n");
    // The contents do not matter, only the names do. For instance q1.txt meets "q?.txt" and
    // q12.txt does not, as "?" stands for exactly one character.
    for (const char* f :
         {"x.log", "keep.log", "sub/keep.log", "sub/y.log", "sub/z.log", "anchored.txt",
          "sub/anchored.txt", "build/out.bin", "build/rescued.txt", "sub/build/x",
          "other/build", "docs/a.tmp", "docs/deep/b.tmp", "gen/x", "p/gen/q/r", "gen.txt",
          "a/z.txt", "a/b/c/z.txt", "ab/z.txt", "foo/bar", "foox/y/bar", "foox/bar.c",
          "ax.dat", "dx.dat", "ay.dat", "dy.dat", "1.num", "x1.num", "#hash", "!bang",
          "trail ", "trail", "spaces", "crlf", "tab\t", "tab", "nomatch[", "cache/c.txt",
          "src/cache", "e/deep/f/g.bin", "deep/h.bin", "deep/h.txt", "q1.txt", "q12.txt",
          "src/main.rs", "sub/deeper/local.txt", "sub/local.txt", "x.excluded",
          "x.global", "sub2/ruled.txt", "sub2/free.txt", "rules"}) {
      write(r / f, "x\n");
    }
    // The deeper file wins over the root's "*.log" for sub/y.log, while sub/z.log stays ignored.
    // The leading slash ties local.txt to sub, so sub/deeper/local.txt is kept.
    write(r / "sub/.gitignore", "!y.log\n/local.txt\n");
    // Replaces the "x" the loop wrote, so that the link below leads to a real pattern. If a walker
    // followed it, sub2/ruled.txt would disappear.
    write(r / "rules", "ruled.txt\n");
    make_symlink("../rules", r / "sub2/.gitignore");  // git does not follow it
    write(r / ".env", "SECRET=1\n");
    write(r / ".hidden/inside.txt", "x\n");
    write(r / "src/.config.toml", "x\n");
    make_symlink("src/main.rs", r / "link.rs");
    make_symlink("src", r / "linkdir");
    make_symlink("missing", r / "broken");
    make_symlink("src/main.rs", r / "sym-link");  // ignored like a file
    make_fifo(r / "pipe");
    // Has nothing in it, yet must still be listed as an entry of its own.
    stdfs::create_directories(r / "empty");
  }

  // Writes the file git reads for global excludes when core.excludesFile is not set. Tests that
  // use it must have a file ending in ".global" for it to act on.
  void global_excludes() {
    write(home_.path() / ".config/git/ignore", "*.global\n");
  }
};

TEST_F(WalkerOracle, PatternsAgreeWithGitAndRipgrep) {
  stdfs::path r = work_.path() / "repo";
  git_init(r);
  pattern_tree(r);
  write(r / ".git/info/exclude", "*.excluded\n");
  global_excludes();

  std::vector<WalkError> errors;
  auto walked = walk(r, {}, &errors);
  auto expected = git_expected(r);
  EXPECT_EQ(rels(walked), expected);
  // ripgrep parts from git on a few points; git is the reference there:
  // POSIX classes, "**" right after a literal prefix, trailing tabs (git
  // keeps them), and symbolic-link ignore files (ripgrep follows them).
  auto without_known_differences = [](std::vector<std::string> v) {
    // Applied to both lists before they are compared, so these five names are judged by the git
    // comparison above alone.
    std::erase_if(v, [](const std::string& p) {
      return p == "1.num" || p == "foox/y/bar" || p == "tab" || p == "tab\t" ||
             p == "sub2/ruled.txt";
    });
    return v;
  };
  EXPECT_EQ(without_known_differences(file_rels(walked)),
            without_known_differences(rg_files(r)));

  // Spot checks of what the oracles decided, so a shared mistake shows.
  auto has = [&](const std::string& p) {
    return std::find(expected.begin(), expected.end(), p) != expected.end();
  };
  EXPECT_TRUE(has("keep.log") && has("sub/keep.log") && has("sub/y.log"));
  EXPECT_FALSE(has("x.log") || has("sub/z.log") || has("build") || has("build/rescued.txt"));
  EXPECT_TRUE(has("sub/anchored.txt") && has("other/build") && has("sub/deeper/local.txt"));
  EXPECT_FALSE(has("anchored.txt") || has("sub/local.txt") || has("x.excluded") ||
               has("x.global"));
  EXPECT_TRUE(has("sub2/ruled.txt") && has("trail") && has("tab") && has("nomatch["));
  EXPECT_FALSE(has("trail ") || has("spaces") || has("crlf") || has("#hash") || has("!bang") ||
               has("tab\t") || has("1.num") || has("foox/y/bar"));

  // Types: links are links (and not entered), the FIFO is neither file nor folder.
  std::map<std::string, EntryType> types;
  // Looking up a missing name with [] would insert a default type, so the checks that an entry is
  // absent use count() instead.
  for (const auto& w : walked) types[w.rel] = w.type;
  EXPECT_EQ(types["link.rs"], EntryType::Symlink);
  EXPECT_EQ(types["linkdir"], EntryType::Symlink);
  EXPECT_EQ(types["broken"], EntryType::Symlink);
  EXPECT_EQ(types["pipe"], EntryType::Other);
  EXPECT_EQ(types["src"], EntryType::Directory);
  EXPECT_EQ(types["src/main.rs"], EntryType::File);
  EXPECT_EQ(types.count("linkdir/main.rs"), 0u);
  EXPECT_EQ(types.count(".env"), 0u);

  // The symbolic-link ignore file is reported, not read.
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].path, r / "sub2/.gitignore");
}

// keep.tmp comes back through .ignore, and sub/keep.gen through the deeper .ignore.
// sub/inner/doc.md comes back through the nested .gitignore, as no .ignore speaks of "*.md". The
// "*.rs" rule in sub reaches down to sub/inner/c.rs but not up to b.rs. Only ripgrep is asked,
// since git does not read .ignore files.
TEST_F(WalkerOracle, DotIgnoreFilesAgreeWithRipgrep) {
  stdfs::path r = work_.path() / "repo";
  git_init(r);
  write(r / ".gitignore", "*.tmp\n*.md\n");
  write(r / ".ignore", "!keep.tmp\n*.gen\n");  // .ignore outranks .gitignore
  write(r / "sub/.ignore", "*.rs\n!keep.gen\n");
  write(r / "sub/inner/.gitignore", "!*.md\n");
  for (const char* f : {"a.tmp", "keep.tmp", "x.gen", "sub/keep.gen", "sub/y.gen", "sub/a.rs",
                        "b.rs", "sub/inner/doc.md", "doc.md", "sub/inner/c.rs"}) {
    write(r / f, "x\n");
  }
  auto walked = walk(r);
  EXPECT_EQ(file_rels(walked), rg_files(r));
  EXPECT_THAT(file_rels(walked), ElementsAre("b.rs", "keep.tmp", "sub/inner/doc.md",
                                             "sub/keep.gen"));
}

TEST_F(WalkerOracle, WithoutRepositoryOnlyDotIgnoreCounts) {
  stdfs::path r = work_.path() / "plain";
  write(r / ".gitignore", "*.log\n");
  write(r / ".ignore", "*.tmp\n");
  write(r / "a.log", "x");
  write(r / "a.tmp", "x");
  write(r / "a.rs", "x");
  global_excludes();
  write(r / "a.global", "x");
  auto walked = walk(r);
  EXPECT_THAT(file_rels(walked), ElementsAre("a.global", "a.log", "a.rs"));
  EXPECT_EQ(file_rels(walked), rg_files(r));
}

// Rules stop at the border in both directions: nested/x.log survives the outer "*.log", and the
// outer a.tmp survives the nested "*.tmp". The folder vendored is itself an entry of the outer
// repository, so "vendored/" removes it with all its files.
TEST_F(WalkerOracle, NestedRepositoryKeepsItsOwnRules) {
  stdfs::path r = work_.path() / "outer";
  git_init(r);
  write(r / ".gitignore", "*.log\nvendored/\n/top.txt\n");
  write(r / "a.log", "x");
  write(r / "a.tmp", "x");
  write(r / "top.txt", "x");
  git_init(r / "nested");
  write(r / "nested/.gitignore", "*.tmp\n");
  write(r / "nested/x.log", "x");  // git: the outer rules stop at the nested repository
  write(r / "nested/y.tmp", "x");
  write(r / "nested/top.txt", "x");
  git_init(r / "vendored");
  write(r / "vendored/lib.rs", "x");

  auto walked = walk(r);
  EXPECT_EQ(rels(walked), git_expected(r));
  EXPECT_THAT(file_rels(walked), ElementsAre("a.tmp", "nested/top.txt", "nested/x.log"));
  EXPECT_EQ(file_rels(walked), rg_files(r));
}

TEST_F(WalkerOracle, WorkspaceInsideALargerRepository) {
  stdfs::path r = work_.path() / "big";
  git_init(r);
  write(r / ".gitignore", "*.log\n/ws/anchored.txt\nws/sub/*.tmp\n");
  write(r / ".git/info/exclude", "*.excluded\n");
  write(r / "ws/.gitignore", "!keep.log\n");
  for (const char* f : {"ws/a.log", "ws/keep.log", "ws/anchored.txt", "ws/sub/anchored.txt",
                        "ws/sub/b.tmp", "ws/c.tmp", "ws/d.excluded", "ws/main.rs"}) {
    write(r / f, "x");
  }
  stdfs::path ws = r / "ws";
  auto walked = walk(ws);
  EXPECT_EQ(rels(walked), git_expected(ws));
  EXPECT_THAT(file_rels(walked), ElementsAre("c.tmp", "keep.log", "main.rs",
                                             "sub/anchored.txt"));
  EXPECT_EQ(file_rels(walked), rg_files(ws));
}

// No Jujutsu program is run. Git judges a twin tree, and since both lists hold paths relative to
// their own root, the tree marked only by .jj must give the same one.
TEST_F(WalkerOracle, JujutsuRepositoryFollowsTheSameRules) {
  stdfs::path with_git = work_.path() / "g";
  git_init(with_git);
  pattern_tree(with_git);
  stdfs::path with_jj = work_.path() / "j";
  pattern_tree(with_jj);
  stdfs::create_directories(with_jj / ".jj/repo");
  global_excludes();

  auto expected = git_expected(with_git);
  EXPECT_EQ(rels(walk(with_jj)), expected);
  // The same tree with neither marker is not a repository: .gitignore is inert.
  stdfs::create_directories(work_.path() / "n");
  stdfs::path none = work_.path() / "n" / "t";
  pattern_tree(none);
  auto plain = rels(walk(none));
  EXPECT_NE(plain, expected);
  EXPECT_NE(std::find(plain.begin(), plain.end(), "x.log"), plain.end());
}

TEST_F(WalkerOracle, GlobalExcludesFromGitconfigSetting) {
  stdfs::path r = work_.path() / "repo";
  git_init(r);
  // The setting sits behind another section and uses "~", so the walker has to find the right
  // section and expand the home folder to reach my-ignores.
  write(home_.path() / ".gitconfig", "[user]\n\tname = x\n[core]\n\texcludesFile = ~/my-ignores\n");
  write(home_.path() / "my-ignores", "*.mine\n");
  global_excludes();  // the XDG default loses to the setting
  for (const char* f : {"a.mine", "a.global", "a.rs"}) write(r / f, "x");
  auto walked = walk(r);
  EXPECT_EQ(rels(walked), git_expected(r));
  EXPECT_THAT(file_rels(walked), ElementsAre("a.global", "a.rs"));
}

TEST_F(WalkerOracle, HiddenEntriesAndOverrideGlobAgreeWithRipgrep) {
  stdfs::path r = work_.path() / "repo";
  git_init(r);
  write(r / ".gitignore", "*.log\ntarget/\ngen.rs\n");
  for (const char* f : {".env", ".hidden/a.rs", "src/main.rs", "src/gen.rs", "src/deep/x.rs",
                        "notes.txt", "a.log", "target/t.rs", "top.rs"}) {
    write(r / f, "x");
  }
  struct Case {
    std::optional<std::string> glob;
  };
  // A plain glob selects files and one starting with "!" leaves files out. "*.log" names a file
  // that .gitignore drops, and "/top.rs" is tied to the root.
  for (const Case& c : {Case{std::nullopt}, Case{"*.rs"}, Case{"!*.rs"}, Case{"src/**/*.rs"},
                        Case{"/top.rs"}, Case{"*.log"}, Case{"!.git"}}) {
    WalkOptions o;
    o.include_hidden = true;
    o.override_glob = c.glob;
    std::vector<std::string> extra = {"--hidden"};
    if (c.glob) {
      extra.push_back("-g");
      extra.push_back(*c.glob);
    }
    // Each glob goes to both sides in the same form, and the lists must agree in order as well as
    // in content.
    EXPECT_EQ(file_rels(walk(r, o)), rg_files(r, extra)) << c.glob.value_or("(none)");
  }
  // Hidden entries, the .git folder included, are walked in this mode.
  WalkOptions o;
  o.include_hidden = true;
  auto all = rels(walk(r, o));
  EXPECT_NE(std::find(all.begin(), all.end(), ".git/HEAD"), all.end());
  EXPECT_NE(std::find(all.begin(), all.end(), ".env"), all.end());
  // A glob admits an ignored file but does not open an ignored folder.
  o.override_glob = "*.rs";
  // include_hidden is still set, which is why .hidden/a.rs appears. src/gen.rs is ignored by name
  // but admitted by the glob, while target/t.rs stays out because its folder is never entered.
  EXPECT_THAT(file_rels(walk(r, o)),
              ElementsAre(".hidden/a.rs", "src/deep/x.rs", "src/gen.rs", "src/main.rs", "top.rs"));
}

}  // namespace
}  // namespace vireton::repo
