/*
 * Runs the text search tool and the code search tool on small folders written to disk, and
 * compares what they return, mostly as whole strings, so a change in wording, order or limits
 * shows up here. The text search tests follow a result from the walk over the files, through
 * matching, to the trimmed, escaped and capped line. The code search tests build a chunk index
 * from a folder and hand it to the tool, so the files must be written before the index is built.
 * Some calls go through a registry instead, to check how it words a failure.
 */
#include "vireton/tools/search_tools.h"

#include <fmt/core.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <string>
#include <vector>

#include "support/special_files.h"
#include "support/temp_dir.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/revivozar/chunk_index.h"
#include "vireton/tools/registry.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::tools {
namespace {

using nlohmann::json;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using vireton::testing::TempDir;

// Puts a line feed between entries and none after the last, as the tools do. An empty entry in the
// middle gives a blank line: {"a", "", "b"} becomes "a\n\nb". Empty entries at the front would
// vanish, because the test looks at the text so far.
std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) {
    if (!out.empty()) out += '\n';
    out += line;
  }
  return out;
}

// A repository (it has a .git folder, so .gitignore counts) with hidden
// entries, ignored files and folders, the program's state folders, a binary
// file and a link. The walk visits names in byte order.
class SearchTree : public ::testing::Test {
 protected:
  SearchTree() : context(dir.path()) {
    dir.write(".env", "API=needle\n");
    dir.write(".git/config", "[core]\n\tneedle = 1\n");
    dir.write(".gitignore", "ignored.rs\nbuild/\n*.log\n");
    dir.write(".hidden/notes.md", "needle hidden\n");
    dir.write(".hidden/skip.md", "needle skipped\n");
    dir.write(".ignore", ".hidden/skip.md\n");
    dir.write(".vireton/trace-1.jsonl", "{\"pattern\":\"needle\"}\n");
    dir.write("bin.dat", "needle\xff\xfe\n");
    dir.write("build/out.rs", "needle in build\n");
    dir.write("debug.log", "needle log\n");
    dir.write("ignored.rs", "fn needle() {}\n");
    dir.write("src/lib.rs", "// header\n    let x = needle();   \nno\r\nneedle_crlf\r\n");
    dir.write("src/main.py", "print('needle')\n");
    dir.write("src/uni.txt", "\tGrüße\n");
    dir.write("sub/.vireton/state.json", "needle\n");
    // The relative target resolves from the link's own folder, so this points at the real
    // src/lib.rs. If the walk followed it, the matches of that file would show up a second time
    // under link.rs.
    std::filesystem::create_symlink("src/lib.rs", dir.path() / "link.rs");
  }

  ToolOutput search(const json& arguments) const { return SearchTool().call(arguments, context); }

  // Must stay above `context`: members are initialised in the order of declaration, and the
  // constructor builds `context` from dir.path().
  TempDir dir;
  ToolContext context;
};

TEST_F(SearchTree, WalksHiddenEntriesHonoursIgnoreFilesAndGlobs) {
  struct Case {
    json arguments;
    std::vector<std::string> lines;  // empty: "no matches"
  };
  // The `$`, `^` and `\s` patterns also show that matching sees the line without its CR but before
  // trimming: `^\s\w+$` needs the leading tab of src/uni.txt, which the shown result no longer
  // has. The empty entry before the stopped note stands for the blank line that sets it apart.
  const std::vector<Case> cases = {
      // Hidden files and .git are searched; .vireton (at any depth), ignored
      // files and folders, the file an .ignore names, the binary file and
      // the link are not. Indentation is trimmed; CRLF lines lose the CR.
      {{{"pattern", "needle"}},
       {".env:1: API=needle", ".git/config:2: needle = 1", ".hidden/notes.md:1: needle hidden",
        "src/lib.rs:2: let x = needle();", "src/lib.rs:4: needle_crlf",
        "src/main.py:1: print('needle')"}},
      // A plain glob admits matching files in every folder, even a
      // gitignored one, but an ignored folder stays pruned.
      {{{"pattern", "needle"}, {"glob", "*.rs"}},
       {"ignored.rs:1: fn needle() {}", "src/lib.rs:2: let x = needle();",
        "src/lib.rs:4: needle_crlf"}},
      {{{"pattern", "needle"}, {"glob", "!*.rs"}},
       {".env:1: API=needle", ".git/config:2: needle = 1", ".hidden/notes.md:1: needle hidden",
        "src/main.py:1: print('needle')"}},
      {{{"pattern", "needle"}, {"glob", "src/*.py"}}, {"src/main.py:1: print('needle')"}},
      // A glob that admits the state folder's files still finds nothing
      // there.
      {{{"pattern", "needle"}, {"glob", "*.jsonl"}}, {}},
      {{{"pattern", "needle"}, {"glob", "state.json"}}, {}},
      // A glob that is not a string counts as none.
      {{{"pattern", "needle"}, {"glob", 7}, {"max_results", 2}},
       {".env:1: API=needle", ".git/config:2: needle = 1", "",
        "[stopped at 2 matches — narrow the pattern]"}},
      // The CR before the line feed is gone before matching.
      {{{"pattern", "needle_crlf$"}}, {"src/lib.rs:4: needle_crlf"}},
      // Case-sensitive unless the pattern says otherwise; Unicode-aware.
      {{{"pattern", "NEEDLE_CRLF"}}, {}},
      {{{"pattern", "(?i)NEEDLE_CRLF"}}, {"src/lib.rs:4: needle_crlf"}},
      {{{"pattern", "(?i)^\\s*grÜße$"}}, {"src/uni.txt:1: Grüße"}},
      {{{"pattern", "^\\s\\w+$"}}, {"src/uni.txt:1: Grüße"}},
      {{{"pattern", "nothing-like-this"}}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.arguments.dump());
    const ToolOutput output = search(c.arguments);
    // Finding nothing is an ordinary answer, not an error.
    EXPECT_FALSE(output.is_error);
    EXPECT_TRUE(output.changed.empty());
    EXPECT_EQ(output.content, c.lines.empty() ? "no matches" : joined(c.lines));
  }
}

TEST_F(SearchTree, ReadsTheDiskNotTheStagedEdits) {
  // With `preview` set the two writes below leave the disk as it was. Had they reached it, or had
  // the search looked at staged content, the first query would find src/new.rs and the second
  // would show print('other').
  context.preview = true;
  write_workspace_file(context, dir.path() / "src/new.rs", "staged needle\n");
  write_workspace_file(context, dir.path() / "src/main.py", "print('other')\n");
  EXPECT_EQ(search({{"pattern", "staged needle"}}).content, "no matches");
  EXPECT_EQ(search({{"pattern", "print"}}).content, "src/main.py:1: print('needle')");
}

TEST_F(SearchTree, BadArgumentsAndPatterns) {
  const ToolOutput invalid = search({{"pattern", "needle("}});
  EXPECT_TRUE(invalid.is_error);
  EXPECT_THAT(invalid.content, StartsWith("invalid regex: "));
  // Only a fragment of the regex engine's message is compared, so the rest of its wording is left
  // open.
  EXPECT_THAT(invalid.content, HasSubstr("missing closing parenthesis"));

  // Through the dispatch, as the model sees the failures.
  ToolRegistry registry;
  registry.add_tool(std::make_shared<SearchTool>());
  EXPECT_EQ(registry.dispatch("search", {{"glob", "*.rs"}}, context),
            ToolOutput::error("search failed: missing required string field `pattern`"));
  // A pattern of the wrong type is reported like a missing one, whereas a glob of the wrong type
  // is simply ignored.
  EXPECT_EQ(registry.dispatch("search", {{"pattern", 5}}, context),
            ToolOutput::error("search failed: missing required string field `pattern`"));
  EXPECT_EQ(registry.dispatch("search", {{"pattern", "x"}, {"glob", "src/[a"}}, context),
            ToolOutput::error("search failed: invalid glob `src/[a`: unclosed character class"));
}

TEST(SearchTool, NamesCannotForgeResultLines) {
  TempDir dir;
  dir.write("a\nsrc/main.rs:9: forged", "needle\n");
  dir.write("bad\xff\x1b[2J.txt", "needle\n");
  dir.write("tab\there.txt", "needle\n");
  const ToolContext context(dir.path());
  EXPECT_EQ(SearchTool().call({{"pattern", "needle"}}, context).content,
            joined({"a\\nsrc/main.rs:9: forged:1: needle", "bad\\xff\\u{1b}[2J.txt:1: needle",
                    "tab\\there.txt:1: needle"}));
}

TEST(SearchTool, FilesAboveTheCapAreSkippedUnread) {
  TempDir dir;
  for (int i = 0; i < 3; ++i) {
    // 20 << 30 is 20 GiB, which needs the wide type because it overflows a 32-bit int. The files
    // are sparse, so they have that size without filling the disk.
    vireton::testing::make_sparse_file(dir.path() / fmt::format("huge-{}.txt", i),
                                       std::uintmax_t{20} << 30);
  }
  dir.write("small.txt", "needle\n");
  const ToolContext context(dir.path());
  // The counter is a running total, so only the difference across the call says anything about
  // this search.
  const std::uint64_t before = vireton::testing::bytes_read_so_far();
  EXPECT_EQ(SearchTool().call({{"pattern", "needle"}}, context).content, "small.txt:1: needle");
  // Reading even a small part of the 60 GiB would exceed this bound of 1 MiB, while small.txt adds
  // only a few bytes.
  EXPECT_LT(vireton::testing::bytes_read_so_far() - before, std::uint64_t{1} << 20);
}

TEST(SearchTool, CatastrophicPatternEndsWithAnErrorInsteadOfHanging) {
  TempDir dir;
  dir.write("a.txt", "aaa\n" + std::string(5000, 'a') + "!\n");
  const ToolContext context(dir.path());
  const ToolOutput output = SearchTool().call({{"pattern", "(a+)+$"}}, context);
  EXPECT_EQ(output,
            ToolOutput::error("regex too costly: match limit exceeded at a.txt:2; simplify the "
                              "pattern (nested repetition such as (a+)+ backtracks without end)"));
}

// There are 251 matches in all, 250 in many.txt and one in more.txt. Negative, fractional and
// non-number limits, and 2.0 as well, fall back to 200, while 0 is raised to 1. The note appears
// as soon as the limit is reached, so 251 still gets it although nothing is left to find; 400 does
// not.
TEST(SearchTool, ResultLimit) {
  TempDir dir;
  std::string text;
  for (int i = 1; i <= 250; ++i) text += "hit " + std::to_string(i) + "\n";
  dir.write("many.txt", text);
  dir.write("more.txt", "hit again\n");
  const ToolContext context(dir.path());

  // How many results, and whether the stopped note names the limit.
  struct Case {
    json max_results;
    int shown;
    bool noted;
  };
  const std::vector<Case> cases = {
      {nullptr, 200, true}, {"3", 200, true}, {-1, 200, true},  {2.0, 200, true}, {2.5, 200, true},
      {3, 3, true},         {0, 1, true},     {250, 250, true}, {251, 251, true}, {400, 251, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.max_results.dump());
    json arguments{{"pattern", "^hit"}};
    // A null case leaves the field out of the call, which tests the default.
    if (!c.max_results.is_null()) arguments["max_results"] = c.max_results;
    const ToolOutput output = SearchTool().call(arguments, context);
    std::vector<std::string> lines;
    // many.txt has only 250 lines; the 251st result comes from the other file and is added below.
    for (int i = 1; i <= std::min(c.shown, 250); ++i) {
      lines.push_back("many.txt:" + std::to_string(i) + ": hit " + std::to_string(i));
    }
    if (c.shown == 251) lines.push_back("more.txt:1: hit again");
    std::string expected = joined(lines);
    if (c.noted)
      expected += "\n\n[stopped at " + std::to_string(c.shown) + " matches — narrow the pattern]";
    // 251 results of about 20 bytes stay under the output cap.
    EXPECT_EQ(output.content, expected);
  }
}

TEST(SearchTool, OutputIsCappedAndLongLinesAreCut) {
  TempDir dir;
  // 100 matching lines of 400 bytes each: 40 KB of results.
  std::string text;
  // At 400 bytes a line stays under the cap for a single line, so only the cap on the whole output
  // applies. With its "a.txt:1: " prefix and line feed a result takes about 410 bytes, so roughly
  // 73 of the 100 fit.
  for (int i = 0; i < 100; ++i) text += "match " + std::string(394, 'x') + "\n";
  dir.write("a.txt", text);
  // One line of 200 KB with the match deep inside.
  dir.write("b.min.js", std::string(100000, 'y') + " findme() " + std::string(100000, 'z') + "\n");
  const ToolContext context(dir.path());

  const ToolOutput capped = SearchTool().call({{"pattern", "^match"}}, context);
  EXPECT_FALSE(capped.is_error);
  const std::string note = "\n\n[truncated at 30000 bytes — narrow the pattern]";
  ASSERT_THAT(capped.content, EndsWith(note));
  EXPECT_LE(capped.content.size(), kOutputCap + note.size());
  EXPECT_THAT(capped.content, StartsWith("a.txt:1: match xxx"));

  const ToolOutput cut = SearchTool().call({{"pattern", "findme"}}, context);
  // A quarter of the window lies before the match. With a cap of 500 that is 125 bytes: 124 times
  // `y` and the space. " findme() " takes 10 bytes, which leaves 500 - 124 - 10 = 366 for `z`.
  EXPECT_EQ(cut.content, "b.min.js:1: …" + std::string(kSearchLineCap / 4 - 1, 'y') + " findme() " +
                             std::string(kSearchLineCap - (kSearchLineCap / 4 - 1) - 10, 'z') +
                             "… [line cut, 200010 bytes long]");
}

TEST(ShownSearchLine, WindowsLongLinesAroundTheMatch) {
  const std::string pad(kSearchLineCap, 'p');
  struct Case {
    std::string line;
    // Byte offsets of the match in the untrimmed line, with `end` one past its last byte. The
    // length in the cut note is that of the trimmed line: the last case has 504 bytes but reports
    // 501.
    std::size_t start, end;
    std::string shown;
  };
  const std::vector<Case> cases = {
      {"  \t short line \u00a0 ", 3, 8, "short line"},
      // Exactly the cap fits whole.
      {"  " + pad + "  ", 2, 3, pad},
      // A match near the start keeps the line's start.
      {"m" + pad, 0, 1, "m" + pad.substr(0, kSearchLineCap - 1) + "… [line cut, 501 bytes long]"},
      // A match at the end shows the line's last window.
      {pad + "m", kSearchLineCap, kSearchLineCap + 1,
       "…" + pad.substr(0, kSearchLineCap - 1) + "m [line cut, 501 bytes long]"},
      // A match inside white space that trimming removed.
      {"   " + pad + "q", 0, 1, pad + "… [line cut, 501 bytes long]"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line.substr(0, 20));
    EXPECT_EQ(shown_search_line(c.line, c.start, c.end), c.shown);
  }

  // Cuts never split a character, whichever side they fall on.
  std::string wide;
  for (int i = 0; i < 400; ++i) wide += "\u00e9\u4e2d";  // 2 + 3 bytes
  // Each pair takes 5 bytes, so the text has 2000. Some of these matches end inside a character:
  // 700 + 3 = 703 falls within the three-byte one at 702 to 704. The result must be valid UTF-8
  // all the same.
  for (std::size_t at : {std::size_t{0}, std::size_t{700}, std::size_t{1202}, wide.size() - 5}) {
    SCOPED_TRACE(at);
    const std::string shown = shown_search_line(wide, at, at + 3);
    EXPECT_TRUE(utf8::is_valid(shown));
    EXPECT_THAT(shown, EndsWith(" [line cut, 2000 bytes long]"));
    // Both sides may carry an ellipsis, and each one takes 3 bytes on top of the window.
    EXPECT_LE(shown.size(), kSearchLineCap + 2 * std::string("…").size() +
                                std::string(" [line cut, 2000 bytes long]").size());
  }
}

// Sources indexed by the real chunk index (Rust: declarations span their
// bodies).
class CodeIndex : public ::testing::Test {
 protected:
  std::shared_ptr<const repo::ChunkIndex> index_of(const TempDir& ws) {
    const repo::LanguageSet languages = repo::detect_languages(ws.path());
    return std::make_shared<const repo::ChunkIndex>(repo::build_chunk_index(ws.path(), languages));
  }
  // The context names the fixture's own folder even when the index was built from another one, as
  // some tests below do. A null index is allowed.
  ToolOutput search_code(const std::shared_ptr<const repo::ChunkIndex>& index,
                         const json& arguments) {
    return SearchCodeTool(index).call(arguments, ToolContext(dir.path()));
  }
  TempDir dir;
};

TEST_F(CodeIndex, ShowsRankedExcerptsWithTheirLocations) {
  dir.write("src/auth.rs",
            "use std::cmp;\n"
            "\n"
            "fn verify_token(token: &str, secret: &str) -> bool {\n"
            "    token == secret\n"
            "}\n");
  dir.write("src/notes.rs", "// a token cache may come later\n");
  const auto index = index_of(dir);

  EXPECT_EQ(search_code(index, {{"query", "where is the token verified"}}),
            ToolOutput::ok("\n## src/auth.rs:3-5 (verify_token)\n```\n"
                           "fn verify_token(token: &str, secret: &str) -> bool {\n"
                           "    token == secret\n"
                           "}\n```\n"
                           "\n## src/notes.rs:1-1\n```\n// a token cache may come later\n```\n"));
  // Two files give three chunks, so src/auth.rs is split into more than its one function. A query
  // without hits is answered as a success.
  EXPECT_EQ(search_code(index, {{"query", "zebra crossing"}}),
            ToolOutput::ok("nothing relevant to `zebra crossing` (3 chunks indexed)"));
}

TEST_F(CodeIndex, NamesCannotForgeExcerptHeaders) {
  dir.write("a\n## b.rs", "fn token_check() {}\n");
  // The words "token check" find token_check, so the parts of an identifier can be matched on
  // their own. The escaped line feed keeps the rest of the name from starting a header line.
  EXPECT_EQ(search_code(index_of(dir), {{"query", "token check"}}).content,
            "\n## a\\n## b.rs:1-1 (token_check)\n```\nfn token_check() {}\n```\n");
}

TEST_F(CodeIndex, LimitsAndTheEmptyIndex) {
  // 25 files with one matching function each give more candidates than the largest limit of 20, so
  // the number of blocks depends on the limit alone.
  for (int i = 0; i < 25; ++i) {
    dir.write("m" + std::to_string(100 + i) + ".rs",
              "fn handler_" + std::to_string(i) + "() -> &str {\n    \"widget\"\n}\n");
  }
  const auto index = index_of(dir);
  struct Case {
    json limit;
    std::size_t blocks;
  };
  // 0 is raised to 1 and 50 lowered to 20; a negative number, a string or a float counts as no
  // limit given and yields 5.
  const std::vector<Case> cases = {{nullptr, 5}, {0, 1},  {2, 2},   {20, 20},
                                   {50, 20},     {-3, 5}, {"9", 5}, {1.0, 5}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.limit.dump());
    json arguments{{"query", "widget"}};
    if (!c.limit.is_null()) arguments["limit"] = c.limit;
    const ToolOutput output = search_code(index, arguments);
    EXPECT_FALSE(output.is_error);
    std::size_t blocks = 0;
    // Each excerpt starts with a line feed and a header, so counting that sequence counts the
    // excerpts. Searching on from at + 1 steps past the one just found.
    for (std::size_t at = output.content.find("\n## "); at != std::string::npos;
         at = output.content.find("\n## ", at + 1)) {
      ++blocks;
    }
    EXPECT_EQ(blocks, c.blocks);
  }

  TempDir empty;
  // The Markdown file holds the queried word but gives no chunk, so the index stays empty. A null
  // index below gets the same answer.
  empty.write("README.md", "widget\n");
  EXPECT_EQ(search_code(index_of(empty), {{"query", "widget"}}),
            ToolOutput::ok("the code index is empty"));
  EXPECT_EQ(search_code(nullptr, {{"query", "widget"}}), ToolOutput::ok("the code index is empty"));

  ToolRegistry registry;
  registry.add_tool(std::make_shared<SearchCodeTool>(index));
  EXPECT_EQ(registry.dispatch("search_code", {{"limit", 2}}, ToolContext(dir.path())),
            ToolOutput::error("search_code failed: missing required string field `query`"));
}

TEST_F(CodeIndex, ExcerptsStayWithinTheirBudget) {
  // Declarations of 100 lines of 100 bytes: about 10 KB per excerpt.
  auto body = [](const std::string& word) {
    std::string text = "fn " + word + "() {\n";
    for (int i = 0; i < 98; ++i) text += "    x(\"" + std::string(85, 'w') + "\"); // " + word + "\n";
    return text + "}\n";
  };
  dir.write("a.rs", body("gadget"));
  dir.write("b.rs", body("gadget"));
  const auto index = index_of(dir);
  const std::string first = search_code(index, {{"query", "gadget"}, {"limit", 1}}).content;
  // These two bounds make the next check meaningful: one excerpt fits the budget, and two of the
  // same size do not. If the cap changes, the bodies may need a new size.
  ASSERT_GT(first.size(), kCodeExcerptCap / 2);
  ASSERT_LT(first.size(), kCodeExcerptCap);
  // The default limit would admit both files, so only the budget keeps b.rs out.
  EXPECT_EQ(search_code(index, {{"query", "gadget"}}).content,
            first + "\n[further results omitted for length]\n");

  TempDir huge;
  std::string text = "fn enormous() {\n";
  // About 21 KB in one declaration, more than the whole budget. Such an excerpt is left out
  // entirely rather than cut, so the note is all that remains, even for the best hit.
  for (int i = 0; i < 100; ++i) text += "    y(\"" + std::string(200, 'h') + "\");\n";
  huge.write("big.rs", text + "}\n");
  EXPECT_EQ(search_code(index_of(huge), {{"query", "enormous"}}).content,
            "\n[further results omitted for length]\n");
}

}  // namespace
}  // namespace vireton::tools
