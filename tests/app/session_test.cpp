/*
 * Tests how a run's session comes to be, from reading recorded engine replies to opening an
 * executor. The replay tests write small JSONL files and check which replies load_replay_responses
 * returns, or which error text it raises. The banner test renders fixed facts, while the session
 * tests run build_session or open_session on temporary workspaces with a replay file as the engine
 * and capture the banner in a memory stream. That stream must be closed before its text or size is
 * read, and its buffer freed afterwards, also when the build throws.
 */
#include "vireton/app/session.h"

#include <unistd.h>

#include <cstdio>
#include <fstream>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/app/cli.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/factories.h"
#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"

namespace vireton::app {
namespace {

using vireton::testing::TempDir;

// The doubled braces are fmt escapes for single ones, so the reply's JSON lands unquoted as the
// value of "response". No line end is added: callers append the one their case needs, or none.
std::string exchange_line(std::string_view text) {
  return fmt::format(R"({{"event":"exchange","step":1,"response":{}}})",
                     engine::write_response(engine::Response::from_text(std::string(text))));
}

// Loads the trace only for its failure. A load that succeeds gives "no error", which matches none
// of the expected texts, so a fault that goes unnoticed fails the test.
std::string error_chain(const std::filesystem::path& path) {
  try {
    (void)load_replay_responses(path);
  } catch (...) {
    return current_error().alternate();
  }
  return "no error";
}

TEST(ReplayTrace, ExchangesAreTakenInLineOrderAndEverythingElseSkipped) {
  TempDir ws;
  // The skipped lines come close to an exchange: "Exchange" differs in case only, so its response
  // of 7 must never be decoded, and the others are a numeric event, an array, a bare string and
  // blanks. The last line has the event exchange_delta and no line end, and its reply is still
  // expected as the second.
  const std::string text =
      R"({"event":"task_started","task":"t"})" "\n"
      "\n" + exchange_line("one") + "\r\n" +
      R"({"event":"Exchange","response":7})" "\n"
      R"({"event":3})" "\n"
      "[1,2]\n"
      R"("exchange")" "\n  \t\n" +
      R"({"event":"exchange_delta","response":)" +
      engine::write_response(engine::Response::from_text("two")) + "}";
  const auto path = ws.write("r.jsonl", text);
  const std::vector<engine::Response> responses = load_replay_responses(path);
  ASSERT_EQ(responses.size(), 2U);
  EXPECT_EQ(engine::response_text(responses[0]), "one");
  EXPECT_EQ(engine::response_text(responses[1]), "two");
}

TEST(ReplayTrace, FaultsNameTheFileAndTheLine) {
  TempDir ws;
  const std::string shown = (ws.path() / "r.jsonl").string();
  struct Case {
    std::string text;
    std::string error_prefix;
  };
  const std::vector<Case> cases = {
      {exchange_line("a") + "\n\n{bad\n",
       fmt::format("decoding replay trace {} line 3: ", shown)},
      {R"({"event":"exchange","request":{}})" "\n",
       "replay exchange has no response at line 1"},
      {"\n" R"({"event":"exchange","response":{"content":7}})",
       "decoding replay response at line 2: "},
      {R"({"event":"task_started"})" "\n" R"({"event":"halt"})" "\n",
       fmt::format("replay trace {} contains no exchanges", shown)},
      {"", fmt::format("replay trace {} contains no exchanges", shown)},
      {"\xff\n", fmt::format("reading replay trace {}: ", shown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = ws.write("r.jsonl", c.text);
    const std::string error = error_chain(path);
    // Only the start is compared, as some cases end in details from the JSON decoder or the file
    // reader. The whole error is printed on a mismatch.
    EXPECT_TRUE(error.starts_with(c.error_prefix)) << error;
  }
  EXPECT_TRUE(error_chain(ws.path() / "missing.jsonl")
                  .starts_with(fmt::format("reading replay trace {}: ",
                                           (ws.path() / "missing.jsonl").string())));
}

// A member named twice counts as its later occurrence, as wherever a JSON
// member is looked up by name.
TEST(ReplayTrace, ARepeatedMemberCountsAsItsLaterValue) {
  TempDir ws;
  const std::string one = engine::write_response(engine::Response::from_text("one"));
  const std::string two = engine::write_response(engine::Response::from_text("two"));
  struct Case {
    std::string line;
    std::vector<std::string> texts;
  };
  // Each pair tells the two occurrences apart. With "halt" then "exchange" the line counts, the
  // other way round it does not; a first response of 7 would fail to decode if it were the one
  // used.
  const std::vector<Case> cases = {
      {R"({"event":"halt","event":"exchange","response":)" + one + "}", {"one"}},
      {R"({"event":"exchange","event":"halt","response":)" + one + "}", {}},
      {R"({"event":"exchange","response":7,"response":)" + two + "}", {"two"}},
      {R"({"event":"exchange","response":)" + one + R"(,"response":)" + two + "}", {"two"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    // The extra exchange keeps the file loadable when the case's own line yields nothing, since a
    // trace with no exchanges is an error. It also shows that reading goes on after that line.
    const auto path = ws.write("r.jsonl", c.line + "\n" + exchange_line("last"));
    std::vector<std::string> texts;
    for (const engine::Response& r : load_replay_responses(path)) {
      texts.push_back(engine::response_text(r));
    }
    std::vector<std::string> want = c.texts;
    want.push_back("last");
    EXPECT_EQ(texts, want);
  }
}

// Lines end at a line feed, which takes one carriage return before it
// along; any other carriage return is part of the line.
TEST(ReplayTrace, OnlyACarriageReturnBeforeALineFeedEndsALine) {
  TempDir ws;
  const std::string shown = (ws.path() / "r.jsonl").string();
  struct Case {
    std::string text;
    std::string error;
  };
  // The column tells how much of the line was kept. {"a":1 has 6 characters, so column 6 means the
  // carriage return was dropped and column 7 that one stayed in. A carriage return is JSON
  // whitespace, so the parser passes over it and fails at the end of the input in every case.
  const std::vector<Case> cases = {
      {"{\"a\":1\r\n",
       fmt::format("decoding replay trace {} line 1: EOF while parsing an object at line 1 column 6",
                   shown)},
      {"{\"a\":1\r",
       fmt::format("decoding replay trace {} line 1: EOF while parsing an object at line 1 column 7",
                   shown)},
      {"{\"a\":1\r\r\n",
       fmt::format("decoding replay trace {} line 1: EOF while parsing an object at line 1 column 7",
                   shown)},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const auto path = ws.write("r.jsonl", c.text);
    const std::string error = error_chain(path);
    // Keeps the first line of the error. Without a line feed, find gives npos and substr returns
    // the whole text.
    EXPECT_EQ(error.substr(0, error.find('\n')), c.error);
  }
}

// Renders one set of facts twice, first with the optional parts absent and then with them set. The
// step budget is printed as given, even with a target of 50 above the maximum of 10.
TEST(StartBanner, LinesAreAlignedAndOptionalLinesComeInTheirPlaces) {
  BannerFacts facts{.engine = "replay:r.jsonl",
                    .workspace = "/w",
                    .constitution = "built-in default",
                    .symbols = 12,
                    .symbol_files = 3,
                    .chunks = 9,
                    .context = "scanned 4 | parsed 4 | unchanged 0 | removed 0",
                    .mcp = {},
                    .target_steps = 50,
                    .max_steps = 10,
                    .dry_run = false,
                    .trace = "/w/.vireton/trace-1.jsonl",
                    .no_memory = false,
                    .no_compaction = false};
  EXPECT_EQ(render_start_banner(facts),
            "engine       replay:r.jsonl\n"
            "workspace    /w\n"
            "constitution built-in default\n"
            "symbols      12 across 3 files\n"
            "retrieval    9 chunks indexed\n"
            "context      scanned 4 | parsed 4 | unchanged 0 | removed 0\n"
            "budget       50 target / 10 max\n"
            "trace        /w/.vireton/trace-1.jsonl\n"
            "\n");

  // An absent context is shown as switched off instead of being left out. Each mcp entry gets its
  // own line, in the given order, between context and budget; the memory and compaction lines
  // follow the blank line that otherwise ends the banner.
  facts.context.reset();
  facts.mcp = {"a — 2 tool(s)", "no such file: m.json"};
  facts.dry_run = true;
  facts.no_memory = true;
  facts.no_compaction = true;
  EXPECT_EQ(render_start_banner(facts),
            "engine       replay:r.jsonl\n"
            "workspace    /w\n"
            "constitution built-in default\n"
            "symbols      12 across 3 files\n"
            "retrieval    9 chunks indexed\n"
            "context      off (--no-context)\n"
            "mcp          a — 2 tool(s)\n"
            "mcp          no such file: m.json\n"
            "budget       50 target / 10 max\n"
            "mode         DRY RUN — nothing is written to disk\n"
            "trace        /w/.vireton/trace-1.jsonl\n"
            "\n"
            "memory       off (--no-memory)\n"
            "compaction   off (--no-compaction)\n");
}

// A session built for real, its banner captured.
struct Built {
  // Optional so that build() can declare the result first and fill it inside its try block.
  std::optional<Session> session;
  std::string banner;
};

// Builds a session with its banner going to memory, and passes on any exception after releasing
// the stream and its buffer. The stream is closed on return, so the banner holds just what was
// printed during the build.
Built build(const Config& config, const LoopArgs& run) {
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  Built built;
  SessionHost host;
  host.banner = out;
  try {
    built.session.emplace(build_session(config, run, false,
                                        engine::EngineQuota::create(std::nullopt, std::nullopt, 1),
                                        host));
  } catch (...) {
    std::fclose(out);
    std::free(buffer);
    throw;
  }
  // open_memstream makes buffer and size valid only after a flush or close, so the close must come
  // before the copy. The buffer then belongs to the caller and is freed once copied.
  std::fclose(out);
  built.banner.assign(buffer, size);
  std::free(buffer);
  return built;
}

// Uses one build with most switches on to check both the printed facts and the executor's
// settings. The three symbols are add and Box from app.py and test_add from test_app.py.
TEST(BuildSession, ReplaySessionShowsItsFactsAndHoldsTheSettings) {
  TempDir ws;
  ws.write("app.py", "def add(a, b):\n    return a + b\n\n\nclass Box:\n    pass\n");
  ws.write("test_app.py", "from app import add\n\n\ndef test_add():\n    assert add(1, 2) == 3\n");
  const auto replay = ws.write("replay.jsonl", exchange_line("done") + "\n");
  Config config;
  config.workspace = ws.path();
  config.context_window = 5000;
  LoopArgs run;
  run.replay_responses = replay;
  run.target_steps = 50;
  run.max_steps = 10;
  run.dry_run = true;
  run.no_memory = true;
  run.no_compaction = true;
  run.delegate = true;
  const Built built = build(config, run);
  // The banner shows the workspace in canonical form, which differs from the temporary path if a
  // symbolic link is on the way. The trace name holds the process id, which is this test's own as
  // the build runs in the same process.
  const std::string root = std::filesystem::canonical(ws.path()).string();
  const std::string trace = fmt::format("{}/.vireton/trace-{}.jsonl", root, ::getpid());
  EXPECT_EQ(built.banner,
            fmt::format("engine       replay:{}\n"
                        "workspace    {}\n"
                        "constitution built-in default\n"
                        "symbols      3 across 2 files\n"
                        "retrieval    7 chunks indexed\n"
                        "context      scanned 2 | parsed 2 | unchanged 0 | removed 0\n"
                        "budget       50 target / 10 max\n"
                        "mode         DRY RUN — nothing is written to disk\n"
                        "trace        {}\n"
                        "\n"
                        "memory       off (--no-memory)\n"
                        "compaction   off (--no-compaction)\n",
                        replay.string(), root, trace));
  const agent::Zorid& z = built.session->executor;
  EXPECT_EQ(built.session->trace_path, trace);
  // The folder for the trace is made even in a dry run.
  EXPECT_TRUE(std::filesystem::is_directory(ws.path() / ".vireton"));
  EXPECT_EQ(z.settings.max_steps, 10U);
  // The target is capped by the maximum: 50 was asked for with max_steps 10, so the executor gets
  // 10, although the banner still prints 50.
  EXPECT_EQ(z.settings.target_steps, 10U);
  EXPECT_EQ(z.settings.assigned_tokens, 5000U);
  EXPECT_FALSE(z.settings.memory);
  EXPECT_FALSE(z.settings.compaction_enabled);
  EXPECT_EQ(z.compact_threshold, agent::kNoCompaction);
  EXPECT_TRUE(z.tool_context.preview);
  EXPECT_TRUE(z.relevance_gate);
  ASSERT_TRUE(z.quota);
  EXPECT_EQ(z.engine->name(), "replay:" + replay.string());
  EXPECT_EQ(z.tracer.label, z.engine->name());
  ASSERT_TRUE(built.session->children);
  // Delegated runs must share the parent's cancel and quota, so that stopping the parent or using
  // up its quota counts for them too.
  EXPECT_EQ(built.session->children->cancel, z.cancel);
  EXPECT_EQ(built.session->children->quota, z.quota);
  std::vector<std::string> names;
  for (const auto& t : z.tools.tools()) names.push_back(t->name());
  // The order is part of the check. delegate comes last, after search_code, and the writing tools
  // stay listed in a dry run.
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "write_file", "edit_file", "list_dir",
                                             "search", "ask_user", "verify", "run", "search_code",
                                             "delegate"}));
}

struct AlwaysNo final : agent::ToolApprover {
  bool approve(std::string_view, const nlohmann::json&) override { return false; }
};

// The children exist before the approver does, so install_approver has to set it in both places.
// Delegation is switched on because without it the session has no children.
TEST(BuildSession, AnApproverInstalledLaterReachesTheChildren) {
  TempDir ws;
  Config config;
  config.workspace = ws.path();
  LoopArgs run;
  run.replay_responses = ws.write("replay.jsonl", exchange_line("done") + "\n");
  run.delegate = true;
  run.no_context = true;
  Built built = build(config, run);
  auto approver = std::make_shared<AlwaysNo>();
  install_approver(*built.session, approver);
  EXPECT_EQ(built.session->executor.approver, approver);
  EXPECT_EQ(built.session->children->approver, approver);
}

TEST(BuildSession, NoContextSkipsTheGateAndAGivenTraceGetsItsFolders) {
  TempDir ws;
  const auto replay = ws.write("replay.jsonl", exchange_line("done") + "\n");
  Config config;
  config.workspace = ws.path();
  LoopArgs run;
  run.replay_responses = replay;
  run.no_context = true;
  // Neither "deep" nor "er" exists yet, so the build has to make both folders for the trace.
  run.trace = ws.path() / "deep" / "er" / "t.jsonl";
  const Built built = build(config, run);
  EXPECT_NE(built.banner.find("\ncontext      off (--no-context)\n"), std::string::npos)
      << built.banner;
  // With memory and compaction left on, nothing follows the trace line but the blank line.
  EXPECT_TRUE(built.banner.ends_with(fmt::format("trace        {}\n\n", run.trace->string())));
  EXPECT_FALSE(built.session->executor.relevance_gate);
  EXPECT_FALSE(built.session->children);
  EXPECT_TRUE(std::filesystem::is_directory(ws.path() / "deep" / "er"));
  EXPECT_EQ(built.session->executor.tools.tools().back()->name(), "search_code");
}

// Covers a failure on the workspace and one on the replay file, which is found but holds no
// exchanges. The second must leave the banner empty.
TEST(BuildSession, FailuresPrintNoBanner) {
  TempDir ws;
  Config config;
  config.workspace = ws.path() / "nowhere";
  LoopArgs run;
  try {
    (void)build(config, run);
    FAIL() << "a missing workspace was accepted";
  } catch (...) {
    EXPECT_TRUE(current_error().message().starts_with("workspace does not exist: "));
  }
  config.workspace = ws.path();
  run.replay_responses = ws.write("empty.jsonl", "");
  // Opens its own stream because build() throws the captured text away on failure, and the size is
  // what is checked here.
  char* buffer = nullptr;
  std::size_t size = 0;
  std::FILE* out = open_memstream(&buffer, &size);
  SessionHost host;
  host.banner = out;
  EXPECT_THROW((void)build_session(config, run, false, nullptr, host), Error);
  std::fclose(out);
  EXPECT_EQ(size, 0U);
  std::free(buffer);
}

// Every front end that drives one executor opens its session the same way:
// a set-up a checkpoint cannot reproduce is refused before anything is
// built, and recovery turns persistence on for the settled configuration.
TEST(OpenSession, ChecksRecoveryAroundTheBuild) {
  const std::string mcp = "conversation restore does not yet support MCP or delegated tools";
  const std::string preview =
      "preview overlays cannot yet be restored from conversation checkpoints";
  struct Case {
    const char* name;
    RecoveryArgs recovery;
    bool delegate;
    bool dry_run;
    std::string error;  // empty: opened
  };
  // Delegation and a dry run are each refused only together with recovery, whether it persists or
  // resumes; without recovery both are accepted at once.
  const Case cases[] = {
      {"no recovery", {}, false, false, ""},
      {"no recovery, anything goes", {}, true, true, ""},
      {"persisting", {true, std::nullopt}, false, false, ""},
      {"resuming", {false, "m"}, false, false, ""},
      {"persisting with delegation", {true, std::nullopt}, true, false, mcp},
      {"resuming a dry run", {false, "m"}, false, true, preview},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    Config config;
    // The trailing "." tells the two results apart: the opened config must equal the given one,
    // with the path as written, while root is the canonical folder.
    config.workspace = ws.path() / ".";
    LoopArgs run;
    run.replay_responses = ws.write("replay.jsonl", exchange_line("done") + "\n");
    run.no_context = true;
    run.delegate = c.delegate;
    run.dry_run = c.dry_run;
    char* buffer = nullptr;
    std::size_t size = 0;
    std::FILE* banner = open_memstream(&buffer, &size);
    SessionHost host;
    host.banner = banner;
    std::optional<OpenedSession> opened;
    // The expected text is empty when the session opens, so one comparison serves both outcomes.
    const std::string error = vireton::testing::failure(
        [&] { opened.emplace(open_session(config, EngineChoice{}, run, c.recovery, false, host)); });
    std::fclose(banner);
    const std::string shown(buffer, size);
    std::free(buffer);
    EXPECT_EQ(error, c.error);
    if (!c.error.empty()) {
      // A refused set-up must have printed nothing, and opened is empty then, so the checks below
      // are passed over.
      EXPECT_EQ(shown, "");
      continue;
    }
    ASSERT_TRUE(opened);
    EXPECT_TRUE(shown.starts_with("engine       replay:")) << shown;
    EXPECT_EQ(opened->config, config);
    EXPECT_EQ(opened->root, std::filesystem::canonical(ws.path()));
    const agent::Zorid& z = opened->session.executor;
    // The policy identity is set only when recovery was requested, and must match the one computed
    // from the same config and run arguments.
    if (recovery_requested(c.recovery)) {
      EXPECT_EQ(z.policy_identity, execution_policy_identity(config, run));
    } else {
      EXPECT_FALSE(z.policy_identity);
    }
    ASSERT_TRUE(z.quota);
  }
}

}  // namespace
}  // namespace vireton::app
