// The evaluation checkpoint: its exact bytes, the reader's refusals, a
// torn file at every length, and replacing an older file.

#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/eval/checkpoint.h"

namespace vireton::eval {
namespace {

using ::testing::HasSubstr;
using testing::TempDir;

constexpr std::string_view kDigest = "sha1:18b3004ab20268ceb09faf4e1698b121b69f2830";

std::string read_error(const std::filesystem::path& path, std::string_view digest = kDigest,
                       std::string_view arm = "arm") {
  try {
    (void)read_eval_checkpoint(path, digest, arm);
  } catch (const Error& e) {
    return e.alternate();
  }
  return "(read)";
}

TEST(EvalCheckpoint, IsWrittenInItsIndentedLayout) {
  EvalCheckpoint c = EvalCheckpoint::fresh("D", "A");
  EXPECT_EQ(render_eval_checkpoint(c),
            "{\n"
            "  \"schema\": \"vireton-eval-checkpoint/v1\",\n"
            "  \"suite_digest\": \"D\",\n"
            "  \"experiment_arm\": \"A\",\n"
            "  \"completed\": [],\n"
            "  \"passed\": [],\n"
            "  \"requests_spent\": 0,\n"
            "  \"tokens_spent\": 0\n"
            "}\n");
  c.completed = {"mean-empty", "b\"\n\x01"};
  c.passed = {"mean-empty"};
  c.requests_spent = 3;
  c.tokens_spent = 5210;
  EXPECT_THAT(render_eval_checkpoint(c),
              HasSubstr("  \"completed\": [\n"
                        "    \"b\\\"\\n\\u0001\",\n"
                        "    \"mean-empty\"\n"
                        "  ],\n"
                        "  \"passed\": [\n"
                        "    \"mean-empty\"\n"
                        "  ],\n"
                        "  \"requests_spent\": 3,\n"
                        "  \"tokens_spent\": 5210\n"
                        "}\n"));
}

TEST(EvalCheckpoint, ReadsBackWhatItWroteAndReplacesAnOlderFile) {
  TempDir dir;
  const auto path = dir.path() / "new" / "deeper" / "ckpt";
  EvalCheckpoint c = EvalCheckpoint::fresh(std::string(kDigest), "arm");
  write_eval_checkpoint(c, path);
  EXPECT_EQ(read_eval_checkpoint(path, kDigest, "arm"), c);

  c.completed = {"a", "b"};
  c.passed = {"b"};
  c.requests_spent = 18446744073709551615ULL;
  write_eval_checkpoint(c, path);
  EXPECT_EQ(read_eval_checkpoint(path, kDigest, "arm"), c);
  EXPECT_EQ(fs::read_whole_file(path, 1 << 20), render_eval_checkpoint(c));
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(path.parent_path())) {
    names.push_back(e.path().filename().string());
  }
  EXPECT_EQ(names, std::vector<std::string>{"ckpt"}) << "no temporary file is left behind";

  // A name that already ends in .tmp is no different.
  const auto tmp_named = dir.path() / "state.tmp";
  write_eval_checkpoint(c, tmp_named);
  write_eval_checkpoint(c, tmp_named);
  EXPECT_EQ(read_eval_checkpoint(tmp_named, kDigest, "arm"), c);
}

TEST(EvalCheckpoint, RefusesFilesThatAreNotThisRunsRecord) {
  const std::string good_head = R"({"schema":"vireton-eval-checkpoint/v1","suite_digest":")" +
                                std::string(kDigest) + R"(","experiment_arm":"arm",)";
  struct Row {
    const char* what;
    std::string text;
    std::string message;
  };
  const std::vector<Row> rows = {
      {"empty", "", "EOF while parsing a value at line 1 column 0"},
      {"missing tokens", good_head + R"("completed":[],"passed":[],"requests_spent":0})",
       "missing field `tokens_spent` at line 1 column 1"},
      {"first missing named", good_head + R"("completed":[],"requests_spent":0})",
       "missing field `passed` at line 1 column 1"},
      {"repeated member", good_head + R"("completed":[],"completed":[]})",
       "duplicate field `completed` at line 1 column 141"},
      {"negative", good_head + R"("completed":[],"passed":[],"requests_spent":-1,"tokens_spent":0})",
       "invalid value: integer `-1`, expected u64 at line 1 column 170"},
      {"fraction", good_head + R"("completed":[],"passed":[],"requests_spent":1.5,"tokens_spent":0})",
       "invalid type: floating point `1.5`, expected u64 at line 1 column 170"},
      {"exponent", good_head + R"("completed":[],"passed":[],"requests_spent":1e3,"tokens_spent":0})",
       "invalid type: floating point `1000.0`, expected u64 at line 1 column 170"},
      {"second object",
       good_head + R"("completed":[],"passed":[],"requests_spent":0,"tokens_spent":0} {})",
       "trailing characters at line 1 column 190"},
      {"short array", R"(["s","d"])",
       "invalid length 2, expected struct EvalCheckpoint with 7 elements at line 1 column 1"},
      {"string", R"("x")", R"(invalid type: string "x", expected struct EvalCheckpoint at line 1 column 1)"},
      {"other arm", good_head + R"("completed":[],"passed":[],"requests_spent":0,"tokens_spent":0})",
       "(other arm)"},
      {"other schema",
       R"({"schema":"vireton-eval-checkpoint/v2","suite_digest":")" + std::string(kDigest) +
           R"(","experiment_arm":"arm","completed":[],"passed":[],"requests_spent":0,"tokens_spent":0})",
       "checkpoint does not match this suite digest and experiment arm"},
      {"passed but not completed",
       good_head + R"("completed":["a"],"passed":["a","b","c"],"requests_spent":0,"tokens_spent":0})",
       "checkpoint lists passed cases it has not completed: b, c"},
  };
  TempDir dir;
  for (const Row& row : rows) {
    const auto path = dir.write("ckpt.json", row.text);
    if (row.message == "(other arm)") {
      EXPECT_EQ(read_error(path, kDigest, "other"),
                "checkpoint does not match this suite digest and experiment arm");
      EXPECT_EQ(read_error(path, "sha1:0", "arm"),
                "checkpoint does not match this suite digest and experiment arm");
      continue;
    }
    EXPECT_EQ(read_error(path), row.message) << row.what;
  }
  EXPECT_THAT(read_error(dir.path() / "absent"),
              HasSubstr("reading eval checkpoint " + (dir.path() / "absent").string()));
}

TEST(EvalCheckpoint, ExtraMembersAreIgnoredAndRepeatedIdsCollapse) {
  TempDir dir;
  const auto path = dir.write(
      "ckpt.json", R"({"note":[1,{"x":null}],"schema":"vireton-eval-checkpoint/v1","suite_digest":"d",)"
                   R"("experiment_arm":"a","completed":["z","a","z"],"passed":["a"],)"
                   R"("requests_spent":2,"tokens_spent":9})");
  const EvalCheckpoint c = read_eval_checkpoint(path, "d", "a");
  EXPECT_EQ(c.completed, (std::set<std::string>{"a", "z"}));
  EXPECT_THAT(render_eval_checkpoint(c), ::testing::Not(HasSubstr("note")));
}

TEST(EvalCheckpoint, ATornFileIsRefusedAtEveryLength) {
  EvalCheckpoint c = EvalCheckpoint::fresh("d", "a");
  c.completed = {"one", "two"};
  c.passed = {"two"};
  c.requests_spent = 12;
  c.tokens_spent = 3400;
  const std::string whole = render_eval_checkpoint(c);
  TempDir dir;
  const auto path = dir.path() / "ckpt.json";
  for (std::size_t n = 0; n < whole.size(); ++n) {
    fs::atomic_write(path, std::string_view(whole).substr(0, n));
    // Everything but the final line feed is the whole record.
    if (n == whole.size() - 1) {
      EXPECT_EQ(read_eval_checkpoint(path, "d", "a"), c);
      continue;
    }
    EXPECT_THROW((void)read_eval_checkpoint(path, "d", "a"), Error) << "cut at byte " << n;
  }
}

}  // namespace
}  // namespace vireton::eval
