// `vireton acp` driven by the editor-side SDK that editors use, over real
// pipes: initialize, open, list, fork, steer, prompt and close sessions;
// prompt turns that are allowed, refused and cancelled, with the editor
// doing the file writes; a session loaded again. The Anthropic stand-in
// answers the prompts.

#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <map>
#include <algorithm>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "support/build_paths.h"
#include "support/fake_anthropic.h"
#include "support/fake_http_server.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/base/fd.h"
#include "vireton/base/process.h"

namespace vireton::acp {
namespace {

using nlohmann::json;

// Passed to each node script as its first argument. The tests assert that it exists before
// anything else, so an incomplete setup is reported as such and not as a failure inside node.
const std::filesystem::path kSdkEntry =
    std::filesystem::path(vireton::testing::source_dir()) /
    "tests/peers/node_modules/@agentclientprotocol/sdk/dist/v1/stable/acp.js";

// The node script holds the whole conversation by itself and prints one JSON object per step. The
// test looks at nothing until the script has ended, then checks that transcript by step name, so
// the order of the checks below need not be the order of the calls.
TEST(AcpWithTheEditorSdk, OpensListsForksAndClosesSessions) {
  ASSERT_TRUE(std::filesystem::exists(kSdkEntry))
      << "the pinned SDK is missing: run scripts/setup";
  vireton::testing::TempDir home;
  vireton::testing::TempDir ws;
  vireton::testing::TempDir other;
  ws.write("calc.py", vireton::testing::kCalcBuggy);
  ws.write("test_calc.py", vireton::testing::kCalcTest);
  vireton::testing::FakeHttpServer server;
  // The agent reaches this server through ANTHROPIC_BASE_URL, so each model request of the run
  // gets its reply from kCalcFixer.
  server.set_handler([](const vireton::testing::RecordedRequest& r) {
    return vireton::testing::anthropic_reply(r, vireton::testing::kCalcFixer);
  });

  process::Command command;
  command.program = "/usr/bin/node";
  // The workspace paths are made canonical because the agent's answers are compared with them as
  // text below; a temporary directory reached through a symbolic link would otherwise not match.
  command.args = {(std::filesystem::path(vireton::testing::source_dir()) /
                   "tests/acp/sdk_client.mjs")
                      .string(),
                  kSdkEntry.string(), vireton::testing::binary_path(),
                  std::filesystem::canonical(ws.path()).string(),
                  std::filesystem::canonical(other.path()).string()};
  command.env = vireton::testing::with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                                          {"HOME", home.path().string()},
                                                          {"ANTHROPIC_API_KEY", "test-key"},
                                                          {"ANTHROPIC_BASE_URL", server.url()}});
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  // A timeout is checked before the exit code, so that a run that hung is reported as one.
  ASSERT_FALSE(outcome.timed_out) << "the client did not finish within two minutes\n" << outcome.err;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << "\n" << outcome.err;

  // Parsing is strict here: a line that is not JSON throws and fails the test. If a step is
  // printed twice, the later line replaces the earlier one.
  std::map<std::string, json> steps;
  std::size_t start = 0;
  for (std::size_t nl; (nl = outcome.out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const json line = json::parse(outcome.out.substr(start, nl - start));
    steps[line["step"].get<std::string>()] = line;
  }
  // Fails the test if the step ended in an error or was never printed, since [] then gives null.
  // Calls that discard the value are there for this check alone.
  const auto result = [&](const std::string& step) {
    const json& line = steps[step];
    EXPECT_TRUE(line.contains("result")) << step << ": " << line.dump() << "\n" << outcome.err;
    return line.value("result", json());
  };
  const auto error = [&](const std::string& step) {
    const json& line = steps[step];
    EXPECT_TRUE(line.contains("error")) << step << ": " << line.dump();
    return line.value("error", json());
  };

  const json init = result("initialize");
  EXPECT_EQ(init["protocolVersion"], 1);
  EXPECT_EQ(init["agentInfo"]["name"], "vireton");
  EXPECT_EQ(init["agentCapabilities"]["loadSession"], true);

  const json opened = result("new");
  EXPECT_EQ(opened["sessionId"], "s1");
  EXPECT_EQ(opened["modes"]["currentModeId"], "write");
  EXPECT_EQ(opened["resumedMission"], nullptr);
  EXPECT_EQ(result("new-other")["sessionId"], "s2");
  EXPECT_EQ(result("new-other")["context"]["assignedContext"], 10000);
  // Both refusals carry the JSON-RPC code for invalid params, but for different reasons: a
  // relative path is refused for its form, an absolute one once opening the directory fails. The
  // second message passes on the system's own error text.
  EXPECT_EQ(error("new-relative"),
            (json{{"code", -32602}, {"message", "cwd is not absolute: relative/dir"}}));
  const std::string gone = std::filesystem::canonical(ws.path()).string() + "/gone";
  EXPECT_EQ(error("new-missing"),
            (json{{"code", -32602},
                  {"message", "cannot open " + gone + ": No such file or directory"}}));

  // Without a filter both open sessions are listed; with the workspace as filter only s1 is, since
  // s2 was opened in the other directory.
  EXPECT_EQ(result("list-all")["sessions"].size(), 2u);
  const json mine = result("list-workspace")["sessions"];
  ASSERT_EQ(mine.size(), 1u);
  // The whole object is compared, so a field added to or dropped from a list entry fails here too.
  EXPECT_EQ(mine[0], (json{{"cwd", std::filesystem::canonical(ws.path()).string()},
                           {"sessionId", "s1"},
                           {"title", "New session"}}));

  // s3 went to the session that could not be opened: numbers are never
  // reused.
  EXPECT_EQ(result("fork")["sessionId"], "s4");
  (void)result("set-mode");
  EXPECT_EQ(result("interject"), (json{{"ok", true}}));
  EXPECT_TRUE(result("set-context")["context"].contains("inputLimit"));
  (void)result("load");
  const json prompted = result("prompt");
  EXPECT_EQ(prompted["stopReason"], "end_turn");
  EXPECT_TRUE(prompted["missionId"].is_string());
  EXPECT_EQ(ws.read("calc.py"), vireton::testing::kCalcFixed) << "a write-mode session writes";
  (void)result("close");
  (void)result("delete");
  // The fork s4 and the second session s2 are both gone by now, which leaves the session that did
  // the work.
  const json left = result("list-after")["sessions"];
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0]["sessionId"], "s1");
  // Method names are matched by case: the capital P makes this an unknown method, although
  // session/prompt is supported.
  EXPECT_EQ(error("unknown"),
            (json{{"code", -32601}, {"message", "session/Prompt is not supported by this agent"}}));
  // The turn streamed its message, then reported the edit once it ran.
  std::vector<std::string> kinds;
  // Keeps the last tool_call update seen. If none came it stays null, and the title check below
  // fails.
  json edit;
  for (const json& update : result("updates")) {
    EXPECT_EQ(update["sessionId"], "s1");
    kinds.push_back(update["update"]["sessionUpdate"].get<std::string>());
    if (kinds.back() == "tool_call") edit = update["update"];
  }
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "agent_message_chunk"), kinds.end());
  EXPECT_EQ(edit["title"], "edit_file calc.py");
  EXPECT_EQ(edit["kind"], "edit");
  EXPECT_EQ(edit["status"], "completed");
  const json asked = result("permissions");
  ASSERT_EQ(asked.size(), 1u) << "the edit was asked for first";
  // The shared id is what lets an editor tie its permission question to the update that later
  // reports the call.
  EXPECT_EQ(asked[0]["toolCall"]["toolCallId"], edit["toolCallId"]);
  EXPECT_EQ(result("exit"), (json{{"code", 0}, {"signal", nullptr}}))
      << "the agent ends with its input";

  // Standard output carried protocol messages and nothing else.
  const std::string raw = result("stdout").get<std::string>();
  ASSERT_FALSE(raw.empty());
  // A final line break means that the last message was written whole, and also that the loop
  // below, which stops at the last break, checks every line.
  EXPECT_EQ(raw.back(), '\n');
  std::size_t lines = 0;
  for (std::size_t at = 0, nl; (nl = raw.find('\n', at)) != std::string::npos; at = nl + 1) {
    // With exceptions off, bad input gives a discarded value, for which is_object() is false. A
    // stray line is then shown in the failure message instead of ending the test with a parse
    // error.
    const json message = json::parse(raw.substr(at, nl - at), nullptr, false);
    EXPECT_TRUE(message.is_object() && message.value("jsonrpc", "") == "2.0")
        << raw.substr(at, nl - at);
    ++lines;
  }
  // A lower bound only: notifications and the agent's own requests are counted as well, while
  // steps such as exit and stdout describe the process and have no reply behind them.
  EXPECT_GE(lines, steps.size() - 3) << "one reply per request";
}

// The agent of each session of the turns test, chosen by the scenario its
// prompt names.
vireton::testing::Turn scenario_turn(const std::string& body, int done) {
  using vireton::testing::Turn;
  // The scenario is looked for in the whole request body. A request carries the conversation so
  // far, so the words of the prompt are still found in the later requests of the same turn. The
  // value of done then picks the step: 0 edits, 1 runs the tests, and anything above closes with
  // plain text.
  if (body.find("SCENARIO fix") != std::string::npos) {
    if (done == 0) return vireton::testing::calc_edit_to("return a + b");
    if (done == 1) return Turn{"Running the tests.", {{"run", {{"command", "pytest -q"}}}}};
    return Turn{"add now adds; the tests pass.", {}};
  }
  // Any other scenario proposes the same edit first, and once that call has been dealt with it
  // gives up in words. The workspace therefore stays as it was unless the edit is allowed.
  if (done == 0) return vireton::testing::calc_edit_to("return a + b");
  return Turn{"I may not edit calc.py.", {}};
}

// The node script's output: its steps by name, the last line of each name.
std::map<std::string, json> steps_of(const std::string& out) {
  // More lenient than the loop in the first test: lines that are not JSON, or have no step, are
  // skipped, and so is a last line without its break. That suits output that was cut off part way;
  // empty output gives an empty map.
  std::map<std::string, json> steps;
  std::size_t start = 0;
  for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
    const json line = json::parse(out.substr(start, nl - start), nullptr, false);
    if (line.is_object() && line.contains("step")) steps[line["step"].get<std::string>()] = line;
  }
  return steps;
}

// One node process drives three sessions, each in its own copy of the buggy project, and all of
// them talk to one fake server. Separate directories make an edit that should not have happened
// show up in that session's own calc.py.
TEST(AcpWithTheEditorSdk, PromptTurnsAllowedRefusedCancelledAndLoaded) {
  ASSERT_TRUE(std::filesystem::exists(kSdkEntry))
      << "the pinned SDK is missing: run scripts/setup";
  vireton::testing::TempDir home;
  vireton::testing::TempDir fix_ws;
  vireton::testing::TempDir deny_ws;
  vireton::testing::TempDir cancel_ws;
  // Goes through pointers, because an initializer list of the directories themselves would have to
  // copy them.
  for (vireton::testing::TempDir* ws : {&fix_ws, &deny_ws, &cancel_ws}) {
    ws->write("calc.py", vireton::testing::kCalcBuggy);
    ws->write("test_calc.py", vireton::testing::kCalcTest);
  }
  vireton::testing::FakeHttpServer server;
  server.set_handler([](const vireton::testing::RecordedRequest& r) {
    const std::string body = r.body;
    // The body is captured by value, so the turn function does not depend on how long the recorded
    // request lives.
    return vireton::testing::anthropic_reply(
        r, [body](int done, bool) { return scenario_turn(body, done); });
  });

  const std::string fix_dir = std::filesystem::canonical(fix_ws.path()).string();
  process::Command command;
  command.program = "/usr/bin/node";
  command.args = {(std::filesystem::path(vireton::testing::source_dir()) /
                   "tests/acp/sdk_turns.mjs")
                      .string(),
                  kSdkEntry.string(), vireton::testing::binary_path(), fix_dir,
                  std::filesystem::canonical(deny_ws.path()).string(),
                  std::filesystem::canonical(cancel_ws.path()).string()};
  command.env = vireton::testing::with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                                          {"HOME", home.path().string()},
                                                          {"ANTHROPIC_API_KEY", "test-key"},
                                                          {"ANTHROPIC_BASE_URL", server.url()}});
  command.timeout = std::chrono::milliseconds(150'000);
  const process::Outcome outcome = process::run(command);
  ASSERT_FALSE(outcome.timed_out) << "the client did not finish in time\n" << outcome.err;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << "\n" << outcome.err;
  std::map<std::string, json> steps = steps_of(outcome.out);
  const auto result = [&](const std::string& step) {
    const json& line = steps[step];
    EXPECT_TRUE(line.contains("result")) << step << ": " << line.dump() << "\n" << outcome.err;
    return line.value("result", json());
  };

  EXPECT_EQ(result("initialize")["protocolVersion"], 1);
  EXPECT_EQ(result("new-fix")["sessionId"], "s1");
  EXPECT_EQ(result("new-deny")["sessionId"], "s2");
  EXPECT_EQ(result("new-cancel")["sessionId"], "s3");
  EXPECT_EQ(result("prompt-fix")["stopReason"], "end_turn");
  EXPECT_EQ(result("prompt-deny")["stopReason"], "end_turn");
  EXPECT_EQ(result("prompt-after-late-cancel")["stopReason"], "end_turn")
      << "a cancel sent after a turn answered stops nothing";
  EXPECT_EQ(result("prompt-cancel")["stopReason"], "cancelled");
  (void)result("load-fix");
  EXPECT_EQ(result("exit"), (json{{"code", 0}, {"signal", nullptr}}));

  // Everything the client saw, split by the step it came during.
  std::map<std::string, std::vector<json>> during;
  // The events are one flat list in which a "step" entry marks where a new step begins. Each other
  // event is filed under the latest marker: after step prompt-fix, an update and a permission both
  // land in during["prompt-fix"] until the next marker comes. Events before the first marker go
  // under the empty name.
  std::string step;
  for (const json& event : result("events")) {
    if (event["event"] == "step") {
      step = event["params"]["step"].get<std::string>();
    } else {
      during[step].push_back(event);
    }
  }
  // Turns an event into one comparable string. Permissions and writes keep their event name; an
  // update becomes its kind plus its title if it has one, as in "tool_call edit_file calc.py".
  const auto label = [](const json& event) {
    const json& params = event["params"];
    if (event["event"] != "update") return event["event"].get<std::string>();
    const json& update = params["update"];
    std::string text = update["sessionUpdate"].get<std::string>();
    if (update.contains("title")) text += " " + update["title"].get<std::string>();
    return text;
  };

  // The allowed turn: planned, told, each call asked, done through the
  // editor and reported once it ran, in that order.
  {
    const std::vector<json>& seen = during["prompt-fix"];
    std::vector<std::string> labels;
    for (const json& event : seen) {
      if (event["event"] == "update") {
        EXPECT_EQ(event["params"]["sessionId"], "s1");
      }
      labels.push_back(label(event));
    }
    // Gives the position of the first match. A label that was never seen fails the check but still
    // returns the length of the list, so the result is not always a valid index.
    const auto at = [&](std::string_view what) {
      const auto it = std::find(labels.begin(), labels.end(), what);
      EXPECT_NE(it, labels.end()) << what << " was not seen; saw " << json(labels).dump();
      return it - labels.begin();
    };
    EXPECT_EQ(labels.front(), "plan") << json(labels).dump();
    const auto message = at("agent_message_chunk");
    const auto asked = at("permission");
    const auto written = at("write");
    const auto edited = at("tool_call edit_file calc.py");
    const auto tested = at("tool_call run");
    // Since at() finds first matches, the permission here is the edit's and not the later one for
    // the command. The chain also fixes that a tool_call update follows the write: it reports a
    // call that has run, not one about to run.
    EXPECT_LT(message, asked);
    EXPECT_LT(asked, written);
    EXPECT_LT(written, edited);
    EXPECT_LT(edited, tested);
    EXPECT_EQ(labels.back(), "agent_message_chunk");

    // The editor wrote the fix, as the edit's text; the file on disk is what
    // its handler wrote.
    std::vector<json> writes;
    std::vector<json> questions;
    for (const json& event : seen) {
      if (event["event"] == "write") writes.push_back(event["params"]);
      if (event["event"] == "permission") questions.push_back(event["params"]["toolCall"]);
    }
    // The edit is the only write that may reach the editor; the test command runs without one.
    ASSERT_EQ(writes.size(), 1u);
    EXPECT_EQ(writes[0]["path"], fix_dir + "/calc.py");
    EXPECT_EQ(writes[0]["content"], vireton::testing::kCalcFixed);
    EXPECT_EQ(writes[0]["sessionId"], "s1");
    EXPECT_EQ(fix_ws.read("calc.py"), vireton::testing::kCalcFixed);
    // Each question names the call its update reports; a command is shown.
    ASSERT_EQ(questions.size(), 2u);
    // Stops here if the command's update was never seen, before its position is used as an index.
    ASSERT_LT(tested, static_cast<std::ptrdiff_t>(seen.size()));
    const json& edit = seen[static_cast<std::size_t>(edited)]["params"]["update"];
    const json& ran = seen[static_cast<std::size_t>(tested)]["params"]["update"];
    // Questions come in the order of the calls, so the first is the edit and the second the
    // command. The command's question spells out what will run, while its later update is titled
    // just "run" and carries the command in rawInput.
    EXPECT_EQ(questions[0]["title"], "edit_file calc.py");
    EXPECT_EQ(questions[0]["toolCallId"], edit["toolCallId"]);
    EXPECT_EQ(questions[1]["title"], "run: pytest -q");
    EXPECT_EQ(questions[1]["toolCallId"], ran["toolCallId"]);
    EXPECT_EQ(ran["rawInput"], (json{{"command", "pytest -q"}}));
    EXPECT_EQ(ran["status"], "completed") << ran.dump();
    // This text can only come from a real pytest run over the fixed file, so it proves that the
    // command was carried out after the edit had reached the disk.
    EXPECT_NE(ran["rawOutput"].get<std::string>().find("1 passed"), std::string::npos)
        << ran.dump();
  }

  // The refused turn: the model was told, and nothing was written.
  {
    bool told = false;
    // What the model was told is read from the requests the server recorded: a refusal travels
    // back as a tool_result block in the next request of the same conversation.
    for (const vireton::testing::RecordedRequest& r : server.requests()) {
      const json body = json::parse(r.body, nullptr, false);
      if (r.body.find("SCENARIO deny") == std::string::npos || !body.contains("messages")) continue;
      for (const json& message : body["messages"]) {
        if (!message["content"].is_array()) continue;
        for (const json& block : message["content"]) {
          if (vireton::testing::json_text_of(block, "type") != "tool_result") continue;
          // The content of a tool result may be a string or a list of blocks; a list is searched
          // in its JSON text.
          const std::string text = block["content"].is_string()
                                       ? block["content"].get<std::string>()
                                       : block["content"].dump();
          told = told || text.find("edit_file was not permitted") != std::string::npos;
        }
      }
    }
    EXPECT_TRUE(told) << "no request of the refused session held the refusal";
    EXPECT_EQ(deny_ws.read("calc.py"), vireton::testing::kCalcBuggy);
    std::vector<std::string> asked;
    std::vector<json> reported;
    for (const json& event : during["prompt-deny"]) {
      EXPECT_NE(event["event"], "write") << event.dump();
      if (event["event"] == "permission") {
        asked.push_back(event["params"]["toolCall"]["toolCallId"].get<std::string>());
      }
      if (event["event"] == "update" && event["params"]["update"]["sessionUpdate"] == "tool_call") {
        reported.push_back(event["params"]["update"]);
      }
    }
    // A refused call still gets its report, with the id its question had and status failed, so the
    // editor is not left with a call that has no outcome.
    ASSERT_EQ(asked.size(), 1u);
    ASSERT_EQ(reported.size(), 1u);
    EXPECT_EQ(reported[0]["toolCallId"], asked[0]);
    EXPECT_EQ(reported[0]["status"], "failed");
    EXPECT_EQ(reported[0]["rawOutput"], "edit_file was not permitted");

    // The prompt after the late cancel asked the engine and told its answer.
    const std::vector<json>& after = during["prompt-after-late-cancel"];
    // The update proves that the engine was really asked: a prompt stopped by the late cancel
    // would have had no message to show.
    EXPECT_NE(std::find_if(after.begin(), after.end(),
                           [](const json& event) {
                             return event["event"] == "update" &&
                                    event["params"]["update"]["sessionUpdate"] ==
                                        "agent_message_chunk";
                           }),
              after.end());
  }

  // The cancelled turn ended while its question still waited.
  {
    EXPECT_EQ(result("cancel-question"), "after-end")
        << "the prompt waited for the answer to its permission question";
    // The edit was still waiting for permission when the turn was cancelled, so neither the file
    // nor the editor's write handler may have been touched.
    EXPECT_EQ(cancel_ws.read("calc.py"), vireton::testing::kCalcBuggy);
    for (const json& event : during["prompt-cancel"]) {
      EXPECT_NE(event["event"], "write");
    }
  }

  // Loading the first session replays its turn's updates as they were sent.
  {
    // Only updates are taken from the original turn. Questions and writes are requests for the
    // editor to act on, and loading a session must not ask for them again, which the loop below
    // checks.
    std::vector<json> sent;
    for (const json& event : during["prompt-fix"]) {
      if (event["event"] == "update") sent.push_back(event["params"]);
    }
    std::vector<json> replayed;
    for (const json& event : during["load-fix"]) {
      EXPECT_EQ(event["event"], "update");
      replayed.push_back(event["params"]);
    }
    // Compared as whole arrays, so the replay has to match in number, order and content, tool call
    // ids included.
    EXPECT_EQ(json(replayed), json(sent));
  }
}

// A call with a large input is the same call for the editor from question
// to report, and the memory of failed calls keeps it whole: only the trace
// file's line is cut short.
TEST(AcpWithTheEditorSdk, ALargeCallIsReportedAndRememberedWhole) {
  ASSERT_TRUE(std::filesystem::exists(kSdkEntry))
      << "the pinned SDK is missing: run scripts/setup";
  vireton::testing::TempDir home;
  vireton::testing::TempDir ws;
  ws.write("notes.txt", "nothing yet\n");
  std::string big;
  for (int line = 0; big.size() < 20'000; ++line) big += "line " + std::to_string(line) + "\n";
  big.resize(20'000);
  // The file holds no z at all, so the edit looking for this text is bound to fail, which the
  // checks on remembered failures need.
  const std::string absent(20'000, 'z');
  const json write_input = {{"path", "big.txt"}, {"content", big}};
  const json edit_input = {{"path", "big.txt"}, {"old_string", absent}, {"new_string", "z"}};
  vireton::testing::FakeHttpServer server;
  // The handler refers to the inputs above, which is why they are declared before the server: they
  // are destroyed after it.
  server.set_handler([&](const vireton::testing::RecordedRequest& r) {
    return vireton::testing::anthropic_reply(r, [&](int done, bool) {
      if (done == 0) {
        // Both calls come in a single reply and in this order, since the edit needs the file that
        // the write creates.
        return vireton::testing::Turn{"Writing it.",
                                      {{"write_file", write_input}, {"edit_file", edit_input}}};
      }
      return vireton::testing::Turn{"big.txt is written.", {}};
    });
  });

  const std::string dir = std::filesystem::canonical(ws.path()).string();
  process::Command command;
  command.program = "/usr/bin/node";
  command.args = {(std::filesystem::path(vireton::testing::source_dir()) /
                   "tests/acp/sdk_large_call.mjs")
                      .string(),
                  kSdkEntry.string(), vireton::testing::binary_path(), dir, "write big.txt"};
  command.env = vireton::testing::with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                                          {"HOME", home.path().string()},
                                                          {"ANTHROPIC_API_KEY", "test-key"},
                                                          {"ANTHROPIC_BASE_URL", server.url()}});
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  ASSERT_FALSE(outcome.timed_out) << "the client did not finish in time\n" << outcome.err;
  ASSERT_EQ(outcome.exit_code, 0) << outcome.out << "\n" << outcome.err;
  std::map<std::string, json> steps = steps_of(outcome.out);
  const auto result = [&](const std::string& step) {
    const json& line = steps[step];
    EXPECT_TRUE(line.contains("result")) << step << ": " << line.dump() << "\n" << outcome.err;
    return line.value("result", json());
  };
  EXPECT_EQ(result("prompt")["stopReason"], "end_turn");
  EXPECT_EQ(result("exit"), (json{{"code", 0}, {"signal", nullptr}}));

  std::vector<json> questions;
  std::vector<json> reports;
  for (const json& event : result("events")) {
    if (event["event"] == "permission") questions.push_back(event["params"]["toolCall"]);
    if (event["event"] == "update" && event["params"]["update"]["sessionUpdate"] == "tool_call") {
      reports.push_back(event["params"]["update"]);
    }
  }
  ASSERT_EQ(questions.size(), 2u);
  ASSERT_EQ(reports.size(), 2u);
  // Questions, reports, inputs and statuses share one index: 0 is the write that succeeds, 1 the
  // edit that fails.
  const json inputs[] = {write_input, edit_input};
  const char* statuses[] = {"completed", "failed"};
  for (std::size_t i = 0; i < 2; ++i) {
    SCOPED_TRACE(inputs[i].dump().substr(0, 40));
    EXPECT_EQ(reports[i]["toolCallId"], questions[i]["toolCallId"])
        << "the report names the call the question asked about";
    // Compared inside EXPECT_TRUE because EXPECT_EQ would print both sides on a mismatch, 20,000
    // bytes and more each.
    EXPECT_TRUE(reports[i]["rawInput"] == inputs[i]) << "the input the model gave, whole";
    EXPECT_TRUE(questions[i]["rawInput"] == inputs[i]);
    EXPECT_EQ(reports[i]["status"], statuses[i]) << reports[i]["rawOutput"];
  }
  // The write arrived uncut, and the failed edit left the file as it was.
  EXPECT_EQ(ws.read("big.txt"), big);

  // The failed edit is remembered as the model wrote it.
  bool remembered = false;
  const std::string episodes = ws.read(".vireton/episodes.jsonl");
  for (std::size_t at = 0, nl; (nl = episodes.find('\n', at)) != std::string::npos; at = nl + 1) {
    const json episode = json::parse(episodes.substr(at, nl - at));
    if (episode["kind"] != "hypothesis") continue;
    const std::string signature = episode["signature"].get<std::string>();
    // The signature is a string that itself holds JSON: a list of pairs of tool name and input. It
    // has one pair here, since the write succeeded and only the edit is remembered as failed.
    EXPECT_TRUE(json::parse(signature) == json::array({json::array({"edit_file", edit_input})}))
        << "a signature of " << signature.size() << " bytes: " << signature.substr(0, 200);
    remembered = true;
  }
  EXPECT_TRUE(remembered) << episodes;

  // The trace file holds each call in a line of bounded size.
  std::size_t calls = 0;
  for (const auto& entry : std::filesystem::directory_iterator(ws.path() / ".vireton")) {
    const std::string name = entry.path().filename().string();
    if (!name.starts_with("acp-") || entry.path().extension() != ".jsonl") continue;
    const std::string trace = ws.read(".vireton/" + name);
    for (std::size_t at = 0, nl; (nl = trace.find('\n', at)) != std::string::npos; at = nl + 1) {
      const std::string_view line = std::string_view(trace).substr(at, nl - at);
      // The pattern has no closing quote, so it matches any event whose name starts with
      // "exchange". Those lines are exempt from the size limit.
      if (line.find(R"("event":"exchange)") == std::string_view::npos) {
        // Each input contains a string of 20,000 bytes, so a line that held one whole could not
        // stay under this limit.
        EXPECT_LT(line.size(), std::size_t{20'000}) << line.substr(0, 200);
      }
      if (line.find(R"("event":"tool_call")") == std::string_view::npos) continue;
      ++calls;
      // The trace gives the length in place of the long text. Both calls have a string of exactly
      // that size: the content of the write and the old_string of the edit.
      EXPECT_NE(line.find("[20000 bytes]"), std::string_view::npos) << line.substr(0, 200);
    }
  }
  // Counted over all matching trace files, so a call traced twice or not at all fails here.
  EXPECT_EQ(calls, 2u);
}

// An editor that goes away mid-turn, each way an editor goes.
struct LostEditor {
  // Also becomes the last part of the test's name, where GoogleTest accepts only letters, digits
  // and underscores.
  const char* name;
  const char* how;  // what the editor does (sdk_lost_editor.mjs)
  // Where: at the first update of this kind, or ("question") instead of
  // answering the agent's first question.
  const char* close_at;
  // The engine request whose reply is held until the editor has gone.
  std::optional<std::size_t> held;
  // The engine requests made in all.
  std::size_t requests;
  // What calc.py holds after the run: the editor went before any edit was
  // allowed, or after the first.
  std::string_view calc;
};

// Found by argument-dependent lookup, so it has to stay in the namespace of LostEditor. Without it
// GoogleTest would print the row as raw bytes.
void PrintTo(const LostEditor& row, std::ostream* os) { *os << row.name; }

class AcpWithALostEditor : public ::testing::TestWithParam<LostEditor> {};

// The agent ends of its own with the status of a program whose output pipe
// closed, its mission paused and kept. One that stops reading while it
// holds the agent's input open: the agent's next update is its first lost
// write, and the turn is cancelled there, so the edit in the reply it
// streamed is not made and the model is asked nothing more. One that
// exits, or hangs up the socket it started the agent on: the end of the
// agent's input ends the turn, so the question it waits on goes unanswered
// and the model is asked nothing more.
TEST_P(AcpWithALostEditor, StopsTheTurnWhereTheEditorWent) {
  const LostEditor& c = GetParam();
  ASSERT_TRUE(std::filesystem::exists(kSdkEntry))
      << "the pinned SDK is missing: run scripts/setup";
  using vireton::testing::Turn;
  vireton::testing::TempDir home;
  vireton::testing::TempDir ws;
  ws.write("calc.py", vireton::testing::kCalcBuggy);
  ws.write("test_calc.py", vireton::testing::kCalcTest);
  // The text of a second edit that no row may see applied. It would add a docstring to calc.py,
  // which would then match neither content a row expects.
  const std::string documented = "\"\"\"Adds.\"\"\"\n    return a + b";
  // The mutex guards closed and asked, which the server's handler and this test's reading loop
  // both use. All four are declared before the server, so they outlive it and any handler still
  // waiting.
  std::mutex mutex;
  std::condition_variable changed;
  bool closed = false;
  std::size_t asked = 0;
  vireton::testing::FakeHttpServer server;
  server.set_handler([&](const vireton::testing::RecordedRequest& r) {
    std::unique_lock lock(mutex);
    // Requests are numbered from 0. With held at 1 the first reply goes out at once and the second
    // waits until the editor has gone. An empty optional equals no number, so the other rows hold
    // nothing.
    if (asked++ == c.held) {
      // Held until the editor has gone.
      changed.wait_for(lock, vireton::testing::kWaitLimit, [&] { return closed; });
    }
    // Released before the reply is built, so that other requests and the reading loop do not have
    // to wait for it.
    lock.unlock();
    return vireton::testing::anthropic_reply(r, [&](int done, bool) {
      if (done == 0) return vireton::testing::calc_edit_to("return a + b");
      if (done == 1) return vireton::testing::calc_edit_to(documented);
      return Turn{"add now adds.", {}};
    });
  });

  process::Command command;
  command.program = "/usr/bin/node";
  command.args = {(std::filesystem::path(vireton::testing::source_dir()) /
                   "tests/acp/sdk_lost_editor.mjs")
                      .string(),
                  kSdkEntry.string(),
                  vireton::testing::binary_path(),
                  std::filesystem::canonical(ws.path()).string(),
                  c.how,
                  c.close_at,
                  home.path().string()};
  command.env = vireton::testing::with_sanitizer_options({{"PATH", "/usr/bin:/bin"},
                                                          {"HOME", home.path().string()},
                                                          {"ANTHROPIC_API_KEY", "test-key"},
                                                          {"ANTHROPIC_BASE_URL", server.url()}});
  // Spawned instead of run to its end, because the test must react to the "closed" line while the
  // editor is still going.
  process::Child editor = process::Child::spawn(command);
  // Closes the editor's standard input at once: the script takes all it needs from its arguments.
  editor.take_stdin().reset();
  std::string err;
  // Standard error is drained on its own thread, since an editor blocked on a full pipe would
  // never finish its standard output. err belongs to that thread until the join below.
  std::thread err_reader([&err, fd = editor.take_stderr()] {
    char buffer[4096];
    for (ssize_t n; (n = ::read(fd.get(), buffer, sizeof buffer)) > 0;) {
      err.append(buffer, static_cast<std::size_t>(n));
    }
  });
  std::string out;
  {
    // An agent that goes on would keep the editor waiting for its end.
    const auto deadline = std::chrono::steady_clock::now() + 2 * vireton::testing::kWaitLimit;
    const UniqueFd from_editor = editor.take_stdout();
    char buffer[4096];
    for (;;) {
      pollfd ready{.fd = from_editor.get(), .events = POLLIN, .revents = 0};
      // The time left is worked out anew for each wait, so the deadline bounds the whole loop and
      // not each read. When it passes, the editor's process group is killed so that the wait after
      // the loop can return.
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0 || ::poll(&ready, 1, static_cast<int>(left.count())) == 0) {
        ADD_FAILURE() << "the agent did not end after its editor went";
        editor.kill_group();
        break;
      }
      const ssize_t n = ::read(from_editor.get(), buffer, sizeof buffer);
      if (n <= 0) break;
      out.append(buffer, static_cast<std::size_t>(n));
      // The search covers all output so far, because the marker may be split between two reads.
      // Later rounds find it again and set the same flag, which changes nothing.
      if (out.find(R"({"step":"closed")") != std::string::npos) {
        std::lock_guard lock(mutex);
        closed = true;
        changed.notify_all();
      }
    }
  }
  const process::ExitStatus ended = editor.wait();
  err_reader.join();
  {
    // Whatever the editor did, the engine must not wait any longer.
    std::lock_guard lock(mutex);
    closed = true;
    changed.notify_all();
  }
  ASSERT_EQ(ended.exit_code, 0) << out << "\n" << err;
  std::map<std::string, json> steps = steps_of(out);
  ASSERT_TRUE(steps.count("closed")) << out << "\n" << err;
  // close_at is a plain pointer; comparing it with a string_view compares the characters, not the
  // addresses.
  EXPECT_EQ(steps["closed"]["result"]["at"], c.close_at == std::string_view("question")
                                                 ? "question"
                                                 : "edit_file calc.py");
  EXPECT_GE(steps["closed"]["result"]["updates"], 1) << "the editor went after the first update";
  // A prompt step that was never printed gives null, which contains nothing, so that case passes
  // as well.
  EXPECT_FALSE(steps["prompt"].contains("result")) << "the editor could not read an answer";
  // The null signal shows that the agent exited by itself and was not killed. Its code follows the
  // shell's convention for SIGPIPE: 128 + 13 = 141 on Linux.
  EXPECT_EQ(steps["exit"]["result"], (json{{"code", 128 + SIGPIPE}, {"signal", nullptr}}))
      << out << "\n" << err;

  const std::vector<vireton::testing::RecordedRequest> requests = server.requests();
  EXPECT_EQ(requests.size(), c.requests) << "the model was asked after the editor went";
  // For the row that stops reading this also rules out the second edit, which was offered only
  // after the editor had gone.
  EXPECT_EQ(ws.read("calc.py"), c.calc) << "a file was changed after the editor went";

  // The run ended cancelled: its mission is paused, its conversation kept
  // to resume from.
  std::vector<std::filesystem::path> missions;
  for (const auto& entry : std::filesystem::directory_iterator(ws.path() / ".vireton/missions")) {
    missions.push_back(entry.path());
  }
  // The run must have kept to a single mission, and the checks below depend on there being exactly
  // one.
  ASSERT_EQ(missions.size(), 1U);
  // The path is made relative first because ws.read takes paths from the workspace's root.
  const std::string journal = ws.read(
      std::filesystem::relative(missions[0] / "journal.jsonl", ws.path()).string());
  EXPECT_NE(journal.find(R"("to":"paused")"), std::string::npos) << journal;
  // Only the row whose first edit was allowed has an edit to look for in the journal.
  if (c.calc == vireton::testing::kCalcFixed) {
    EXPECT_NE(journal.find("edit_file"), std::string::npos) << "the edit made is journalled";
  }
  bool kept = false;
  for (const auto& entry : std::filesystem::directory_iterator(missions[0])) {
    kept = kept || entry.path().filename().string().starts_with("conversation-");
  }
  EXPECT_TRUE(kept) << "no conversation checkpoint";
}

// The first row leaves at the first tool_call update, when one edit is made and the second request
// is being held: two requests and the fixed file. The other two leave at the first permission
// question, before any edit: one request and the buggy file. The names give tests such as
// AcpWithTheEditorSdk/AcpWithALostEditor.StopsTheTurnWhereTheEditorWent/ThatExits.
INSTANTIATE_TEST_SUITE_P(
    AcpWithTheEditorSdk, AcpWithALostEditor,
    ::testing::Values(
        LostEditor{"ThatStopsReading", "stops-reading", "tool_call", 1, 2,
                   vireton::testing::kCalcFixed},
        LostEditor{"ThatExits", "closes-both", "question", std::nullopt, 1,
                   vireton::testing::kCalcBuggy},
        LostEditor{"ThatHangsUpItsSocket", "hangs-up", "question", std::nullopt, 1,
                   vireton::testing::kCalcBuggy}),
    [](const ::testing::TestParamInfo<LostEditor>& row) { return row.param.name; });

}  // namespace
}  // namespace vireton::acp
