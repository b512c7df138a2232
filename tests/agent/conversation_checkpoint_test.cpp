/*
 * Checks that an executor's conversation can be stored with its mission and taken up again by a
 * fresh executor, and that a resume which does not match is refused. A checkpoint goes from
 * executor to ConversationState to a JSON payload that the mission store writes; restoring reads
 * it back, compares policy, task, quota and changed files, and then installs the messages.
 * Persistence has to be turned on before a mission begins, and one executor at a time holds the
 * mission's lock, so the tests drop the writer before they resume. The last tests cover the
 * baseline, which is taken again with the mission's own changes undone.
 */
#include "vireton/agent/conversation_checkpoint.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/executor_fixture.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/agent/resumed_baseline.h"
#include "vireton/agent/step_loop.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/json/write.h"
#include "vireton/mission/begin.h"
#include "vireton/mission/checkpoint.h"
#include "vireton/mission/store.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::agent {
namespace {

using engine::Content;
using engine::Message;
using engine::Role;
using vireton::testing::failure;
using vireton::testing::TempDir;
using testing::parts_for;

// The mismatch tests rely on this form: when only the engine name differs, the refusal can name
// both engines, while an identity of another form is reported as changed settings without detail.
constexpr std::string_view kIdentity = "Config { engine: Anthropic };steps=20";
constexpr std::string_view kTask = "make the parser strict";

Message text(Role role, std::string t) { return Message{role, {Content::Text{std::move(t)}}}; }
// The role can be overridden so that tests can build calls and results in the wrong kind of
// message, which the pairing check has to refuse.
Message use(std::string id, Role role = Role::assistant) {
  return Message{role, {Content::ToolUse{std::move(id), "read_file", {{"path", "a.txt"}}}}};
}
Message result(std::string id, Role role = Role::user) {
  return Message{role, {Content::ToolResult{std::move(id), "alpha", false}}};
}

// A fresh executor over `root` with persistence on.
Zorid persisted_executor(const std::filesystem::path& root, std::string_view identity = kIdentity) {
  Zorid z = executor_new(parts_for(root));
  // Besides checking, this stores the identity in z.policy_identity, and that is what turns
  // persistence on. It has to come before begin(), because an executor that already has a mission
  // is refused.
  check_restore_preconditions(z, std::string(identity));
  return z;
}

// Begins a mission on the executor the way plan execution does.
void begin(Zorid& z, std::string_view task = kTask) {
  mission::MissionStart start;
  start.workspace_root = z.tool_context.root;
  start.run_id = "run";
  start.step_ceiling = z.settings.max_steps;
  // Empty on an executor without persistence, which is how the precondition test begins a mission
  // that can no longer be given an identity.
  start.checkpoint_policy_identity = z.policy_identity;
  mission::begin_mission(start, {z.environment, z.missions_begun, z.mission, z.mission_lock},
                         task, {});
  // The checkpoint carries z.task, and a restore compares it with the contract the mission began
  // with, so both have to be the same text.
  z.task = std::string(task);
}

// An executor that has done some work on a mission and checkpointed it.
struct Saved {
  std::string mission_id;
};

// The executor is local, so its mission lock goes with it on return and a fresh executor can
// resume. The adjust callback runs after the default state is set and before the checkpoint, so it
// can override any of that state.
Saved run_and_checkpoint(const std::filesystem::path& root,
                         const std::function<void(Zorid&)>& adjust = {}) {
  Zorid z = persisted_executor(root);
  begin(z);
  // The call t1 has its result right after it; a conversation with an open call could not be
  // resumed.
  z.messages = {text(Role::user, "Task: make the parser strict"), use("t1"), result("t1"),
                text(Role::assistant, "done")};
  // gone.txt is written by none of the callers, so the checkpoint records it as absent. Creating
  // it later counts as a change to the workspace, just as editing src/a.txt does.
  z.changed = {"src/a.txt", "gone.txt"};
  z.attempt_seq = 2;
  z.current_attempt = "attempt-2";
  z.attempt_parent = "attempt-1";
  z.plan_remainder = {"add tests"};
  z.require_action = true;
  if (adjust) adjust(z);
  // Runs while the mission is still held, and last, so that nothing moves the mission on past this
  // checkpoint.
  checkpoint_conversation(z);
  return {z.mission->state.identity.mission_id};
}

// MCP and delegated tools are looked for before the dry run, which decides the message when both
// apply: the last row asks for a dry run and still gets the MCP refusal. A configuration file in
// the workspace counts as much as the option does.
TEST(RestoreSupport, RefusesWhatACheckpointCannotReproduce) {
  const std::string mcp = "conversation restore does not yet support MCP or delegated tools";
  const std::string preview = "preview overlays cannot yet be restored from conversation checkpoints";
  const struct {
    const char* name;
    RestoreSetup setup;
    const char* file;
    std::string error;
  } cases[] = {
      {"plain", {}, nullptr, ""},
      {"delegate", {.delegate = true}, nullptr, mcp},
      {"mcp option", {.mcp_config = true}, nullptr, mcp},
      {"workspace mcp", {}, ".vireton/mcp.json", mcp},
      {"legacy mcp", {}, ".sarnovel/mcp.json", mcp},
      {"dry run", {.dry_run = true}, nullptr, preview},
      {"mcp before dry run", {.dry_run = true}, ".vireton/mcp.json", mcp},
  };
  for (const auto& c : cases) {
    TempDir ws;
    if (c.file) ws.write(c.file, "{}");
    // failure() gives the text of what was thrown, and an empty string when nothing was, so the
    // plain row with its empty error stands for a setup that is accepted.
    EXPECT_EQ(failure([&] { check_conversation_restore_supported(ws.path(), c.setup); }), c.error)
        << c.name;
  }
}

TEST(RestorePreconditions, TurnPersistenceOnOnlyForAFreshRealRun) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path()));
  EXPECT_EQ(failure([&] { check_restore_preconditions(z, ""); }),
            "checkpoint policy identity is required");
  // A refused call leaves the identity unset, so persistence stays off.
  EXPECT_FALSE(z.policy_identity);
  check_restore_preconditions(z, "first");
  // Until a mission begins the identity may still be replaced; the later one counts.
  check_restore_preconditions(z, "second");
  EXPECT_EQ(z.policy_identity, "second");

  Zorid dry = executor_new(parts_for(ws.path()));
  dry.tool_context.preview = true;
  EXPECT_EQ(failure([&] { check_restore_preconditions(dry, "x"); }),
            "preview overlays cannot yet be restored from conversation checkpoints");

  Zorid begun = executor_new(parts_for(ws.path()));
  // Begun without an identity. Turning persistence on afterwards is refused, and the identity has
  // to stay unset.
  begin(begun);
  EXPECT_EQ(failure([&] { check_restore_preconditions(begun, "x"); }),
            "enable checkpoints before starting a mission");
  EXPECT_FALSE(begun.policy_identity);
}

// Think of a set of open ids: an assistant call opens its id, a user result closes it, and the set
// has to be empty at the end. The sequence use a, result a, use a, result a passes because a is
// closed before it is opened again; use a, use a fails at the second call. Other messages may
// stand between a call and its result.
TEST(CheckpointConversation, PairsEveryToolCallWithOneResult) {
  const struct {
    const char* name;
    std::vector<Message> messages;
    std::string error;
  } cases[] = {
      {"empty", {}, "empty conversation checkpoint"},
      {"text only", {text(Role::user, "hi")}, ""},
      {"answered", {use("a"), result("a")}, ""},
      {"answered later", {use("a"), text(Role::user, "wait"), result("a")}, ""},
      {"id used again after its result", {use("a"), result("a"), use("a"), result("a")}, ""},
      {"call by the user", {use("a", Role::user), result("a")}, "invalid checkpoint tool call"},
      {"empty id", {use(""), result("")}, "invalid checkpoint tool call"},
      {"pending id again", {use("a"), use("a"), result("a")}, "invalid checkpoint tool call"},
      {"result in assistant message", {use("a"), result("a", Role::assistant)},
       "unmatched checkpoint tool result"},
      {"result never asked for", {result("b")}, "unmatched checkpoint tool result"},
      {"second result", {use("a"), result("a"), result("a")}, "unmatched checkpoint tool result"},
      {"unanswered", {text(Role::user, "go"), use("a")}, "checkpoint contains unresolved tool calls"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(failure([&] { check_checkpoint_conversation(c.messages); }), c.error) << c.name;
  }
}

// Leaves policy_parts and originals unset. Their JSON members are then not written, so this state
// stands for a payload that has just the eleven basic members, and later tests compare against it
// when an extra member is to be ignored.
ConversationState sample_state() {
  ConversationState s;
  s.policy_hash = std::string(64, 'a');
  s.task = "t";
  s.messages = {use("x"), result("x")};
  s.changed = {"a.txt", "b/c.txt"};
  // Keyed by full path, unlike the relative names in changed. A missing hash stands for a file
  // that was not there when the state was captured.
  s.changed_hashes = {{"/w/a.txt", std::string(64, 'b')}, {"/w/b/c.txt", std::nullopt}};
  s.require_action = false;
  s.attempt_seq = 3;
  s.current_attempt = "attempt-3";
  s.attempt_parent = "attempt-2";
  s.plan_remainder = {"one", "two"};
  s.quota = RecoveryQuota{std::nullopt, 5000, {7, 1200}};
  return s;
}

// Goes through json::parse instead of an nlohmann value, because an nlohmann object holds one
// value per key and a repeated member would be lost before the reader could refuse it.
ConversationState read_text(std::string_view text) {
  return read_conversation_state(json::parse(text));
}

TEST(ConversationStateJson, WritesSortedObjectsAndReadsBothForms) {
  const ConversationState s = sample_state();
  const nlohmann::json j = conversation_state_to_json(s);
  const std::string dumped = j.dump();
  // The dumped order is by name, not by declaration: attempt_parent comes before attempt_seq
  // although the array form below has them the other way round.
  EXPECT_LT(dumped.find("\"attempt_parent\""), dumped.find("\"attempt_seq\""));
  EXPECT_LT(dumped.find("\"changed\""), dumped.find("\"changed_hashes\""));
  EXPECT_EQ(j["quota"]["spent"], (nlohmann::json{{"requests", 7}, {"tokens", 1200}}));
  EXPECT_EQ(read_conversation_state(j), s);

  // The array form: the members in declaration order.
  nlohmann::json array = nlohmann::json::array();
  for (const char* name : {"policy_hash", "task", "messages", "changed", "changed_hashes",
                           "require_action", "attempt_seq", "current_attempt", "attempt_parent",
                           "plan_remainder", "quota"}) {
    array.push_back(j[name]);
  }
  EXPECT_EQ(read_conversation_state(array), s);
  // The quota has an array form of its own, nested in the outer one: no request limit, 5000
  // tokens, and the spent pair 7 and 1200.
  nlohmann::json quota_array = {nullptr, 5000, {7, 1200}};
  // Index 10 is the last of the eleven members, the quota. The outer array and the nested records
  // may use different forms, and the result is still the same state.
  array[10] = quota_array;
  EXPECT_EQ(read_conversation_state(array), s);
}

// The checkpoint's payload exactly as the mission store writes it: every
// object's members in byte order, the messages included, and the values of
// a tool call's input as they were given.
TEST(ConversationStateJson, WritesTheStoredBytes) {
  ConversationState s;
  s.policy_hash = "p";
  s.task = "t";
  // Values that a careless writer would alter: a negative zero that has to keep its sign, an
  // exponent, the largest unsigned 64-bit integer, which a double cannot hold exactly, and a
  // string with a quote, a backslash and a control character.
  nlohmann::json input = {{"zeta", -3},
                          {"alpha", {1.5, 1e300, -0.0, 0.1, 18446744073709551615ULL}},
                          {"path", "a\"b\\c\n\u00e9\x1f"},
                          {"flag", true},
                          {"none", nullptr},
                          {"nested", {{"b", 2}, {"a", nlohmann::json::object()}}}};
  // The lone \xff is not valid UTF-8. It is stored as the replacement character, the bytes EF BF
  // BD, while the valid three-byte sequence before it passes through unchanged.
  s.messages = {
      text(Role::user, "Task: \"quote\" \t tab \x01 \xe2\x82\xac bad \xff end"),
      Message{Role::assistant,
              {Content::Text{"calling"}, Content::ToolUse{"t1", "read_file", input}}},
      Message{Role::user, {Content::ToolResult{"t1", "line\r\nnext", true}}},
  };
  s.changed = {"a.txt"};
  s.changed_hashes = {{"/w/a.txt", std::nullopt}};
  s.attempt_seq = 1;
  s.current_attempt = "attempt-1";
  s.quota = RecoveryQuota{7, std::nullopt, {1, 2}};

  std::string stored;
  json::Writer(stored).generic(conversation_state_to_json(s));
  EXPECT_EQ(
      stored,
      R"({"attempt_parent":null,"attempt_seq":1,"changed":["a.txt"],)"
      R"("changed_hashes":{"/w/a.txt":null},"current_attempt":"attempt-1",)"
      R"("messages":[{"content":[{"kind":"text","text":"Task: \"quote\" \t tab \u0001 )"
      "\xe2\x82\xac bad \xef\xbf\xbd end"
      R"("}],"role":"user"},{"content":[{"kind":"text","text":"calling"},)"
      R"({"id":"t1","input":{"alpha":[1.5,1e300,-0.0,0.1,18446744073709551615],"flag":true,)"
      R"("nested":{"a":{},"b":2},"none":null,"path":"a\"b\\c\n)"
      "\xc3\xa9"
      R"(\u001f","zeta":-3},"kind":"tool_use","name":"read_file"}],"role":"assistant"},)"
      R"({"content":[{"content":"line\r\nnext","id":"t1","is_error":true,"kind":"tool_result"}],)"
      R"("role":"user"}],"plan_remainder":[],"policy_hash":"p",)"
      R"("quota":{"max_requests":7,"max_tokens":null,"spent":{"requests":1,"tokens":2}},)"
      R"("require_action":null,"task":"t"})");
}

// What the policy hash was taken over travels in the object form only,
// and a form of it this version does not know is passed over.
TEST(ConversationStateJson, PolicyPartsTravelInTheObjectFormOnly) {
  ConversationState s = sample_state();
  s.policy_parts = {{"dudavav.max_steps", "20"}, {"engine", "\"anthropic:m\""}};
  const nlohmann::json j = conversation_state_to_json(s);
  EXPECT_EQ(j["policy_parts"],
            (nlohmann::json{{"dudavav.max_steps", "20"}, {"engine", "\"anthropic:m\""}}));
  EXPECT_EQ(read_conversation_state(j), s);
  // An empty set of parts is left out altogether and not written as an empty object.
  EXPECT_FALSE(conversation_state_to_json(sample_state()).contains("policy_parts"));

  nlohmann::json odd = j;
  // An array where an object is expected. It is not an error: the state reads as if the member
  // were absent, which is why the result equals the plain sample.
  odd["policy_parts"] = nlohmann::json::array({1, 2});
  EXPECT_EQ(read_conversation_state(odd), sample_state());
}

// A mission's changed files as they stood before it: one it made (null),
// one whose text was kept, one too large for the checkpoint (its digest
// only), and one whose digest is not known either.
tools::OriginalFiles some_originals() {
  return {{"made.py", tools::OriginalFile{.existed = false, .sha256 = {}, .text = {}}},
          {"src/a.txt",
           tools::OriginalFile{.existed = true, .sha256 = std::string(64, 'e'), .text = "alpha\n"}},
          {"big.bin",
           tools::OriginalFile{.existed = true, .sha256 = std::string(64, 'f'), .text = {}}},
          {"odd.txt", tools::OriginalFile{.existed = true, .sha256 = {}, .text = {}}}};
}

// The mission's originals travel in the object form only, read as strictly
// as the other members; a build that does not know them reads the payload
// as if they were not there.
TEST(ConversationStateJson, TheMissionsOriginalsTravelInTheObjectFormOnly) {
  ConversationState s = sample_state();
  s.originals = some_originals();
  const nlohmann::json j = conversation_state_to_json(s);
  // The four forms keep the cases apart: null for a file that did not exist, an object with digest
  // and text, one with the digest alone, and an empty object for a file that existed but of which
  // nothing more is known.
  EXPECT_EQ(
      j["originals"],
      (nlohmann::json{{"big.bin", {{"sha256", std::string(64, 'f')}}},
                      {"made.py", nullptr},
                      {"odd.txt", nlohmann::json::object()},
                      {"src/a.txt", {{"sha256", std::string(64, 'e')}, {"text", "alpha\n"}}}}));
  EXPECT_EQ(read_conversation_state(j), s);
  EXPECT_FALSE(conversation_state_to_json(sample_state()).contains("originals"));

  // What a build without them declares: the eleven members, nothing else.
  static constexpr json::Field kOlderFields[] = {
      {"policy_hash"},    {"task"},
      {"messages"},       {"changed"},
      {"changed_hashes"}, {"require_action", json::Presence::optional},
      {"attempt_seq"},    {"current_attempt"},
      {"attempt_parent", json::Presence::optional},
      {"plan_remainder"}, {"quota", json::Presence::optional}};
  // With this surplus rule an object may hold members the shape does not declare, and they are
  // passed over.
  static constexpr json::RecordShape kOlder{.expectation = "struct ConversationState",
                                            .fields = kOlderFields,
                                            .surplus = json::Surplus::fewer_in_array};
  std::string stored;
  json::Writer(stored).generic(j);
  std::size_t read = 0;
  EXPECT_EQ(failure([&] {
              json::read_record(json::parse(stored), kOlder,
                                [&](std::size_t, const json::Value&) { ++read; });
            }),
            "");
  // The payload has twelve members here, the eleven declared ones and originals. The callback is
  // not run for the surplus one, so the count stays at 11.
  EXPECT_EQ(read, 11U);

  nlohmann::json null_member = j;
  // Null means the same as absent, so the state has no originals at all, which is not the same as
  // an empty set of them.
  null_member["originals"] = nullptr;
  EXPECT_EQ(read_conversation_state(null_member), sample_state());

  // The cases are given as text so that a member can be repeated. The payloads lack required
  // members as well; the error in originals comes up first because missing fields are reported
  // after the members have been read.
  const std::string member = j["originals"].dump();
  const struct {
    const char* name;
    std::string text;
    std::string error;
  } refused[] = {
      {"repeated", R"({"originals":)" + member + R"(,"task":"t","originals":)" + member + "}",
       "duplicate field `originals`"},
      {"repeated path", R"({"originals":{"a":null,"a":null}})", "duplicate field `a`"},
      {"a text of another type", R"({"originals":{"a":{"text":1}}})",
       "invalid type: integer `1`, expected a string"},
      {"not a map", R"({"originals":"everything"})",
       "invalid type: string \"everything\", expected a map"},
  };
  for (const auto& r : refused) EXPECT_EQ(failure([&] { read_text(r.text); }), r.error) << r.name;
}

// Older builds kept the originals beside a digest of the workspace and the
// baseline they took: the originals are read from there as strictly, and
// the rest is passed over, whatever it holds.
TEST(ConversationStateJson, ReadsTheOriginalsAnOlderBuildKept) {
  nlohmann::json j = conversation_state_to_json(sample_state());
  // Built by writing a state that has originals and taking that one member, so the older payload
  // below holds it in exactly the form the writer gives it.
  nlohmann::json originals = conversation_state_to_json([] {
    ConversationState with = sample_state();
    with.originals = some_originals();
    return with;
  }())["originals"];
  j["baseline"] = {{"census", "a form this build never reads"}};
  j["baseline_workspace"] = {{"digest", std::string(64, 'd')}, {"originals", originals}};
  ConversationState want = sample_state();
  want.originals = some_originals();
  EXPECT_EQ(read_conversation_state(j), want);

  // Where both are there, the newer form stands.
  nlohmann::json both = j;
  // An empty object is still a value. It wins over the four files kept in the older place, and the
  // state gets an empty set of originals instead of none.
  both["originals"] = nlohmann::json::object();
  want.originals = tools::OriginalFiles{};
  EXPECT_EQ(read_conversation_state(both), want);

  nlohmann::json null_member = j;
  // A null in the older place reads as nothing kept, as it does for the newer member.
  null_member["baseline_workspace"] = nullptr;
  EXPECT_EQ(read_conversation_state(null_member), sample_state());

  // The digest is required although its value is not used. The second row supplies it so that
  // reading gets as far as the repeated path.
  for (const auto& [text, error] : std::vector<std::pair<std::string, std::string>>{
           {R"({"baseline_workspace":{"originals":{}}})", "missing field `digest`"},
           {R"({"baseline_workspace":{"digest":"d","originals":{"a":null,"a":null}}})",
            "duplicate field `a`"}}) {
    EXPECT_EQ(failure([&] { read_text(text); }), error) << text;
  }
}

// The originals take no part in what a resume compares: the checkpoint
// keeps every changed file's, as the processes before kept them and as
// this one found them.
TEST(CaptureConversationState, KeepsTheOriginalsApartFromWhatAResumeCompares) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  Zorid z = persisted_executor(ws.path());
  begin(z);
  z.messages = {text(Role::user, "go")};
  // Listed as changed without a write through the tools, so the edit history has nothing on it.
  // The capture can then say only that the file existed, with neither digest nor text.
  z.changed = {"src/a.txt"};
  ConversationState without = capture_conversation_state(z);
  EXPECT_EQ(without.originals,
            (tools::OriginalFiles{
                {"src/a.txt", tools::OriginalFile{.existed = true, .sha256 = {}, .text = {}}}}));
  // Four originals are handed over but only src/a.txt is in z.changed, so the capture keeps that
  // one and drops the other three.
  z.vurori.ladder.baseline = tools::BaselineStatus::to_take_again(some_originals());
  ConversationState with = capture_conversation_state(z);
  EXPECT_EQ(with.originals,
            (tools::OriginalFiles{{"src/a.txt", some_originals().at("src/a.txt")}}));
  // With the originals taken out, the two captures have to be equal in every other member.
  with.originals.reset();
  without.originals.reset();
  EXPECT_EQ(with, without);
}

TEST(ConversationStateJson, ReadsWithTheRecordRules) {
  const std::string full = conversation_state_to_json(sample_state()).dump();
  nlohmann::json sparse = nlohmann::json::parse(full);
  // These three members are optional and read as unset when absent. The unknown later_member is
  // passed over, so a payload with members added later can still be read.
  sparse.erase("require_action");
  sparse.erase("attempt_parent");
  sparse.erase("quota");
  sparse["later_member"] = 1;
  const ConversationState read = read_conversation_state(sparse);
  EXPECT_FALSE(read.require_action);
  EXPECT_FALSE(read.attempt_parent);
  EXPECT_FALSE(read.quota);

  nlohmann::json twelve = nlohmann::json::parse(full);
  nlohmann::json long_array = nlohmann::json::array();
  for (const char* name : {"policy_hash", "task", "messages", "changed", "changed_hashes",
                           "require_action", "attempt_seq", "current_attempt", "attempt_parent",
                           "plan_remainder", "quota"}) {
    long_array.push_back(twelve[name]);
  }
  // Copied before the extra element is added below, so from the same eleven members come one array
  // that is an element short and one that is an element too long. Unlike an object, an array has
  // to have the exact length.
  nlohmann::json ten(long_array.begin(), long_array.begin() + 10);
  long_array.push_back(1);

  const struct {
    const char* name;
    std::function<void()> read;
    std::string error;
  } cases[] = {
      {"ten elements", [&] { read_conversation_state(ten); },
       "invalid length 10, expected struct ConversationState with 11 elements"},
      {"twelve elements", [&] { read_conversation_state(long_array); },
       "invalid length 12, expected fewer elements in array"},
      {"repeated member", [&] { read_text(R"({"task":"a","task":"b"})"); },
       "duplicate field `task`"},
      {"missing member", [&] { read_text(R"({"policy_hash":"a"})"); }, "missing field `task`"},
      {"not a record", [&] { read_text("7"); },
       "invalid type: integer `7`, expected struct ConversationState"},
      {"quota of another type",
       [&] {
         nlohmann::json j = nlohmann::json::parse(full);
         j["quota"] = "lots";
         read_conversation_state(j);
       },
       "invalid type: string \"lots\", expected struct RecoveryQuota"},
      {"short quota", [&] { read_recovery_quota(json::parse("[1,2]")); },
       "invalid length 2, expected struct RecoveryQuota with 3 elements"},
      {"short snapshot", [&] { read_quota_snapshot(json::parse("[1]")); },
       "invalid length 1, expected struct QuotaSnapshot with 2 elements"},
      {"negative count",
       [&] {
         nlohmann::json j = nlohmann::json::parse(full);
         // The count is unsigned, so a negative number is an error of value and not of type, and
         // it is not wrapped into a large count.
         j["attempt_seq"] = -1;
         read_conversation_state(j);
       },
       "invalid value: integer `-1`, expected u64"},
  };
  for (const auto& c : cases) EXPECT_EQ(failure(c.read), c.error) << c.name;
}

TEST(CheckpointConversation, WritesNothingWhilePersistenceIsOff) {
  TempDir ws;
  Zorid off = executor_new(parts_for(ws.path()));
  // An unanswered call would be refused by the pairing check, so the silent return shows that
  // persistence is looked at first.
  off.messages = {use("dangling")};
  checkpoint_conversation(off);  // neither checked nor written
  EXPECT_FALSE(std::filesystem::exists(ws.path() / ".vireton" / "missions"));

  Zorid on = persisted_executor(ws.path());
  on.messages = {text(Role::user, "hello")};
  // With persistence on, a missing mission is an error and not a silent skip.
  EXPECT_EQ(failure([&] { checkpoint_conversation(on); }), "no mission to checkpoint");
}

TEST(RestoreFromCheckpoint, InstallsTheConversationAndHoldsTheMission) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  const Saved saved = run_and_checkpoint(ws.path());

  Zorid z = persisted_executor(ws.path());
  restore_from_checkpoint(z, saved.mission_id);
  EXPECT_EQ(z.task, kTask);
  ASSERT_EQ(z.messages.size(), 4U);
  EXPECT_EQ(z.messages[1], use("t1"));
  EXPECT_EQ(z.changed, (std::set<std::filesystem::path>{"gone.txt", "src/a.txt"}));
  EXPECT_EQ(z.attempt_seq, 2U);
  EXPECT_EQ(z.current_attempt, "attempt-2");
  EXPECT_EQ(z.attempt_parent, "attempt-1");
  EXPECT_EQ(z.plan_remainder, std::vector<std::string>{"add tests"});
  EXPECT_EQ(z.require_action, true);
  ASSERT_TRUE(z.mission);
  EXPECT_EQ(z.mission->state.identity.mission_id, saved.mission_id);
  EXPECT_TRUE(z.environment);
  EXPECT_TRUE(z.mission_lock);
  // None is taken on the changed workspace: it is taken again with the
  // mission's files as the checkpoint kept them.
  const tools::OriginalFile unknown{.existed = true, .sha256 = {}, .text = {}};
  EXPECT_EQ(z.vurori.ladder.baseline,
            tools::BaselineStatus::to_take_again({{"gone.txt", unknown}, {"src/a.txt", unknown}}));

  // The lock keeps a second executor out until the first is dropped.
  Zorid second = persisted_executor(ws.path());
  // The message goes on after this text. rfind with position 0 can match only at the very start,
  // so the comparison with 0 is a test for the prefix.
  EXPECT_EQ(failure([&] { restore_from_checkpoint(second, saved.mission_id); })
                .rfind("mission already has an active executor", 0),
            0U);
  EXPECT_TRUE(second.messages.empty());
  // Assigning a new executor drops the old one and with it the mission lock; the same second
  // executor, left untouched by its refusal, can then restore.
  z = persisted_executor(ws.path());
  restore_from_checkpoint(second, saved.mission_id);
  EXPECT_EQ(second.messages.size(), 4U);
}

// Each row spoils one thing at one of three moments: on the executor that writes the checkpoint,
// in the workspace between the two runs, or on the executor that resumes. Whatever the reason for
// the refusal, the resuming executor must end without messages of the checkpoint, task, mission or
// lock.
TEST(RestoreFromCheckpoint, RefusesEveryMismatchAndLeavesTheExecutorAsItWas) {
  const std::string changed = "checkpoint workspace files changed; review before resuming: ";
  const std::string ways = " since the checkpoint; undo that edit to resume the mission, or "
                           "begin a new mission";
  const struct {
    const char* name;
    std::function<void(Zorid&)> before_checkpoint;  // on the writing executor
    std::function<void(const TempDir&)> meanwhile;  // on the workspace
    std::function<void(Zorid&)> restoring;          // on the fresh executor
    std::string error;
  } cases[] = {
      {"messages already", {}, {}, [](Zorid& z) { z.messages = {text(Role::user, "x")}; },
       "restore requires a fresh executor"},
      {"persistence off", {}, {}, [](Zorid& z) { z.policy_identity.reset(); },
       "conversation persistence is not enabled"},
      {"other identity", {}, {},
       [](Zorid& z) { z.policy_identity = "Config { engine: Ollama };steps=20"; },
       "checkpoint execution policy or provider differs: the engine (--engine): was Anthropic, "
       "now Ollama"},
      {"identity of another form", {}, {}, [](Zorid& z) { z.policy_identity = "other"; },
       "checkpoint execution policy or provider differs: the run's settings: changed"},
      {"other settings", {}, {}, [](Zorid& z) { z.settings.max_steps = 50; },
       "checkpoint execution policy or provider differs: --max-steps: was 20, now 50"},
      {"task is not the contract", [](Zorid& z) { z.task = "something else"; }, {}, {},
       "checkpoint task/contract mismatch"},
      {"changed file edited", {}, [](const TempDir& ws) { ws.write("src/a.txt", "beta\n"); }, {},
       changed + "src/a.txt was edited" + ways},
      {"deleted file re-created", {}, [](const TempDir& ws) { ws.write("gone.txt", ""); }, {},
       changed + "gone.txt was created" + ways},
      {"changed files deleted and edited, one of a name with a line break",
       [](Zorid& z) { z.changed.insert("odd\nname.txt"); },
       [](const TempDir& ws) {
         // Both files differ from the checkpoint now, so the refusal names both, in path order,
         // and speaks of those edits in the plural. gone.txt is still absent as recorded and is
         // not named. The line break in the file name is shown as \\n, which keeps the message on
         // one line.
         std::filesystem::remove(ws.path() / "src" / "a.txt");
         ws.write("odd\nname.txt", "made meanwhile\n");
       },
       {},
       changed + "odd\\nname.txt was created, src/a.txt was deleted since the checkpoint; undo "
                 "those edits to resume the mission, or begin a new mission"},
      {"quota only in the checkpoint",
       [](Zorid& z) { z.quota = engine::EngineQuota::create(10, std::nullopt, 1); }, {}, {},
       "checkpoint quota configuration differs"},
      {"quota only in the executor", {}, {},
       [](Zorid& z) { z.quota = engine::EngineQuota::create(10, std::nullopt, 1); },
       "checkpoint quota configuration differs"},
      {"other quota limits",
       [](Zorid& z) { z.quota = engine::EngineQuota::create(10, std::nullopt, 1); }, {},
       [](Zorid& z) { z.quota = engine::EngineQuota::create(11, std::nullopt, 1); },
       "checkpoint quota limits differ from the configured limits"},
  };
  for (const auto& c : cases) {
    TempDir ws;
    ws.write("src/a.txt", "alpha\n");
    const Saved saved = run_and_checkpoint(ws.path(), c.before_checkpoint);
    if (c.meanwhile) c.meanwhile(ws);
    Zorid z = persisted_executor(ws.path());
    if (c.restoring) c.restoring(z);
    // Taken after the restoring step, because one row puts a message in beforehand and that
    // message has to survive the refusal.
    const auto messages_before = z.messages;
    EXPECT_EQ(failure([&] { restore_from_checkpoint(z, saved.mission_id); }), c.error) << c.name;
    EXPECT_EQ(z.messages, messages_before) << c.name;
    EXPECT_FALSE(z.mission) << c.name;
    EXPECT_FALSE(z.mission_lock) << c.name;
    EXPECT_TRUE(z.task.empty()) << c.name;
    EXPECT_TRUE(z.vurori.baseline_enabled) << c.name;
    // The lock was let go: a well-formed executor can still resume.
    if (!c.restoring) continue;
    // Only rows that spoiled the resuming executor get here; the others have a checkpoint or a
    // workspace that would be refused again.
    Zorid good = persisted_executor(ws.path());
    // Success is not required: where the checkpoint holds a quota, this executor without one is
    // refused for that. What matters is that the refusal is not about an active executor, which
    // would mean the failed restore still held the lock.
    EXPECT_EQ(failure([&] { restore_from_checkpoint(good, saved.mission_id); })
                  .find("active executor"),
              std::string::npos)
        << c.name;
  }
}

// A resumed run takes its baseline again where the workspace shows as it
// was before the mission, with the originals the checkpoint kept put back;
// a checkpoint of an older build kept them beside its baseline, or not at
// all: then only a mission that had changed nothing can have one taken.
// An executor that takes no baselines is left to take none.
TEST(RestoreFromCheckpoint, LeavesTheBaselineToTakeAgainWithTheMissionsOriginals) {
  const tools::OriginalFile unknown{.existed = true, .sha256 = {}, .text = {}};
  const tools::OriginalFiles kept = {{"gone.txt", unknown}, {"src/a.txt", unknown}};
  // The status expected when files were changed but their originals were not kept: nothing could
  // then be put back.
  const tools::BaselineStatus lost = tools::BaselineStatus::lost(
      "the checkpoint did not keep the mission's files as they were before it");
  const struct {
    const char* name;
    std::function<void(nlohmann::json&)> older;  // the payload as an older build wrote it
    bool changed_nothing;
    bool baselines;  // the resuming executor's
    tools::BaselineStatus want;
  } cases[] = {
      {"kept", {}, false, true, tools::BaselineStatus::to_take_again(kept)},
      {"kept, resumed where baselines are off", {}, false, false, tools::BaselineStatus{}},
      {"kept beside an older build's baseline",
       [](nlohmann::json& j) {
         j["baseline"] = {{"census", nullptr}};
         // Copies the originals into the older place, so it has to run before they are erased from
         // the newer one.
         j["baseline_workspace"] = {{"digest", std::string(64, 'd')},
                                    {"originals", j["originals"]}};
         j.erase("originals");
       },
       false, true, tools::BaselineStatus::to_take_again(kept)},
      {"an older build's baseline alone",
       [](nlohmann::json& j) {
         j["baseline"] = {{"census", nullptr}};
         j.erase("originals");
       },
       false, true, lost},
      {"none kept", [](nlohmann::json& j) { j.erase("originals"); }, false, true, lost},
      {"none kept, resumed where baselines are off",
       [](nlohmann::json& j) { j.erase("originals"); }, false, false, tools::BaselineStatus{}},
      {"none kept of a mission that changed nothing",
       [](nlohmann::json& j) { j.erase("originals"); }, true, true,
       tools::BaselineStatus::to_take_again({})},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir ws;
    ws.write("src/a.txt", "alpha\n");
    Zorid writer = persisted_executor(ws.path());
    begin(writer);
    writer.messages = {text(Role::user, "go")};
    // Left empty, there is nothing to put back, so even a payload without originals allows the
    // baseline to be taken again.
    if (!c.changed_nothing) writer.changed = {"src/a.txt", "gone.txt"};
    nlohmann::json payload = conversation_state_to_json(capture_conversation_state(writer));
    if (c.older) c.older(payload);
    // Written straight to the store, because checkpoint_conversation would capture the current
    // form again and lose the older shape given to the payload.
    mission::write_conversation_checkpoint(*writer.mission, payload);
    const std::string id = writer.mission->state.identity.mission_id;
    // Replacing the writer lets go of its mission and lock; without this the resume below would
    // find the mission held.
    writer = executor_new(parts_for(ws.path()));

    // A resumed run's own checkpoint keeps the originals on.
    for (int resume = 1; resume <= (c.older ? 1 : 2); ++resume) {
      // Payloads of the current form are resumed twice, the second time from the checkpoint the
      // first resumed run wrote. An older form is gone once that checkpoint is written, so one
      // resume is enough for it.
      SCOPED_TRACE(fmt::format("resume {}", resume));
      Zorid z = persisted_executor(ws.path());
      z.vurori.baseline_enabled = c.baselines;
      // A leftover that equals none of the expected values, so the restore has to have replaced
      // it, even in the rows where baselines are off and the status goes back to its default.
      z.vurori.ladder.baseline = tools::BaselineStatus::lost("from before");
      restore_from_checkpoint(z, id);
      EXPECT_EQ(z.vurori.ladder.baseline, c.want);
      EXPECT_EQ(z.vurori.ladder.root, z.tool_context.root);
      // Supplies the checkpoint for the next round; the lock is let go when z ends with this
      // iteration.
      checkpoint_conversation(z);
    }
  }
}

TEST(RestoreFromCheckpoint, KeepsADeletedFileDeletedAndRaisesTheSpentQuota) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  const Saved saved = run_and_checkpoint(ws.path(), [](Zorid& z) {
    z.quota = engine::EngineQuota::with_spent(10, 900, 1, 4, 300);
  });
  Zorid z = persisted_executor(ws.path());
  // The limits are the same as in the checkpoint, so the restore is accepted, but the amounts
  // spent differ in both directions. Each is raised to the larger one: of 4 and 1 requests 4
  // stand, of 300 and 500 tokens 500, so a resume does not give spent quota back.
  z.quota = engine::EngineQuota::with_spent(10, 900, 1, 1, 500);
  restore_from_checkpoint(z, saved.mission_id);
  EXPECT_EQ(z.quota->spent(), (QuotaSnapshot{4, 500}));
}

TEST(RestoreFromCheckpoint, RefusesAPayloadWithAnUnansweredCall) {
  TempDir ws;
  Zorid writer = persisted_executor(ws.path());
  begin(writer);
  writer.messages = {use("t1")};
  // Put together by hand and written to the store directly, to get a payload with an open call on
  // disk. Policy hash and task are the right ones, so it is the unanswered call that the restore
  // refuses.
  ConversationState state;
  state.policy_hash = conversation_policy_hash(writer);
  state.task = std::string(kTask);
  state.messages = writer.messages;
  mission::write_conversation_checkpoint(*writer.mission, conversation_state_to_json(state));
  const std::string id = writer.mission->state.identity.mission_id;
  writer = executor_new(parts_for(ws.path()));

  Zorid z = persisted_executor(ws.path());
  EXPECT_EQ(failure([&] { restore_from_checkpoint(z, id); }),
            "checkpoint contains unresolved tool calls");
}

// A checkpoint written before it kept what its policy hash was taken over
// is refused in the words it always was.
TEST(RestoreFromCheckpoint, ACheckpointWithoutPolicyPartsIsRefusedWithoutNamingAnything) {
  TempDir ws;
  Zorid writer = persisted_executor(ws.path());
  begin(writer);
  writer.messages = {text(Role::user, "go")};
  ConversationState state = capture_conversation_state(writer);
  // Without this the clearing below might change nothing, and the test would not show what a
  // payload without parts does.
  ASSERT_FALSE(state.policy_parts.empty());
  state.policy_parts.clear();
  mission::write_conversation_checkpoint(*writer.mission, conversation_state_to_json(state));
  const std::string id = writer.mission->state.identity.mission_id;
  writer = executor_new(parts_for(ws.path()));

  Zorid z = persisted_executor(ws.path());
  // The same change as in the row for other settings above, where the message names --max-steps
  // with both values. The hash alone shows the difference but cannot say which setting it is.
  z.settings.max_steps = 50;
  EXPECT_EQ(failure([&] { restore_from_checkpoint(z, id); }),
            "checkpoint execution policy or provider differs");
}

TEST(RestoreFromCheckpoint, RefusesAMissionThatMovedOnAfterItsCheckpoint) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  std::string id;
  {
    Zorid z = persisted_executor(ws.path());
    begin(z);
    z.messages = {text(Role::user, "go")};
    checkpoint_conversation(z);
    // Adds an event after the checkpoint. Resuming would take up a conversation that knows nothing
    // of this phase, so it is refused. The block then ends and drops the executor with its lock.
    mission::record_phase_transition(z.mission, records::MissionPhase::plan, "moved on");
    id = z.mission->state.identity.mission_id;
  }
  Zorid z = persisted_executor(ws.path());
  EXPECT_EQ(failure([&] { restore_from_checkpoint(z, id); }),
            "mission advanced beyond this checkpoint; review interrupted work");
}

// A resume opens the mission under its lock: what a writer stopped midway
// left there is removed, and the checkpoint the journal records is kept.
TEST(RestoreFromCheckpoint, RemovesWhatAStoppedWriterLeft) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  const Saved saved = run_and_checkpoint(ws.path());
  const mission::Mission at = mission::replay_mission(ws.path(), saved.mission_id);
  // An earlier checkpoint whose event was never written, bound where the
  // recorded one is.
  const nlohmann::json recorded = json::to_generic(json::parse(fs::read_whole_file(
      at.dir / (*at.state.identity.last_safe_checkpoint + ".json"), 1 << 20)));
  // Takes the journal hash of the recorded checkpoint but an earlier revision. Doubled braces are
  // how fmt writes a single one, so the text is a complete checkpoint document with an empty
  // payload.
  const std::string orphan = fmt::format(
      R"({{"journal_hash":"{}","mission_id":"{}","payload":{{}},"revision":{},)"
      R"("schema":"vireton-conversation/v1"}})",
      recorded.at("journal_hash").get<std::string>(), saved.mission_id, at.sequence - 1);
  // Two kinds of leftover: a temporary snapshot that was never completed, and a whole checkpoint
  // that no event refers to. The second carries the SHA-256 of its own content in its name, so
  // only the missing event tells it from a valid one.
  const std::filesystem::path left[] = {
      at.dir / "snapshots" / ".00000000000000000032.tmp",
      at.dir / ("conversation-" + sha256_hex(orphan) + ".json"),
  };
  ws.write(left[0].lexically_relative(ws.path()).string(), "{\n  \"schema_version\"");
  ws.write(left[1].lexically_relative(ws.path()).string(), orphan);

  Zorid z = persisted_executor(ws.path());
  restore_from_checkpoint(z, saved.mission_id);
  for (const auto& path : left) EXPECT_FALSE(std::filesystem::exists(path)) << path;
  // Cleaning up has to leave the checkpoint the journal names, or the mission could not be resumed
  // again.
  EXPECT_TRUE(std::filesystem::exists(
      at.dir / (*z.mission->state.identity.last_safe_checkpoint + ".json")));
}

// A run stopped while appending its checkpoint's event leaves any part of
// that line, or none of it, at the journal's end; the checkpoint itself was
// synced before. Cut at any byte, the mission resumes from that checkpoint.
TEST(RestoreFromCheckpoint, ResumesWhenTheCheckpointsEventIsTornAtAnyByte) {
  TempDir ws;
  ws.write("src/a.txt", "alpha\n");
  const Saved saved = run_and_checkpoint(ws.path());
  const mission::Mission at = mission::replay_mission(ws.path(), saved.mission_id);
  const std::string id = *at.state.identity.last_safe_checkpoint;
  const std::string whole = fs::read_whole_file(at.journal_path, 1 << 20);
  // Starting at size - 2 skips the newline that ends the file and finds the one before the last
  // line. For a journal of a\\nbc\\n, five bytes long, the newline is found at 1, the last line
  // starts at 2, and its length without the newline is 2.
  const std::size_t last_start = whole.rfind('\n', whole.size() - 2) + 1;
  const std::size_t last_len = whole.size() - 1 - last_start;
  ASSERT_NE(whole.find(id, last_start), std::string::npos) << "the last line records it";

  // From 0, where nothing of the line was written, up to last_len, where just its newline is
  // missing.
  for (std::size_t cut = 0; cut <= last_len; ++cut) {
    SCOPED_TRACE(fmt::format("cut at {} of {}", cut, last_len));
    // Cut from the saved text every time, because each resume brings the journal back to its full
    // sequence, as the check on the sequence below shows.
    fs::atomic_write(at.journal_path, whole.substr(0, last_start + cut));
    Zorid z = persisted_executor(ws.path());
    ASSERT_EQ(failure([&] { restore_from_checkpoint(z, saved.mission_id); }), "");
    EXPECT_EQ(z.mission->state.identity.last_safe_checkpoint, id);
    EXPECT_EQ(z.mission->sequence, at.sequence);
    ASSERT_EQ(z.messages.size(), 4U);
    EXPECT_EQ(z.messages[1], use("t1"));
    EXPECT_EQ(z.plan_remainder, std::vector<std::string>{"add tests"});
  }
}

// ---- A resumed mission's baseline is taken again ----

constexpr std::string_view kTwoTests = "def test_a():\n    pass\n\n\ndef test_b():\n    pass\n";
constexpr std::string_view kOneTest = "def test_a():\n    pass\n";
// An original of which everything is kept, so it can be put back; the digest is that of the text.
tools::OriginalFile text_was(std::string_view text) {
  return tools::OriginalFile{
      .existed = true, .sha256 = sha256_hex(text), .text = std::string(text)};
}
const tools::OriginalFile kNoFileWas{.existed = false, .sha256 = {}, .text = {}};

// Writes through the tools, as the model's calls do.
void tool_write(Zorid& z, std::string_view rel, std::string_view text) {
  // Going through write_workspace_file lets the edit history record what was there before. Files
  // written with ws.write leave no such record, and some tests need just that. The changed set
  // gets the full path here, while originals are keyed by the path relative to the root.
  const std::filesystem::path path = z.tool_context.root / rel;
  tools::write_workspace_file(z.tool_context, path, text);
  z.changed.insert(path);
}

// The workspace a mission begins on.
void write_before(const TempDir& ws) {
  ws.write("tests/test_g.py", kTwoTests);
  ws.write("notes.txt", "alpha\n");
}

// A mission's first run with persistence on: it takes its baseline, drops
// test_b and makes made.py, and checkpoints. Returns the mission's id.
std::string first_run(const TempDir& ws, const std::function<void(Zorid&)>& adjust = {}) {
  Zorid z = persisted_executor(ws.path());
  begin(z);
  // Has to come before the writes below, so that it sees the workspace as the mission found it.
  capture_baseline(z);
  EXPECT_EQ(z.vurori.ladder.baseline.stand(), tools::BaselineStatus::Stand::taken);
  tool_write(z, "tests/test_g.py", kOneTest);
  tool_write(z, "made.py", "x = 1\n");
  z.messages = {text(Role::user, "go"), text(Role::assistant, "done")};
  // Runs before the checkpoint, so files a test changes here are stored as the mission's changes
  // too.
  if (adjust) adjust(z);
  checkpoint_conversation(z);
  return z.mission->state.identity.mission_id;
}

// Restoring only marks the baseline as one to take again; the caller has to call capture_baseline
// to get it.
Zorid resumed(const TempDir& ws, const std::string& mission) {
  Zorid z = persisted_executor(ws.path());
  restore_from_checkpoint(z, mission);
  return z;
}

// Every resumed run takes the baseline again where the workspace shows as
// it is with the mission's changes undone: the census counts test_b the
// mission dropped and a teammate's test that landed meanwhile, not made.py
// it made; the workspace is never touched; and what the resumed run
// changes is undone too the next time.
TEST(ResumedBaseline, IsTakenAgainWithTheMissionsChangesUndone) {
  TempDir ws;
  write_before(ws);
  const std::string mission = first_run(ws);

  ws.write("tests/test_t.py", kOneTest);  // a teammate's test
  Zorid z = resumed(ws, mission);
  EXPECT_EQ(z.vurori.ladder.baseline.stand(), tools::BaselineStatus::Stand::to_take_again);
  capture_baseline(z);
  ASSERT_NE(z.vurori.ladder.baseline.taken(), nullptr);
  // tests/test_g.py holds one test on disk but counts 2, because its original text is used in its
  // place. tests/test_t.py is not among the mission's changes and counts as it stands.
  EXPECT_EQ(z.vurori.ladder.baseline.taken()->census,
            (tools::TestCensus{{"tests/test_g.py", 2}, {"tests/test_t.py", 1}}));
  EXPECT_EQ(ws.read("tests/test_g.py"), kOneTest) << "the workspace is not touched";
  EXPECT_EQ(ws.read("made.py"), "x = 1\n");
  // The resumed run changes notes.txt; what it was before is kept too.
  tool_write(z, "notes.txt", "beta\n");
  checkpoint_conversation(z);
  // Drops the resumed executor and its lock so that the next resume can open the mission.
  z = persisted_executor(ws.path());

  Zorid again = resumed(ws, mission);
  // Collected over two runs: made.py and tests/test_g.py come from the first and were carried on
  // by the second run's checkpoint, notes.txt was added by the second. The test file keeps its
  // text from before the mission and not the one the second run found.
  EXPECT_EQ(again.vurori.ladder.baseline.originals(),
            (tools::OriginalFiles{{"made.py", kNoFileWas},
                                  {"notes.txt", text_was("alpha\n")},
                                  {"tests/test_g.py", text_was(kTwoTests)}}));
  capture_baseline(again);
  ASSERT_NE(again.vurori.ladder.baseline.taken(), nullptr);
  EXPECT_EQ(again.vurori.ladder.baseline.taken()->census,
            (tools::TestCensus{{"tests/test_g.py", 2}, {"tests/test_t.py", 1}}));
}

// Where the baseline cannot be taken again (the text of a changed file
// before the mission was not kept: too large for the checkpoint, not
// UTF-8, never read), the run judges without one and says why.
TEST(ResumedBaseline, IsLostWithWhyWhereItCannotBeTakenAgain) {
  // As long as the checkpoint limit itself, so with the rest of the payload around it the text
  // cannot fit.
  const std::string big(mission::kCheckpointLimit, 'x');
  const struct {
    const char* what;
    std::string name;
    std::optional<std::string> before;  // none: changed by no write the history saw
  } cases[] = {
      {"too large for the checkpoint", "big.txt", big},
      {"not UTF-8", "latin.txt", "caf\xe9\n"},
      {"never read", "unread.txt", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    TempDir ws;
    write_before(ws);
    if (c.before) ws.write(c.name, *c.before);
    const std::string mission = first_run(ws, [&](Zorid& z) {
      if (c.before) {
        // The new text is short and valid UTF-8 in each row, so what fails is keeping the earlier
        // text and not the current one.
        tool_write(z, c.name, "caf\u00e9\n");
        return;
      }
      // Written past the tools and then listed as changed, so the mission answers for the file but
      // no earlier text was recorded.
      ws.write(c.name, "caf\u00e9\n");
      z.changed.insert(ws.path() / c.name);
    });

    Zorid z = resumed(ws, mission);
    // After the restore the baseline still has to be taken; here the attempt ends as lost, with a
    // reason that names the file, and the workspace is left as it was.
    capture_baseline(z);
    const tools::BaselineStatus& status = z.vurori.ladder.baseline;
    EXPECT_EQ(status.stand(), tools::BaselineStatus::Stand::lost);
    EXPECT_EQ(status.why_not_compared(),
              "the workspace could not be shown as it was before the mission's changes: the "
              "text of " +
                  c.name + " before the mission was not kept");
    EXPECT_EQ(ws.read(c.name), "caf\u00e9\n");
  }
}

// Each changed file as the mission found it: as the processes before kept
// it, else the edit history's oldest record since the mission began.
TEST(ResumedBaseline, MissionOriginalsAreWhatTheMissionFirstFound) {
  TempDir ws;
  ws.write("a.txt", "one\n");
  ws.write("b.txt", "kept\n");
  Zorid z = persisted_executor(ws.path());
  tool_write(z, "a.txt", "two\n");  // before the mission
  // Clears the write made before the mission, so that a.txt counts as changed only through the
  // writes that follow.
  z.changed.clear();
  // Marks where the mission begins in the history. Of the records for a.txt, one and two and three
  // were each the text before some write; the oldest after this mark is two, which is what the
  // mission found.
  z.tool_context.history->checkpoint("mission");
  tool_write(z, "a.txt", "three\n");
  tool_write(z, "a.txt", "four\n");
  tool_write(z, "new.txt", "made\n");
  // The history would give kept for this file, but the status set below already holds earlier from
  // a process before, and that one wins.
  tool_write(z, "b.txt", "changed\n");
  // Kept by a process before; gone.txt is no longer the mission's.
  z.vurori.ladder.baseline = tools::BaselineStatus::to_take_again(
      {{"b.txt", text_was("earlier\n")}, {"gone.txt", kNoFileWas}});
  z.changed.insert(ws.path() / "unrecorded.txt");
  // gone.txt is left out although the status holds it, because it is not in z.changed.
  // unrecorded.txt is in there without any record, so it appears with a default entry instead of
  // being dropped.
  EXPECT_EQ(mission_originals(z), (tools::OriginalFiles{{"a.txt", text_was("two\n")},
                                                        {"b.txt", text_was("earlier\n")},
                                                        {"new.txt", kNoFileWas},
                                                        {"unrecorded.txt", {}}}));
}

}  // namespace
}  // namespace vireton::agent
