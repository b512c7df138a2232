/*
 * Checks how marker files in a workspace root choose its languages and how their check ladders
 * combine into one. Detection yields a set whose name and ladder depend on the markers found,
 * while its symbol and syntax answers go by file extension whatever was detected. The ladder tests
 * reduce each tier to a few fields and compare them with a table.
 */
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/dededa/python.h"

namespace vireton::repo {
namespace {

using vireton::testing::TempDir;

struct Row {
  unsigned tier;
  std::string label;
  std::string program;
};

std::vector<Row> rows(const std::vector<LadderTier>& l) {
  std::vector<Row> out;
  for (const auto& t : l) out.push_back({t.tier, t.label, t.program});
  return out;
}

void expect_rows(const std::vector<LadderTier>& l, const std::vector<Row>& want) {
  auto got = rows(l);
  // A fatal assertion leaves only this helper, which keeps the loop from reading past a shorter
  // ladder; the calling test goes on.
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) {
    EXPECT_EQ(got[i].tier, want[i].tier) << i;
    EXPECT_EQ(got[i].label, want[i].label) << i;
    // An empty program in the table means it is not compared, which the merged ladders use for
    // their Python tiers.
    if (!want[i].program.empty()) {
      EXPECT_EQ(got[i].program, want[i].program) << i;
    }
  }
}

TEST(LanguageSet, NoMarkerFallsBackToPython) {
  TempDir root;
  LanguageSet set = detect_languages(root.path());
  EXPECT_EQ(set.name(), "python");
  // The fallback counts as a detected language of the set, while detected_adapters below reports
  // only what markers prove and stays empty.
  ASSERT_EQ(set.detected().size(), 1u);
  // A host with no environment and no runner names the bare interpreter.
  const std::string py = "python3";
  expect_rows(set.ladder(), {{1, "ruff", py}, {2, "mypy", py}, {3, "pytest", py}});
  EXPECT_TRUE(detected_adapters(root.path()).empty());
}

TEST(LanguageSet, RustOnlyKeepsLabels) {
  TempDir root;
  root.write("Cargo.toml", "[package]\n");
  LanguageSet set = detect_languages(root.path());
  EXPECT_EQ(set.name(), "rust");
  // With a single language the labels carry no language prefix; merging adds it.
  expect_rows(set.ladder(), {{1, "cargo check", "cargo"}, {2, "clippy", "cargo"},
                             {3, "cargo test", "cargo"}});
}

TEST(LanguageSet, MergesAndRenumbersDetectedLadders) {
  TempDir root;
  root.write("Cargo.toml", "");
  root.write("pyproject.toml", "");
  LanguageSet set = detect_languages(root.path());
  EXPECT_EQ(set.name(), "python+rust");
  auto l = set.ladder();
  // Tiers are interleaved by their original number: both first tiers, then both second, then both
  // third, and afterwards numbered 1 to 6.
  expect_rows(l, {{1, "python: ruff", ""},
                  {2, "rust: cargo check", "cargo"},
                  {3, "python: mypy", ""},
                  {4, "rust: clippy", "cargo"},
                  {5, "python: pytest", ""},
                  {6, "rust: cargo test", "cargo"}});
  // Each tier keeps its flags and scope through the merge.
  EXPECT_EQ(l[0].scope_extensions, std::vector<std::string>{".py"});
  // Index 1 is cargo check, 2 is mypy and 4 is pytest.
  EXPECT_TRUE(l[1].json_diagnostics && l[1].required);
  EXPECT_FALSE(l[2].fails_on_exit);
  EXPECT_TRUE(l[4].required && !l[4].python_isolated);

  TempDir gn;
  gn.write("go.mod", "");
  gn.write("package.json", "");
  LanguageSet set2 = detect_languages(gn.path());
  EXPECT_EQ(set2.name(), "go+node");
  expect_rows(set2.ladder(), {{1, "go: go build", "go"},
                              {2, "node: tsc", "node_modules/.bin/tsc"},
                              {3, "go: go vet", "go"},
                              {4, "node: eslint", "node_modules/.bin/eslint"},
                              {5, "go: go test", "go"},
                              {6, "node: npm test", "npm"}});

  TempDir all;
  for (const char* m : {"setup.py", "Cargo.toml", "go.mod", "package.json"}) all.write(m, "");
  LanguageSet set4 = detect_languages(all.path());
  // The name lists Python, Rust, Go, Node, but the ladder below starts each group with Go and ends
  // it with Rust, so the two orders are independent.
  EXPECT_EQ(set4.name(), "python+rust+go+node");
  auto l4 = set4.ladder();
  ASSERT_EQ(l4.size(), 12u);
  EXPECT_EQ(l4[0].label, "go: go build");
  EXPECT_EQ(l4[3].label, "rust: cargo check");
  EXPECT_EQ(l4[4].label, "go: go vet");
  EXPECT_EQ(l4[11].label, "rust: cargo test");
  for (size_t i = 0; i < l4.size(); ++i) EXPECT_EQ(l4[i].tier, i + 1);
}

TEST(LanguageSet, AnswersForAllFourLanguagesWhateverWasDetected) {
  TempDir root;
  root.write("Cargo.toml", "");
  LanguageSet set = detect_languages(root.path());
  EXPECT_EQ(set.extensions(),
            (std::vector<std::string>{"py", "rs", "go", "js", "jsx", "ts", "tsx", "mjs", "cjs"}));
  EXPECT_TRUE(set.detect(root.path()));
  TempDir empty;
  // Detection is false without a marker, even though detect_languages would still return the
  // Python fallback.
  EXPECT_FALSE(set.detect(empty.path()));

  // A Go file without go.mod is still listed and checked; the ladder has no Go tier.
  auto go = set.symbols("func Run() {}\n", "cmd/run.go");
  ASSERT_EQ(go.size(), 1u);
  EXPECT_EQ(go[0].name, "Run");
  EXPECT_TRUE(set.handles("cmd/run.go"));
  for (const auto& t : set.ladder()) EXPECT_NE(t.program, "go");

  EXPECT_TRUE(set.symbols("# Title\n", "README.md").empty());
  // With no adapter for the extension there is nothing to object to, so any text passes.
  EXPECT_TRUE(set.syntax_ok("((((", "README.md"));
  EXPECT_FALSE(set.handles("README.md"));
  EXPECT_FALSE(set.syntax_ok("def f(:\n  (", "a.py"));
  EXPECT_FALSE(set.syntax_ok("fn f( {", "a.rs"));
  // Broken TypeScript passes as well, so a true result does not prove that the text was parsed.
  EXPECT_TRUE(set.syntax_ok("function (((", "a.ts"));

  SharedLanguageAdapter boxed = boxed_language_set(root.path());
  EXPECT_EQ(boxed->name(), "rust");
}

}  // namespace
}  // namespace vireton::repo
