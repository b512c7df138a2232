#include "vireton/providers/zelto_board.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <filesystem>
#include <fstream>
#include <map>

#include "support/build_paths.h"
#include "support/env.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/process.h"

namespace vireton::providers {
namespace {

using namespace std::chrono_literals;
using vireton::testing::env_of;
using vireton::testing::eventually;
using vireton::testing::FakeHttpServer;
using vireton::testing::SilentListener;

// A finished-turn report, members given out of order.
nlohmann::json turn_report(const std::string& id) {
  nlohmann::json r;
  r["summary"] = "fixed it";
  r["id"] = id;
  r["native_context"] = nullptr;
  r["files"] = {"a.py"};
  r["compact_at"] = 1000;
  r["state"] = "done";
  return r;
}

// Threads of this process named `name`.
int threads_named(const std::string& name) {
  int n = 0;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return -1;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string line;
    if (std::getline(comm, line) && line == name) ++n;
  }
  ::closedir(dir);
  return n;
}

TEST(ZeltoBoard, TargetKeyAndBodyComeFromTheEnvironment) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string target;
    std::optional<std::string> key;
  };
  const std::vector<Case> cases = {
      {"nothing set", {}, "http://127.0.0.1:9090/api/sessions", std::nullopt},
      {"console address used as set", {{"ZELTO_CONSOLE_URL", "http://127.0.0.1:7/"}},
       "http://127.0.0.1:7//api/sessions", std::nullopt},
      {"console address before the node's",
       {{"ZELTO_CONSOLE_URL", "https://console.example"}, {"ZELTO_BASE_URL", "http://127.0.0.1:5/v1"}},
       "https://console.example/api/sessions", std::nullopt},
      {"node address as the engine reads it", {{"ZELTO_BASE_URL", " http://127.0.0.1:5/v1/ "}},
       "http://127.0.0.1:5/api/sessions", std::nullopt},
      {"one /v1 removed", {{"ZELTO_BASE_URL", "http://localhost:5/v1/v1"}},
       "http://localhost:5/v1/api/sessions", std::nullopt},
      {"empty console address is unset", {{"ZELTO_CONSOLE_URL", ""}, {"ZELTO_BASE_URL", "http://127.0.0.1:5"}},
       "http://127.0.0.1:5/api/sessions", std::nullopt},
      {"key trimmed", {{"ZELTO_CONSOLE_KEY", " ck "}}, "http://127.0.0.1:9090/api/sessions", "ck"},
      {"blank key is none", {{"ZELTO_CONSOLE_KEY", " "}}, "http://127.0.0.1:9090/api/sessions",
       std::nullopt},
      {"key over https", {{"ZELTO_CONSOLE_URL", "https://c.example"}, {"ZELTO_CONSOLE_KEY", "ck"}},
       "https://c.example/api/sessions", "ck"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<BoardPost> post = board_post_for(env_of(c.vars), turn_report("s1"));
    ASSERT_TRUE(post);
    EXPECT_EQ(post->target, c.target);
    EXPECT_EQ(post->key, c.key);
    EXPECT_EQ(post->body,
              R"({"compact_at":1000,"files":["a.py"],"id":"s1","native_context":null,"state":"done","summary":"fixed it"})");
  }
  // The key would cross the network in the clear: nothing is posted.
  EXPECT_FALSE(board_post_for(env_of({{"ZELTO_CONSOLE_URL", "http://console.example"},
                                      {"ZELTO_CONSOLE_KEY", "ck"}}),
                              turn_report("s1")));
}

TEST(ZeltoBoard, PostsOnlyForTheZeltoEngineOrAnExplicitConsole) {
  struct Case {
    engine::EngineKind engine;
    std::map<std::string, std::string> vars;
    bool posts;
  };
  const std::vector<Case> cases = {
      {engine::EngineKind::zelto, {}, true},
      {engine::EngineKind::anthropic, {}, false},
      {engine::EngineKind::anthropic, {{"ZELTO_BASE_URL", "http://127.0.0.1:1"}}, false},
      {engine::EngineKind::anthropic, {{"ZELTO_CONSOLE_URL", ""}}, false},
      {engine::EngineKind::groq, {{"ZELTO_CONSOLE_URL", "http://127.0.0.1:1"}}, true},
  };
  for (const Case& c : cases) EXPECT_EQ(board_may_post(env_of(c.vars), c.engine), c.posts);

  // The reporter of a run that must not post sends nothing anywhere.
  FakeHttpServer console;
  auto board = std::make_shared<ZeltoBoard>();
  const SessionReporter quiet = zelto_session_reporter(
      env_of({{"ZELTO_BASE_URL", console.url("/v1")}}), engine::EngineKind::anthropic, board);
  quiet(turn_report("s1"));
  board->shutdown();
  EXPECT_TRUE(console.requests().empty());
}

TEST(ZeltoBoard, DeliversEveryReportInOrderWithTheKey) {
  FakeHttpServer console;
  console.set_handler([](const testing::RecordedRequest&) { return testing::FakeReply{.status = 500}; });
  auto board = std::make_shared<ZeltoBoard>();
  const SessionReporter report = zelto_session_reporter(
      env_of({{"ZELTO_BASE_URL", console.url("/v1/")}, {"ZELTO_CONSOLE_KEY", "ck"}}),
      engine::EngineKind::zelto, board);
  report(turn_report("s1"));
  report(turn_report("s2"));
  board->shutdown();  // delivers what is queued first
  const auto requests = console.requests();
  ASSERT_EQ(requests.size(), 2U);
  for (std::size_t i = 0; i < 2; ++i) {
    EXPECT_EQ(requests[i].method, "POST");
    EXPECT_EQ(requests[i].target, "/api/sessions");
    EXPECT_EQ(requests[i].header("Authorization"), "Bearer ck");
    EXPECT_EQ(requests[i].header("content-type"), "application/json");
    EXPECT_EQ(nlohmann::json::parse(requests[i].body)["id"], i == 0 ? "s1" : "s2");
  }
  // A board that is shut down takes nothing more.
  EXPECT_FALSE(board->post({console.url("/api/sessions"), std::nullopt, "{}"}));
}

// A console that never answers costs one post time-out, then the next
// report goes through; a full queue drops reports instead of growing.
TEST(ZeltoBoard, ASilentConsoleTimesOutAndTheQueueStaysBounded) {
  SilentListener silent;
  FakeHttpServer console;
  auto board = std::make_shared<ZeltoBoard>(BoardSettings{.post_timeout = 300ms, .queue_limit = 2});
  ASSERT_TRUE(board->post({silent.url("/api/sessions"), std::nullopt, "{}"}));
  ASSERT_TRUE(board->post({console.url("/api/sessions"), std::nullopt, R"({"id":"after"})"}));
  ASSERT_TRUE(eventually([&] { return console.requests().size() == 1; }, 30s))
      << "the report after the silent console never arrived";
  EXPECT_EQ(console.requests()[0].body, R"({"id":"after"})");

  int accepted = 0;
  for (int i = 0; i < 4; ++i) accepted += board->post({silent.url("/"), std::nullopt, "{}"}) ? 1 : 0;
  EXPECT_LE(accepted, 3);  // one in flight at most, two waiting
  EXPECT_EQ(threads_named("zelto-board"), 1);
  board->shutdown();
  EXPECT_EQ(threads_named("zelto-board"), 0);
}

// The last report of a process that ends right after it still arrives, and
// the worker ends with the process instead of outliving its statics.
TEST(ZeltoBoard, TheProcessBoardDeliversBeforeTheProcessEnds) {
  FakeHttpServer console;
  process::Command c;
  c.program = ::vireton::testing::driver_path("providers", "board_exit_driver");
  c.args = {console.url()};
  c.env = ::vireton::testing::with_sanitizer_options({});
  c.timeout = std::chrono::seconds(60);
  const process::Outcome run = process::run(c);
  EXPECT_EQ(run.exit_code, 0) << run.err;
  const auto requests = console.requests();
  ASSERT_EQ(requests.size(), 1U);
  EXPECT_EQ(requests[0].target, "/api/sessions");
  EXPECT_EQ(requests[0].body, R"({"id":"last","state":"done"})");
}

// The HTTP library is loaded lazily, so the board sets it up itself: the TLS
// library's exit clean-up, registered then, runs after the board drained
// its last posts, never while its worker still runs. The order is checked
// from a hook inside that clean-up; each run is the same.
TEST(ZeltoBoard, TheTlsLibraryCleansUpAfterTheBoardDrains) {
  vireton::testing::TempDir dir;
  const std::filesystem::path delivered = dir.path() / "delivered";
  FakeHttpServer console;
  console.set_handler([&](const vireton::testing::RecordedRequest&) {
    std::ofstream(delivered).put('\n');
    return vireton::testing::FakeReply{.status = 200, .headers = {}, .body = "{}"};
  });
  for (int run = 0; run < 5; ++run) {
    SCOPED_TRACE(run);
    std::filesystem::remove(delivered);
    const std::size_t before = console.requests().size();
    process::Command c;
    c.program = ::vireton::testing::driver_path("providers", "board_tls_exit_driver");
    c.args = {console.url(), delivered.string()};
    c.env = ::vireton::testing::with_sanitizer_options({});
    c.timeout = std::chrono::seconds(60);
    const process::Outcome exited = process::run(c);
    ASSERT_EQ(exited.exit_code, 0) << exited.err;
    const auto requests = console.requests();
    ASSERT_EQ(requests.size(), before + 2) << "both reports arrive";
    EXPECT_EQ(requests.back().body, R"({"id":"last","state":"done"})");
  }
}

}  // namespace
}  // namespace vireton::providers
