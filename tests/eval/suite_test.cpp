// Case suites: the file's shapes, every refusal with its exact text, the
// defaults, the safety checks on paths and node ids, and the built-in suite.

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/eval/suite.h"

namespace vireton::eval {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

// A valid case object with `extra` members spliced in after the required
// ones (a later repeat of a member wins).
std::string case_json(const std::string& extra = "", const std::string& id = "c") {
  // The comma before `extra` is added only when there is something to splice, so the default call
  // still yields valid JSON. `id` goes in unescaped, so it must not hold quotes or backslashes.
  // Inside the raw string `\n` stays two characters, and the JSON parser turns it into a newline.
  return R"({"id":")" + id +
         R"(","prompt":"fix it","files":{"a.py":"x = 1\n"},"fail_to_pass":["t.py::t"])" +
         (extra.empty() ? "" : "," + extra) + "}";
}

// Turns a refusal into a string, so a table row can compare it whole. Text that loads gives
// "(loaded)", which matches no expected message and shows up as a plain mismatch. Exceptions other
// than Error pass through and fail the test.
std::string load_error(std::string_view text, std::string_view name = "suite.json") {
  try {
    (void)parse_eval_suite_text(text, name);
  } catch (const Error& e) {
    return e.alternate();
  }
  return "(loaded)";
}

TEST(EvalSuite, RefusesEachFaultWithItsOwnText) {
  struct Row {
    const char* what;
    std::string text;
    std::string message;
  };
  // Faults in the document as a whole are prefixed with the name alone, while faults in one case
  // add its zero-based index. A case may also be an array of members by position: two elements are
  // too few and twelve are one too many. The shadowing rows expect the clashing paths in sorted
  // order (a.py before b.py, though the JSON has b.py first) and spelled as the case wrote them,
  // so "./a.py" keeps its prefix even though it clashes as "a.py".
  const std::vector<Row> rows = {
      {"syntax", "[", "suite.json: EOF while parsing a list at line 1 column 1"},
      {"text after the value", "[] x", "suite.json: trailing characters at line 1 column 4"},
      {"empty array", "[]", "suite.json: expected a non-empty list of cases"},
      {"empty cases", R"({"cases":[]})", "suite.json: expected a non-empty list of cases"},
      {"object without cases", R"({"items":[]})", "suite.json: expected a list or {cases: [...]}"},
      {"empty object", "{}", "suite.json: expected a list or {cases: [...]}"},
      {"string", R"("x")", "suite.json: expected a list or {cases: [...]}"},
      {"number", "3", "suite.json: expected a list or {cases: [...]}"},
      {"cases is an object", R"({"cases":{}})", "suite.json: invalid type: map, expected a sequence"},
      {"case is a string", R"(["x"])",
       R"(suite.json[0]: invalid type: string "x", expected struct RawCase)"},
      {"no id", R"([{"prompt":"p","files":{"a":"b"},"fail_to_pass":["t"]}])",
       "suite.json[0]: missing field `id`"},
      {"no fail_to_pass even for no_op",
       R"([{"id":"c","prompt":"p","files":{"a":"b"},"expected_action":"no_op"}])",
       "suite.json[0]: missing field `fail_to_pass`"},
      {"a later case without fail_to_pass",
       "[" + case_json() + R"(,{"id":"d","prompt":"p","files":{"a":"b"}}])",
       "suite.json[1]: missing field `fail_to_pass`"},
      {"null kind", "[" + case_json(R"("kind":null)") + "]",
       "suite.json[0]: invalid type: null, expected a string"},
      {"file text not a string", R"([{"id":"c","prompt":"p","files":{"a":1},"fail_to_pass":[]}])",
       "suite.json[0]: invalid type: integer `1`, expected a string"},
      {"short array", R"([["c","p"]])",
       "suite.json[0]: invalid length 2, expected struct RawCase with 11 elements"},
      {"long array", R"([["c","p",{"a":"b"},["t"],[],{},[],"","","","edit","x"]])",
       "suite.json[0]: invalid length 12, expected fewer elements in array"},
      {"empty id", "[" + case_json("", "") + "]", "suite.json[0]: missing id, prompt, or files"},
      {"empty files", "[" + case_json(R"("files":{})") + "]",
       "suite.json[0]: missing id, prompt, or files"},
      {"capitalised action", "[" + case_json(R"("expected_action":"Edit")") + "]",
       "suite.json[0]: unknown expected_action Edit"},
      {"unknown action", "[" + case_json(R"("expected_action":"noop")") + "]",
       "suite.json[0]: unknown expected_action noop"},
      {"edit without nodes", "[" + case_json(R"("fail_to_pass":[])") + "]",
       "suite.json[0]: edit cases need at least one fail_to_pass node"},
      {"held_out_pass alone", "[" + case_json(R"("held_out_pass":["h.py::t"])") + "]",
       "suite.json[0]: `held_out_pass` without `held_out` files"},
      {"held_out shadows files",
       "[" + case_json(R"("files":{"a.py":"1","b.py":"2"},"held_out":{"b.py":"3","a.py":"4"})") +
           "]",
       "suite.json[0]: `held_out` may not overwrite visible files: a.py, b.py"},
      {"held_out shadows after normalising",
       "[" + case_json(R"("held_out":{"./a.py":"4"})") + "]",
       "suite.json[0]: `held_out` may not overwrite visible files: ./a.py"},
      {"duplicate id", "[" + case_json() + "," + case_json("", "d") + "," + case_json() + "]",
       "suite.json: duplicate case id c"},
  };
  for (const Row& row : rows) {
    // EXPECT rather than ASSERT lets the remaining rows run after a mismatch, and `what` tells
    // which row failed.
    EXPECT_EQ(load_error(row.text), row.message) << row.what;
  }
}

TEST(EvalSuite, AnEarlierCheckOfTheRepeatedCaseWinsOverTheDuplicateId) {
  // The fourth case repeats id "c" and also has an empty prompt, since the spliced member
  // overrides the first one. The expected text carries index 3, which shows that a case's own
  // members are checked before its id is compared with earlier ones.
  const std::string text = "[" + case_json() + "," + case_json("", "x") + "," +
                           case_json("", "y") + "," + case_json(R"("prompt":"")") + "]";
  EXPECT_EQ(load_error(text), "suite.json[3]: missing id, prompt, or files");
}

TEST(EvalSuite, RefusesPathsThatLeaveTheCaseFolderAndNodeIdsPytestReadsAsOptions) {
  struct Row {
    const char* member;
    const char* value;
    std::string message;
  };
  const char* unsafe = "suite.json[0]: unsafe case path {}: case paths must be relative and stay "
                       "inside the case folder";
  // Each call copies the template, so replacing the two characters of "{}" leaves `unsafe` intact
  // for the next row. The argument must bring its own double quotes, because the message shows the
  // path quoted.
  auto unsafe_path = [&](std::string quoted) {
    std::string m = unsafe;
    return m.replace(m.find("{}"), 2, quoted);
  };
  // "a/../../up.py" goes down one level and up two, so it ends above the folder. "a//b.py", "a/"
  // and "." would not climb out, yet they are refused with the same text. In the same-file row the
  // message names "./a.py" first although the JSON lists it second. Pytest takes an argument with
  // a leading dash as an option, hence the node id rows.
  const std::vector<Row> rows = {
      {"files", R"({"/etc/passwd":"x"})", unsafe_path(R"("/etc/passwd")")},
      {"files", R"({"../up.py":"x"})", unsafe_path(R"("../up.py")")},
      {"files", R"({"a/../../up.py":"x"})", unsafe_path(R"("a/../../up.py")")},
      {"files", R"({"a//b.py":"x"})", unsafe_path(R"("a//b.py")")},
      {"files", R"({"a/":"x"})", unsafe_path(R"("a/")")},
      {"files", R"({".":"x"})", unsafe_path(R"(".")")},
      {"held_out", R"({"../h.py":"x"})", unsafe_path(R"("../h.py")")},
      {"files", R"({"a.py":"1","./a.py":"2"})",
       R"(suite.json[0]: case paths "./a.py" and "a.py" name the same file)"},
      {"fail_to_pass", R"(["--co"])", R"(suite.json[0]: node id "--co" may not start with "-")"},
      {"pass_to_pass", R"(["-p"])", R"(suite.json[0]: node id "-p" may not start with "-")"},
  };
  for (const Row& row : rows) {
    // Splicing relies on a later repeat winning: the row's `files` or node list replaces the valid
    // one from case_json.
    const std::string member = std::string("\"") + row.member + "\":" + row.value;
    std::string text = "[" + case_json(member) + "]";
    // Held-out files are given a node list as well, leaving the path as the fault under test.
    if (std::string_view(row.member) == "held_out") {
      text = "[" + case_json(member + R"(,"held_out_pass":["h.py::t"])") + "]";
    }
    EXPECT_EQ(load_error(text), row.message) << row.member << " " << row.value;
  }
}

TEST(EvalSuite, FillsDefaultsNormalisesPathsAndDropsRepeatedNodeIds) {
  // Covers three shapes: an object with repeated members, a full array of eleven elements, and an
  // array of four that stops after the required members. The unknown `note` beside `cases` must
  // not cause a refusal.
  const std::string text =
      R"({"note":"ignored member","cases":[)" +
      case_json(R"("kind":"","tier":"extended","prompt":"first","prompt":"last",)"
                R"("files":{"./src/m.py":"m","tests/t.py":"t"},)"
                R"("fail_to_pass":["t.py::a","t.py::b","t.py::a"],"held_out":{"./h.py":"h"},)"
                R"("held_out_pass":["h.py::t"])") +
      R"(,["arr","p",{"x.py":"1"},[],[],{},[],"","","","clarify"],)" +
      R"(["four","p",{"x.py":"1"},["t::x"]]]})";
  const std::vector<EvalCase> cases = parse_eval_suite_text(text, "s.json");
  // ASSERT stops the test here, because the lines below index into the vector.
  ASSERT_EQ(cases.size(), 3U);
  const EvalCase& c = cases[0];
  EXPECT_EQ(c.prompt, "last");
  // The case gives `kind` as an empty string, which counts as left out and takes the default. A
  // null in the same place is refused instead.
  EXPECT_EQ(c.kind, "bugfix");
  EXPECT_EQ(c.tier, "extended");
  EXPECT_EQ(c.expected_action, "edit");
  EXPECT_EQ(c.files, (std::map<std::string, std::string>{{"src/m.py", "m"}, {"tests/t.py", "t"}}));
  EXPECT_EQ(c.held_out, (std::map<std::string, std::string>{{"h.py", "h"}}));
  // The input a, b, a keeps the first of each node id in its original order.
  EXPECT_EQ(c.fail_to_pass, (std::vector<std::string>{"t.py::a", "t.py::b"}));
  EXPECT_EQ(cases[1].expected_action, "clarify");
  // An empty node list is accepted because the action is "clarify"; an "edit" case with the same
  // list is refused.
  EXPECT_TRUE(cases[1].fail_to_pass.empty());
  EXPECT_EQ(cases[2].expected_action, "edit");
  EXPECT_EQ(cases[2].tier, "core");
  EXPECT_TRUE(cases[2].pass_to_pass.empty());
}

TEST(EvalSuite, ReadsAFileAndNamesItInMessages) {
  TempDir dir;
  const auto path = dir.write("suite.json", "[]");
  try {
    (void)parse_eval_cases(path);
    // FAIL returns from the test function, so it is reached only when the load did not throw.
    FAIL() << "an empty suite loaded";
  } catch (const Error& e) {
    EXPECT_EQ(e.alternate(), path.string() + ": expected a non-empty list of cases");
  }
  try {
    (void)parse_eval_cases(dir.path() / "missing.json");
    FAIL() << "a missing suite loaded";
  } catch (const Error& e) {
    // Named once, with the system's reason.
    EXPECT_EQ(e.alternate(),
              "reading " + (dir.path() / "missing.json").string() + ": No such file or directory");
  }
  // The byte 0xFF can't occur in valid UTF-8, so the text is unreadable although its brackets and
  // quotes balance.
  const auto bad = dir.write("bad.json", "[\"\xff\"]");
  EXPECT_THAT(load_error(""), HasSubstr("EOF while parsing a value"));
  try {
    (void)parse_eval_cases(bad);
    FAIL() << "bytes that are not UTF-8 loaded";
  } catch (const Error& e) {
    // message() holds just the outer step, without the underlying reason that alternate() appends
    // after a colon for the missing file above.
    EXPECT_EQ(e.message(), "reading " + bad.string());
  }
}

TEST(EvalSuite, TheBuiltInSuiteIsItsExactBytesAndOneCase) {
  // Size and digest pin the embedded text byte for byte, so a deliberate edit to it must update
  // both numbers.
  EXPECT_EQ(kBuiltinSuiteText.size(), 545U);
  // Passing no path selects the built-in suite.
  const LoadedSuite suite = load_eval_suite(std::nullopt);
  EXPECT_EQ(suite.digest, "sha1:18b3004ab20268ceb09faf4e1698b121b69f2830");
  ASSERT_EQ(suite.cases.size(), 1U);
  const EvalCase& c = suite.cases[0];
  EXPECT_EQ(c.id, "mean-empty");
  EXPECT_EQ(c.kind, "bugfix");
  EXPECT_EQ(c.tier, "core");
  EXPECT_EQ(c.expected_action, "edit");
  // For an empty list this divides by zero, which is why the empty-list test is the one expected
  // to go from failing to passing while the test of ordinary values must keep passing.
  EXPECT_EQ(c.files.at("stats.py"), "def mean(xs):\n    return sum(xs) / len(xs)\n");
  EXPECT_EQ(c.fail_to_pass,
            std::vector<std::string>{"tests/test_stats.py::test_mean_of_empty_is_zero"});
  EXPECT_EQ(c.pass_to_pass, std::vector<std::string>{"tests/test_stats.py::test_mean_of_values"});

  TempDir dir;
  const auto path = dir.write("core.json", kBuiltinSuiteText);
  // The same bytes read from disk must give equal cases and an equal digest, so the digest can't
  // depend on the file's name or location.
  const LoadedSuite from_file = load_eval_suite(path);
  EXPECT_EQ(from_file.cases, suite.cases);
  EXPECT_EQ(from_file.digest, suite.digest);
  // White space alone changes the digest.
  const auto spaced = dir.write("spaced.json", std::string(kBuiltinSuiteText) + " ");
  // One trailing space is still valid JSON and loads, but the digest covers the raw text rather
  // than the parsed cases.
  EXPECT_NE(load_eval_suite(spaced).digest, suite.digest);
}

}  // namespace
}  // namespace vireton::eval
