/*
 * Pins the exact text the system prompt is built from, and which task texts count as a request for
 * action. The constitution tests check the built-in text, then the choice load_constitution makes
 * between it and a workspace file. The composition tests hand a Constitution straight to
 * compose_system_prompt, so they do not depend on that loading, and fill a SymbolIndex from
 * strings. Each test that needs a folder makes its own TempDir, so the tests can run in any order.
 */
#include "vireton/agent/system_prompt.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vireton::agent {
namespace {

using vireton::testing::TempDir;

// Spelled out here so that a changed heading fails the tests. It carries its own blank lines on
// both sides, which is why the expected prompts join base, heading and text with nothing in
// between.
constexpr std::string_view kConstitutionHeading =
    "\n\n# Constitution\n\nThese principles apply to everything you do.\n\n";

TEST(Constitution, BuiltInTextIsExact) {
  // The size is in bytes, not characters: a dash such as the one in the fourth line takes three in
  // UTF-8.
  EXPECT_EQ(kBuiltinConstitution.size(), 2123U);
  EXPECT_TRUE(kBuiltinConstitution.starts_with("# The Vireton Constitution\n\nOne set of"));
  EXPECT_TRUE(kBuiltinConstitution.ends_with(
      "    from reading the code; do not narrate the code itself.\n"));
  // Line by line: 47 lines, no trailing spaces, continuation indents of
  // three spaces under items 1-9 and four under 10-13.
  std::vector<std::string_view> lines;
  std::string_view rest = kBuiltinConstitution;
  while (!rest.empty()) {
    const auto nl = rest.find('\n');
    // Must stop the test, not just record a failure: with npos, nl + 1 wraps to 0, remove_prefix
    // would drop nothing and the loop would never end. It also means the last line has to end in a
    // newline.
    ASSERT_NE(nl, std::string_view::npos);
    lines.push_back(rest.substr(0, nl));
    rest.remove_prefix(nl + 1);
  }
  ASSERT_EQ(lines.size(), 47U);
  // Number of the latest numbered line, 0 before the first one; it decides which indent the lines
  // below it must have.
  int item = 0;
  for (std::size_t i = 0; i < lines.size(); ++i) {
    const auto line = lines[i];
    EXPECT_FALSE(line.ends_with(' ')) << "line " << i + 1;
    // stoi reads the leading digits and stops at the first other character, so a line starting
    // with "10" gives 10, not 1.
    if (!line.empty() && line[0] >= '1' && line[0] <= '9') item = std::stoi(std::string(line));
    if (line.starts_with(' ')) {
      const std::string_view indent = item >= 10 ? "    " : "   ";
      // The character after the indent must not be a space, so four spaces under item 9 fail just
      // as two would.
      EXPECT_TRUE(line.starts_with(indent) && line[indent.size()] != ' ')
          << "line " << i + 1 << " under item " << item;
    }
  }
  EXPECT_EQ(item, 13);
  // The vector counts from 0, so this is the fourth line of the text.
  EXPECT_EQ(lines[3],
            "is the rubric Vurori judges the result against. Edit it — a `constitution.md`");
  EXPECT_EQ(lines[44], "    signature tidy.");
}

TEST(Constitution, WorkspaceFileOrBuiltInDefault) {
  struct Case {
    const char* name;
    std::optional<std::string> file;  // constitution.md's bytes; none: absent
    bool builtin;
  };
  const Case cases[] = {
      {"absent", std::nullopt, true},
      {"own text", "# House rules\n\nBe brief.\n", false},
      {"empty file", "", false},
      {"not UTF-8", "rules \xFF\xFE\n", true},
  };
  for (const auto& c : cases) {
    TempDir ws;
    // An absent file and an empty one are different cases: nullopt writes nothing and expects the
    // default, while "" creates a file of no bytes whose empty text is then used as it stands.
    if (c.file) ws.write("constitution.md", *c.file);
    const Constitution got = load_constitution(ws.path());
    if (c.builtin) {
      EXPECT_EQ(got.text, kBuiltinConstitution) << c.name;
      EXPECT_EQ(got.source, "built-in default") << c.name;
    } else {
      EXPECT_EQ(got.text, *c.file) << c.name;
      EXPECT_EQ(got.source, (ws.path() / "constitution.md").string()) << c.name;
    }
  }
}

// The name exists here but is a directory, so a check for existence alone would not be enough to
// choose the workspace's text.
TEST(Constitution, AFolderNamedLikeTheFileGivesTheBuiltInText) {
  TempDir ws;
  std::filesystem::create_directory(ws.path() / "constitution.md");
  EXPECT_EQ(load_constitution(ws.path()).source, "built-in default");
}

TEST(SystemPrompt, ZoridPromptIsOneLineOf278Bytes) {
  EXPECT_EQ(kZoridSystemPrompt.size(), 278U);
  EXPECT_EQ(kZoridSystemPrompt.find('\n'), std::string_view::npos);
}

TEST(SystemPrompt, WithoutSymbolsOnlyBaseAndConstitution) {
  TempDir ws;
  repo::SymbolIndex no_symbols(ws.path());
  no_symbols.reindex_file("src/empty.rs", "// nothing declared\n");
  no_symbols.reindex_file("notes.py", "\n");
  // Shows that both files did enter the index, so the missing section below is due to there being
  // no symbols and not to there being no files.
  ASSERT_EQ(no_symbols.file_count(), 2U);
  repo::SymbolIndex no_files(ws.path());

  const Constitution own{"Rule one.", "x"};
  const std::string want = std::string("BASE") + std::string(kConstitutionHeading) + "Rule one.";
  EXPECT_EQ(compose_system_prompt(own, "BASE", nullptr), want);
  EXPECT_EQ(compose_system_prompt(own, "BASE", &no_symbols), want);
  EXPECT_EQ(compose_system_prompt(own, "BASE", &no_files), want);

  // An empty constitution still brings its heading; nothing is added after.
  const Constitution empty{"", "constitution.md"};
  EXPECT_EQ(compose_system_prompt(empty, kZoridSystemPrompt, nullptr),
            std::string(kZoridSystemPrompt) + std::string(kConstitutionHeading));
}

TEST(SystemPrompt, IndexSectionCountsAndStaysWithinItsBudget) {
  TempDir ws;
  repo::SymbolIndex index(ws.path());
  // 3 files, 40 declarations; long signatures so that the whole index
  // would not fit the budget.
  const std::size_t per_file[] = {20, 15, 5};
  // Makes 20 + 15 + 5 = 40 functions with names such as f0_0 and f2_4, each with a parameter name
  // of 1500 bytes, so the declarations come to over 60,000 bytes.
  for (std::size_t f = 0; f < 3; ++f) {
    std::string text;
    for (std::size_t i = 0; i < per_file[f]; ++i) {
      text += fmt::format("pub fn f{}_{}(a: u64, {}: u8) {{}}\n", f, i, std::string(1500, 'b'));
    }
    index.reindex_file(fmt::format("src/m{}.rs", f), text);
  }
  ASSERT_EQ(index.symbol_count(), 40U);

  const Constitution c{"C.", "x"};
  const std::string got = compose_system_prompt(c, "BASE", &index);
  const std::string head = std::string("BASE") + std::string(kConstitutionHeading) + "C." +
                           "\n\n# Symbol index (exact)\n\nParsed from source — these "
                           "declarations are ground truth, not a summary. 40 symbols across 3 "
                           "files. Do not use an identifier that is neither listed here nor "
                           "created by your own change.\n";
  // Has to hold before the next line runs: substr throws when the prompt is shorter than the head,
  // and what it cuts off would not be the rendered index.
  ASSERT_TRUE(got.starts_with(head)) << got.substr(0, 600);
  const std::string rendered = got.substr(head.size());
  EXPECT_EQ(rendered, repo::render_symbol_index(index, kSymbolIndexBudget));
  // The truncation notice is part of the rendered text, so it has to fit in the budget too. It
  // gives the totals of the whole index, not of the part that was kept.
  EXPECT_LE(rendered.size(), kSymbolIndexBudget);
  EXPECT_NE(rendered.find("[symbol index truncated — 3 files, 40 symbols total]"),
            std::string::npos);
}

TEST(ClassifyIntent, Table) {
  struct Case {
    const char* text;
    bool action;
  };
  // Many rows are near pairs that differ in one point: "update it" is no action but "update it
  // now" is, and "locate and remove dead code" is none while "relocate and remove dead code" is
  // one. A change to the rules should keep both halves of a pair.
  const Case cases[] = {
      {"Fix it", false},
      {"fix the parser", true},
      {"Why does the build fail?", false},
      {"Why does the build fail", false},
      {"Explain the run loop", false},
      {"rename foo to bar", true},
      {"Please look at main.rs", false},
      {"Investigate and fix it if reproducible", false},
      {"update it", false},
      {"update it now", true},
      {"", false},
      {"ADD logging", true},
      // Bare imperatives only once trimmed, whatever the white space.
      {"\u00A0 Do It \n", false},
      // Whole words only; digits and "_" belong to words.
      {"adding a builder", false},
      {"fix_parser please", false},
      {"run2 now", false},
      {"please/fix/the parser", true},
      // Non-ASCII characters separate words.
      {"éfixé", true},
      // A question mark at the very end, after trimming.
      {"can you fix the parser?  ", false},
      {"fix? the parser", true},
      // The prefixes include their space and apply to the trimmed text.
      {"  how do I fix this", false},
      {"howto: fix the parser", true},
      {"what", false},
      {"Read the file and fix the bug", false},
      {"find where the parser breaks and fix it", false},
      {"locate and remove dead code", false},
      {"relocate and remove dead code", true},
      {"Only if reproducible, fix the crash", false},
      {"change it if needed", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(classify_intent(c.text), c.action) << '"' << c.text << '"';
  }
}

}  // namespace
}  // namespace vireton::agent
