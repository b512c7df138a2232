/*
 * Checks with GoogleTest how a command line typed as one string becomes either a plan to start a
 * program or a refusal. The first tests take the helpers alone: splitting into words, reducing a
 * program path to its base name, and finding cargo's subcommand. The RunPolicy tests then send
 * whole command strings through split_command and check_run_command together and compare the exact
 * words to start, or the exact refusal text. Commands and expectations sit in tables that loops
 * walk, so a new case is usually one new row. The tests share only constants, and may run in any
 * order.
 */
#include "vireton/tools/run_policy.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace vireton::tools {
namespace {

using Words = std::vector<std::string>;

// A vector copy of the allowlist, passed as the second argument of every check_run_command call
// here. The refusal text in kNotListed spells the same programs out by hand, so a changed list has
// to be changed there too.
const std::vector<std::string> kAllowed(kRunPrograms.begin(), kRunPrograms.end());

// What every git run starts with, before the model's own arguments.
Words git_words(Words tail) {
  // The options stand between the program and the tail because git reads its own -c only before
  // the subcommand. They keep git from finding hooks, from starting a file-monitor program named
  // in a repository's configuration, and from using a bare repository it merely came across. The
  // comparison with the plan is word for word, so order counts: git_words({"status"}) gives nine
  // words, with "status" last.
  Words words = {"git",
                 "--no-pager",
                 "-c",
                 "core.hooksPath=/dev/null",
                 "-c",
                 "core.fsmonitor=false",
                 "-c",
                 "safe.bareRepository=explicit"};
  // The tail is appended as it stands. Flags that the policy inserts after a subcommand, such as
  // --no-textconv, are not added here and must be written out in each expected row.
  words.insert(words.end(), tail.begin(), tail.end());
  return words;
}

// A double quote only switches quoting on or off and does not end a word, so --format="%h %s"x
// stays one word. Whether a word exists depends on its content: "" leaves nothing behind, while "
// " yields a word of one space.
TEST(SplitCommand, WordsQuotesAndWhiteSpace) {
  struct Case {
    std::string command;
    Words words;
  };
  const Case cases[] = {
      {"cargo test --lib", {"cargo", "test", "--lib"}},
      // No shell: operators are ordinary words.
      {"cargo build && cargo test", {"cargo", "build", "&&", "cargo", "test"}},
      {"git log | head", {"git", "log", "|", "head"}},
      {"  \t cargo\n\r\vcheck  ", {"cargo", "check"}},
      {"", {}},
      {"   ", {}},
      // Quotes are dropped; an empty pair is no word; quoted space stays.
      {"\"\"", {}},
      {"a \"\" b", {"a", "b"}},
      {"pytest -k \"slow and not net\"", {"pytest", "-k", "slow and not net"}},
      {"\" \"", {" "}},
      {"--format=\"%h %s\"x", {"--format=%h %sx"}},
      // An open quote runs to the end.
      {"python -c \"print(1)  ", {"python", "-c", "print(1)  "}},
      // No escapes: backslash and single quote are plain characters.
      {"echo 'a b' c\\ d", {"echo", "'a", "b'", "c\\", "d"}},
      {"C:\\tools\\git.exe status", {"C:\\tools\\git.exe", "status"}},
      // Unicode white space separates; a zero-width space is not white space.
      {"a\u00A0b\u3000c\u2028d\xC2\x85" "e", {"a", "b", "c", "d", "e"}},
      {"a\u200Bb", {"a\u200Bb"}},
      {"caf\u00E9 \u00FCber", {"caf\u00E9", "\u00FCber"}},
  };
  for (const Case& c : cases) {
    // EXPECT lets the remaining rows run after a failure, and the streamed command tells which row
    // failed.
    EXPECT_EQ(split_command(c.command), c.words) << c.command;
  }
}

// 0xFF can't occur in UTF-8, and 0xC3 opens a two-byte character that the end of the input cuts
// off. Both bytes must come through unchanged, and the plain space between the words must still
// separate them.
TEST(SplitCommand, InvalidBytesStayInTheirWord) {
  // The parentheses around Words{...} are needed: the preprocessor does not treat braces as
  // grouping, so the comma inside would split the macro's arguments.
  EXPECT_EQ(split_command("a\xFF b\xC3"), (Words{"a\xFF", "b\xC3"}));
}

// Everything up to the last slash or backslash goes, whichever comes later, as in a/b\pytest; then
// a final ".exe" goes. The result may be empty, as for "dir/" and ".exe", so callers can't count
// on a non-empty name.
TEST(ProgramBaseName, StripsFoldersAndLowerCaseExe) {
  const std::pair<std::string, std::string> cases[] = {
      {"cargo", "cargo"},           {"cargo.exe", "cargo"},
      {"/usr/bin/git", "git"},      {"C:\\tools\\git.exe", "git"},
      {"./bin/python3", "python3"}, {"cargo.EXE", "cargo.EXE"},
      {"CARGO", "CARGO"},           {".exe", ""},
      {"x.exe", "x"},               {"dir/", ""},
      {"a/b\\pytest", "pytest"},
  };
  for (const auto& [word, base] : cases) EXPECT_EQ(program_base_name(word), base) << word;
}

// The arguments are the words after the program name. Options that take a value must swallow it,
// or the value would pass for the subcommand: in "--color never check" the answer is check, not
// never.
TEST(CargoSubcommand, SkipsToolchainsOptionsAndTheirValues) {
  // In a bundle of short options the position of the value letter decides. "-vC" ends in C, so the
  // next word, dir, is its value and is skipped; "-vCdir" already carries the value, so publish
  // follows at once. A lone "--" is stepped over, and nullopt means that no subcommand was found.
  const std::pair<Words, std::optional<std::string>> cases[] = {
      {{"test", "--lib"}, "test"},
      {{}, std::nullopt},
      {{"--version"}, std::nullopt},
      {{"-vv"}, std::nullopt},
      {{"+stable", "publish"}, "publish"},
      {{"+nightly", "-Z", "unstable-options", "build"}, "build"},
      {{"--config", "k=v", "install"}, "install"},
      {{"--config=k=v", "install"}, "install"},
      {{"--color", "never", "check"}, "check"},
      {{"--explain", "E0308"}, std::nullopt},
      {{"-C", "dir", "publish"}, "publish"},
      {{"-Cdir", "publish"}, "publish"},
      {{"-vC", "dir", "publish"}, "publish"},
      {{"-vCdir", "publish"}, "publish"},
      {{"-Zunstable-options", "login"}, "login"},
      {{"--offline", "install"}, "install"},
      {{"--", "yank"}, "yank"},
      // A value option at the very end has no value to skip.
      {{"--config"}, std::nullopt},
  };
  for (const auto& [args, sub] : cases) {
    // A vector has no stream operator of its own, so PrintToString renders the arguments for the
    // failure message.
    EXPECT_EQ(cargo_subcommand(args), sub) << ::testing::PrintToString(args);
  }
}

// ---------------------------------------------------------------------------
// Commands that run, and what starts.

TEST(RunPolicy, AllowedCommandsAndWhatStarts) {
  // The words are the complete list expected to start, program first. Each row needs at least one,
  // since the loop below calls front() on them.
  struct Case {
    std::string command;
    Words words;
  };
  // Programs other than git get their words back unchanged. For cargo only the first subcommand is
  // judged, so the install after "cargo test --" is a plain argument. Among the git rows, diff,
  // log and show gain two flags, blame gains one, and the others gain none. The flags must precede
  // "--", after which git would read them as paths. Some rows guard against matching too much:
  // --output-indicator-new, --count and --text resemble refused options but are options in their
  // own right.
  const Case cases[] = {
      {"cargo test --lib", {"cargo", "test", "--lib"}},
      {"cargo", {"cargo"}},
      {"cargo --version", {"cargo", "--version"}},
      {"cargo.exe build", {"cargo.exe", "build"}},
      {"/opt/rust/bin/cargo build", {"/opt/rust/bin/cargo", "build"}},
      {"cargo +stable build", {"cargo", "+stable", "build"}},
      {"cargo --config build.jobs=2 check", {"cargo", "--config", "build.jobs=2", "check"}},
      {"cargo --config ./extra.toml check", {"cargo", "--config", "./extra.toml", "check"}},
      {"cargo --color never clippy", {"cargo", "--color", "never", "clippy"}},
      {"cargo test -- --nocapture install", {"cargo", "test", "--", "--nocapture", "install"}},
      {"rustc --version", {"rustc", "--version"}},
      {"rustfmt --check src/main.rs", {"rustfmt", "--check", "src/main.rs"}},
      {"python -c \"print(1)\"", {"python", "-c", "print(1)"}},
      {"python3 -m pytest", {"python3", "-m", "pytest"}},
      {"pytest -x tests", {"pytest", "-x", "tests"}},
      // git starts with its safety options; file-showing subcommands get
      // theirs right after the subcommand, before any "--".
      {"git status", git_words({"status"})},
      {"git status --short", git_words({"status", "--short"})},
      {"git diff HEAD -- src",
       git_words({"diff", "--no-ext-diff", "--no-textconv", "HEAD", "--", "src"})},
      {"git log -p -3", git_words({"log", "--no-ext-diff", "--no-textconv", "-p", "-3"})},
      {"git log --text", git_words({"log", "--no-ext-diff", "--no-textconv", "--text"})},
      {"git show HEAD:src/lib.rs",
       git_words({"show", "--no-ext-diff", "--no-textconv", "HEAD:src/lib.rs"})},
      {"git diff --output-indicator-new=+",
       git_words({"diff", "--no-ext-diff", "--no-textconv", "--output-indicator-new=+"})},
      {"git blame src/lib.rs", git_words({"blame", "--no-textconv", "src/lib.rs"})},
      // After the subcommand -c and -C are its own read-only options.
      {"git log -c", git_words({"log", "--no-ext-diff", "--no-textconv", "-c"})},
      {"git show -c HEAD", git_words({"show", "--no-ext-diff", "--no-textconv", "-c", "HEAD"})},
      {"git diff -C", git_words({"diff", "--no-ext-diff", "--no-textconv", "-C"})},
      {"git blame -C src/lib.rs", git_words({"blame", "--no-textconv", "-C", "src/lib.rs"})},
      {"git log -- -c", git_words({"log", "--no-ext-diff", "--no-textconv", "--", "-c"})},
      {"git log --count", git_words({"log", "--no-ext-diff", "--no-textconv", "--count"})},
      {"git ls-files -m", git_words({"ls-files", "-m"})},
      {"git rev-parse HEAD", git_words({"rev-parse", "HEAD"})},
      {"git --no-pager --literal-pathspecs log",
       git_words({"--no-pager", "--literal-pathspecs", "log", "--no-ext-diff", "--no-textconv"})},
      {"/usr/bin/git status", [] {
         // git_words always starts with "git", so the first word is swapped for the path as typed.
         // The inserted options are the same for either spelling.
         Words w = git_words({"status"});
         w.front() = "/usr/bin/git";
         return w;
       }()},
      // The listing forms of git branch.
      {"git branch", git_words({"branch"})},
      {"git branch -a -v", git_words({"branch", "-a", "-v"})},
      {"git branch -avv", git_words({"branch", "-avv"})},
      {"git branch -r", git_words({"branch", "-r"})},
      {"git branch --show-current", git_words({"branch", "--show-current"})},
      {"git branch --list feat*", git_words({"branch", "--list", "feat*"})},
      {"git branch -l feat* fix*", git_words({"branch", "-l", "feat*", "fix*"})},
      {"git branch -al feat*", git_words({"branch", "-al", "feat*"})},
      {"git branch --contains HEAD", git_words({"branch", "--contains", "HEAD"})},
      {"git branch --merged main", git_words({"branch", "--merged", "main"})},
      {"git branch --points-at HEAD", git_words({"branch", "--points-at", "HEAD"})},
      {"git branch --sort=-committerdate --format %(refname:short)",
       git_words({"branch", "--sort=-committerdate", "--format", "%(refname:short)"})},
      {"git branch --color=never --no-column --abbrev=12",
       git_words({"branch", "--color=never", "--no-column", "--abbrev=12"})},
      {"git branch --list -- -odd-name", git_words({"branch", "--list", "--", "-odd-name"})},
  };
  for (const Case& c : cases) {
    // Splitting is part of what is tested here: the policy sees words, never the raw string.
    const RunCheck check = check_run_command(split_command(c.command), kAllowed);
    EXPECT_EQ(check.refusal, std::nullopt) << c.command;
    EXPECT_EQ(check.plan.words, c.words) << c.command;
    // The words keep the program as typed while the plan's program is its base name: /usr/bin/git
    // gives "git", and cargo.exe gives "cargo". The expected value comes from program_base_name
    // itself, whose own results are checked against literals in its test above.
    EXPECT_EQ(check.plan.program, program_base_name(c.words.front())) << c.command;
  }
}

// ---------------------------------------------------------------------------
// Refusals, each with its own text.

struct Refusal {
  // The command as typed, before splitting.
  std::string command;
  // The whole message expected, not a fragment of it.
  std::string text;
};

// A command that is let through fails here too, because an empty refusal never equals a text. The
// plan that comes with a refusal is not looked at, so these tests promise nothing about its
// contents.
void expect_refusals(const std::vector<Refusal>& cases) {
  for (const Refusal& c : cases) {
    const RunCheck check = check_run_command(split_command(c.command), kAllowed);
    EXPECT_EQ(check.refusal, c.text) << c.command;
  }
}

// Follows the program's base name in backticks. The order of the names is part of the text
// compared.
const std::string kNotListed = "is not on the allowlist (cargo, rustc, rustfmt, git, python, "
                               "python3, pytest)";
// Follows "git" and the refused subcommand. Adding a read-only subcommand to the policy's message
// means adding it here as well.
const std::string kGitReadOnly =
    "is not allowed; read-only subcommands only (status, diff, log, show, ls-files, blame, "
    "rev-parse, branch)";

// The program is judged before its arguments, so bash is refused by name and its quoted "cargo
// publish" is never the reason given. Messages use the base name, hence `sh` for /bin/sh. Note the
// difference between the two tools: a bare "cargo --version" runs, while "git --version" is
// refused for want of a subcommand.
TEST(RunPolicy, RefusesWhatThePolicyNeverRuns) {
  expect_refusals({
      {"", "empty command"},
      {" \t ", "empty command"},
      {"\"\" \"\"", "empty command"},
      {"ls -la", "`ls` " + kNotListed},
      {"bash -c \"cargo publish\"", "`bash` " + kNotListed},
      {"/bin/sh -c x", "`sh` " + kNotListed},
      // Letter case counts, and only the lower-case ".exe" is removed.
      {"CARGO build", "`CARGO` " + kNotListed},
      {"cargo.EXE build", "`cargo.EXE` " + kNotListed},
      {"Git status", "`Git` " + kNotListed},
      {"pip install x", "`pip` " + kNotListed},
      {"cargo publish", "cargo publish is not allowed"},
      {"cargo yank --version 1.0.0", "cargo yank is not allowed"},
      {"cargo login", "cargo login is not allowed"},
      {"cargo owner --add x", "cargo owner is not allowed"},
      {"cargo install ripgrep", "cargo install is not allowed"},
      {"cargo --offline install ripgrep", "cargo install is not allowed"},
      {"cargo.exe publish", "cargo publish is not allowed"},
      {"git", "git needs a subcommand"},
      {"git --version", "git needs a subcommand"},
      {"git commit -m x", "git commit " + kGitReadOnly},
      {"git push", "git push " + kGitReadOnly},
      {"git checkout .", "git checkout " + kGitReadOnly},
      {"git config core.pager x", "git config " + kGitReadOnly},
  });
}

// The message names the subcommand found, which shows that the right word was judged. In "+stable
// --locked -q --config a=1 -C x owner" the toolchain, two flags and two options with their values
// are passed over, leaving owner.
TEST(RunPolicy, RefusesCargoEvasions) {
  // The alias rows give the same key in several spellings: bare, quoted, with spaces around the
  // equals sign, and with a backslash escape. The message repeats the value exactly as it was
  // split. Ordinary settings such as build.jobs=2 pass in the table of allowed commands.
  expect_refusals({
      // The toolchain word and value-taking global options are skipped.
      {"cargo +stable publish", "cargo publish is not allowed"},
      {"cargo +nightly-2024-01-01 install x", "cargo install is not allowed"},
      {"cargo --config k=v install", "cargo install is not allowed"},
      {"cargo --config=k=v install", "cargo install is not allowed"},
      {"cargo -C dir publish", "cargo publish is not allowed"},
      {"cargo -Cdir publish", "cargo publish is not allowed"},
      {"cargo -vC dir install", "cargo install is not allowed"},
      {"cargo --color never yank", "cargo yank is not allowed"},
      {"cargo -Z unstable-options login", "cargo login is not allowed"},
      {"cargo +stable --locked -q --config a=1 -C x owner", "cargo owner is not allowed"},
      // An alias defined on the command line could rename a refused one.
      {"cargo --config alias.p=publish p",
       "cargo --config `alias.p=publish` is not allowed: an alias could stand for a refused "
       "subcommand"},
      {"cargo --config='alias'.p='publish' p",
       "cargo --config `'alias'.p='publish'` is not allowed: an alias could stand for a "
       "refused subcommand"},
      {"cargo --config \"alias = { p = 'publish' }\" p",
       "cargo --config `alias = { p = 'publish' }` is not allowed: an alias could stand for a "
       "refused subcommand"},
      {"cargo --config '\\u0061lias'.p='publish' p",
       "cargo --config `'\\u0061lias'.p='publish'` is not allowed: an alias could stand for a "
       "refused subcommand"},
  });
}

TEST(RunPolicy, RefusesGitOptionsThatLeaveReadOnly) {
  // Only the end of a sentence, since both -c and --config-env are put in front of it.
  const std::string config = " is not allowed: it changes git's configuration";
  // Applies only before the subcommand. In "git -C status commit" the word status is the folder
  // and commit is what git would run, so the option itself has to be refused.
  const std::string dir = "git -C is not allowed: git runs in the workspace root";
  const std::string git_dir =
      "git --git-dir is not allowed: git reads only the workspace's own repository";
  const std::string work_tree =
      "git --work-tree is not allowed: git reads only the workspace's own working tree";
  // Also expected for a bare "git --exec-path", so this check comes ahead of the one for a missing
  // subcommand.
  const std::string exec_path =
      "git --exec-path is not allowed: it changes where git finds the programs it runs";
  // Names the full option even when the command abbreviates it: --out=x and --outp=x both give
  // this text, because git accepts unambiguous shortenings.
  const std::string output =
      "git --output is not allowed: it writes a file (the output is returned here anyway)";
  const std::string no_index =
      "git --no-index is not allowed: it compares files outside the repository";
  // The policy's own --no-ext-diff stands right after the subcommand, and git lets the later of
  // two opposite flags win, so a typed --ext-diff would undo it. The same goes for --textconv.
  const std::string ext_diff = "git --ext-diff is not allowed: external diff programs stay off";
  const std::string textconv = "git --textconv is not allowed: textconv filters stay off";
  const std::string contents =
      "git --contents is not allowed: it reads a file from outside the repository";
  expect_refusals({
      // git's own -c and -C stand before the subcommand; after it they are
      // the subcommand's options (below, allowed).
      {"git -c core.fsmonitor=./x status", "git -c" + config},
      {"git -P -c core.pager=x log", "git -c" + config},
      {"git --config-env=core.pager=PATH log", "git --config-env" + config},
      {"git --config-env core.pager=PATH log", "git --config-env" + config},
      {"git log --config-env=core.pager=PATH", "git --config-env" + config},
      {"git -C /elsewhere status", dir},
      {"git -C status commit", dir},
      // The rest anywhere: before the subcommand, after it, even after "--".
      {"git blame --contents /etc/passwd src/lib.rs", contents},
      {"git blame --contents=/etc/passwd src/lib.rs", contents},
      {"git blame --cont /etc/passwd src/lib.rs", contents},
      {"git --git-dir=/tmp/other/.git log", git_dir},
      {"git --git-dir /tmp/other/.git log", git_dir},
      {"git rev-parse --git-dir", git_dir},
      {"git --work-tree=/ status", work_tree},
      {"git status --work-tree /", work_tree},
      {"git --exec-path=/tmp/bin status", exec_path},
      {"git --exec-path", exec_path},
      {"git diff --output=/tmp/x", output},
      {"git log -p --output /tmp/x", output},
      {"git show --outp=x", output},
      {"git diff --out=x", output},
      {"git diff --no-index /etc/passwd x", no_index},
      {"git diff --ext-diff", ext_diff},
      {"git log -p --ext", ext_diff},
      {"git show --textconv HEAD:x", textconv},
      {"git blame --textc x", textconv},
      // Only plain flags may come before the subcommand: an option with a
      // value would make a later word the subcommand git really runs.
      {"git --namespace status commit",
       "git --namespace is not allowed before the subcommand; only --no-pager, -P, "
       "--no-replace-objects, --literal-pathspecs, --glob-pathspecs, --noglob-pathspecs, "
       "--icase-pathspecs, --no-optional-locks may stand there"},
      {"git --bare log",
       "git --bare is not allowed before the subcommand; only --no-pager, -P, "
       "--no-replace-objects, --literal-pathspecs, --glob-pathspecs, --noglob-pathspecs, "
       "--icase-pathspecs, --no-optional-locks may stand there"},
      {"git -p log",
       "git -p is not allowed before the subcommand; only --no-pager, -P, "
       "--no-replace-objects, --literal-pathspecs, --glob-pathspecs, --noglob-pathspecs, "
       "--icase-pathspecs, --no-optional-locks may stand there"},
  });
}

// Without a listing request, a plain word is a branch to create. An explicit --list or -l, also
// inside a bundle such as -al, turns plain words into patterns; -a, -v or --sort do not.
TEST(RunPolicy, GitBranchOnlyLists) {
  // Builds the expected text around the first word that is refused, quoted whole: "-vd" for a
  // bundle in which only d is at fault, and the long form together with its "=value".
  const auto refused = [](const std::string& word) {
    return "git branch " + word +
           " is not allowed; only the listing forms of git branch run (e.g. `git branch -a "
           "-v`, `git branch --list <pattern>`)";
  };
  // Values of listing options are not mistaken for branch names: in "--format %(refname) topic"
  // the format is consumed and topic is the word refused. A "--" does not make topic a pattern
  // either.
  expect_refusals({
      {"git branch topic", refused("topic")},
      {"git branch topic HEAD~1", refused("topic")},
      {"git branch -d topic", refused("-d")},
      {"git branch -D topic", refused("-D")},
      {"git branch --delete topic", refused("--delete")},
      // git takes unambiguous abbreviations; only exact spellings pass here.
      {"git branch --del topic", refused("--del")},
      {"git branch --li", refused("--li")},
      {"git branch -m old new", refused("-m")},
      {"git branch -M new", refused("-M")},
      {"git branch --copy a b", refused("--copy")},
      {"git branch -f main HEAD", refused("-f")},
      {"git branch -vd topic", refused("-vd")},
      {"git branch -t topic origin/topic", refused("-t")},
      {"git branch --track topic", refused("--track")},
      {"git branch -u origin/main", refused("-u")},
      {"git branch --set-upstream-to=origin/main", refused("--set-upstream-to=origin/main")},
      {"git branch --unset-upstream", refused("--unset-upstream")},
      {"git branch --edit-description", refused("--edit-description")},
      {"git branch --no-list x", refused("--no-list")},
      // Without an explicit listing request a plain word creates a branch,
      // even next to listing options.
      {"git branch -v topic", refused("topic")},
      {"git branch -a topic", refused("topic")},
      {"git branch --sort=refname topic", refused("topic")},
      {"git branch --format %(refname) topic", refused("topic")},
      {"git branch --show-current topic", refused("topic")},
      {"git branch -- topic", refused("topic")},
  });
}

}  // namespace
}  // namespace vireton::tools
