// The serve event writer: each event against its exact line.

#include "vireton/serve/events.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>

namespace vireton::serve {
namespace {

// One event and the line it must be written as. The event is held as a `ServeEvent`, so one table
// can mix the different event types.
struct EventCase {
  // Struct members are written in the order in which they are initialised here. The free-form
  // `input` of a permission request is different: nlohmann::json keeps its keys sorted, so `path`
  // and `content` are given in that order but written as `content`, then `path`.
  ServeEvent event;
  // The expected text has no line break at its end, so the writer must return the line without
  // one.
  std::string line;
};

// The comparison is made on the text and not on parsed JSON, so the order of the members, the lack
// of blanks between them and the choice of escapes are all fixed. Comparing parsed values would
// let a reordered member or a stray space pass.
TEST(ServeEventWriter, WritesEveryEventAsOneExactLine) {
  // The expected lines are raw strings, so `\n` in them is a backslash and a letter, as JSON
  // writes a line break. The delimiter `j` is needed because `1 file(s)"` holds a parenthesis
  // followed by a quote, which would end a plain raw string. An unset optional is written as null
  // and its member is not dropped, as the first `State` shows. A NaN, which JSON cannot express,
  // becomes null too. Control characters are escaped, while the accented letter is written as it
  // is.
  const EventCase cases[] = {
      {ev::Ready{.workspace = "/w",
                 .engine = "anthropic:claude",
                 .constitution = "built-in default",
                 .symbols = 3,
                 .files = 2,
                 .dry_run = true,
                 .max_steps = 20},
       R"j({"event":"ready","workspace":"/w","engine":"anthropic:claude","constitution":"built-in default","symbols":3,"files":2,"dry_run":true,"max_steps":20})j"},
      {ev::Plan{{"Fix add", "Run the tests"}},
       R"j({"event":"plan","steps":["Fix add","Run the tests"]})j"},
      {ev::Outcome{.halt = "stuck",
                   .succeeded = false,
                   .steps_used = 4,
                   .summary = "gave up\u0001",
                   .changed = {"calc.py"},
                   .dry_run = false},
       R"j({"event":"outcome","halt":"stuck","succeeded":false,"steps_used":4,"summary":"gave up\u0001","changed":["calc.py"],"dry_run":false})j"},
      {ev::Diffs{}, R"j({"event":"diffs","files":[]})j"},
      {ev::Diffs{{ev::FileEntry{.path = "new.py",
                                .unified = "--- /dev/null\n+++ b/new.py\n",
                                .added = 1,
                                .removed = 0,
                                .content = "x = 1\n",
                                .existed = false,
                                .hunks = {ev::HunkEntry{.id = 0,
                                                        .header = "@@ -1,0 +1,1 @@",
                                                        .body = "+x = 1\n",
                                                        .added = 1,
                                                        .removed = 0}}}}},
       R"j({"event":"diffs","files":[{"path":"new.py","unified":"--- /dev/null\n+++ b/new.py\n","added":1,"removed":0,"content":"x = 1\n","existed":false,"hunks":[{"id":0,"header":"@@ -1,0 +1,1 @@","body":"+x = 1\n","added":1,"removed":0}]}]})j"},
      {ev::Applied{{"a.py", "b/c.py"}}, R"j({"event":"applied","files":["a.py","b/c.py"]})j"},
      {ev::Discarded{}, R"j({"event":"discarded"})j"},
      {ev::Verdict{.passed = true,
                   .summary = "PASSED",
                   .dry_run = true,
                   .tiers = {ev::TierEntry{
                       .tier = 0, .label = "syntax", .passed = true, .detail = "1 file(s)"}}},
       R"j({"event":"verdict","passed":true,"summary":"PASSED","dry_run":true,"tiers":[{"tier":0,"label":"syntax","passed":true,"detail":"1 file(s)"}]})j"},
      {ev::Index{.symbols = 5, .files = 2, .hits = {"calc.py:1: def add(a, b):"}},
       R"j({"event":"index","symbols":5,"files":2,"hits":["calc.py:1: def add(a, b):"]})j"},
      {ev::Reset{}, R"j({"event":"reset"})j"},
      {ev::State{.engine_context_tokens = std::nullopt,
                 .assigned_context_tokens = 32704,
                 .input_limit_tokens = 24016,
                 .compact_at_tokens = 19212,
                 .completion_reserve_tokens = 8176,
                 .protocol_reserve_tokens = 512,
                 .estimated_conversation_tokens = 0,
                 .compaction_enabled = true,
                 .mission_id = std::nullopt,
                 .mission_phase = std::nullopt,
                 .workspace_revision = std::nullopt,
                 .pending_actions = 0},
       R"j({"event":"state","engine_context_tokens":null,"assigned_context_tokens":32704,"input_limit_tokens":24016,"compact_at_tokens":19212,"completion_reserve_tokens":8176,"protocol_reserve_tokens":512,"estimated_conversation_tokens":0,"compaction_enabled":true,"mission_id":null,"mission_phase":null,"workspace_revision":null,"pending_actions":0})j"},
      {ev::State{.engine_context_tokens = 200000,
                 .assigned_context_tokens = 160000,
                 .input_limit_tokens = 151296,
                 .compact_at_tokens = 121036,
                 .completion_reserve_tokens = 8192,
                 .protocol_reserve_tokens = 512,
                 .estimated_conversation_tokens = 77,
                 .compaction_enabled = false,
                 .mission_id = "run-1",
                 .mission_phase = "handoff",
                 .workspace_revision = 3,
                 .pending_actions = 1},
       R"j({"event":"state","engine_context_tokens":200000,"assigned_context_tokens":160000,"input_limit_tokens":151296,"compact_at_tokens":121036,"completion_reserve_tokens":8192,"protocol_reserve_tokens":512,"estimated_conversation_tokens":77,"compaction_enabled":false,"mission_id":"run-1","mission_phase":"handoff","workspace_revision":3,"pending_actions":1})j"},
      {ev::Undone{{"calc.py"}}, R"j({"event":"undone","files":["calc.py"]})j"},
      {ev::MissionDecision{.decision = "accepted", .phase = "accepted", .files = {}},
       R"j({"event":"mission_decision","decision":"accepted","phase":"accepted","files":[]})j"},
      {ev::Error{"x"}, R"j({"event":"error","message":"x"})j"},
      {ev::Error{"line one\nline \"two\" \\ é\t"},
       R"j({"event":"error","message":"line one\nline \"two\" \\ é\t"})j"},
      {ev::PermissionRequest{
           .id = 1, .tool = "write_file", .input = {{"path", "a"}, {"content", "b"}}},
       R"j({"event":"permission_request","id":1,"tool":"write_file","input":{"content":"b","path":"a"}})j"},
      {ev::PermissionRequest{
           .id = 2, .tool = "run_command", .input = {{"n", 3}, {"f", 0.5}, {"bad", std::nan("")}}},
       R"j({"event":"permission_request","id":2,"tool":"run_command","input":{"bad":null,"f":0.5,"n":3}})j"},
      {ev::Idle{}, R"j({"event":"idle"})j"},
  };
  for (const EventCase& c : cases) {
    // The cases have no names, so the expected line tells them apart in the failure output.
    SCOPED_TRACE(c.line);
    // A mismatch does not leave the loop, so one run shows each event whose line differs.
    EXPECT_EQ(write_serve_event(c.event), c.line);
  }
}

}  // namespace
}  // namespace vireton::serve
