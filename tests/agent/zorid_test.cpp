#include "vireton/agent/zorid.h"

#include <gtest/gtest.h>

#include "agent/executor_fixture.h"
#include "support/failure.h"
#include "support/temp_dir.h"
#include "vireton/agent/system_prompt.h"
#include "vireton/repo/rovav/gate.h"

namespace vireton::agent {
namespace {

using vireton::testing::TempDir;

using testing::parts_for;

TEST(Executor, NewExecutorHoldsItsArgumentsAndTheDefaults) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path(), {30, 9, 2}, 4096, true));
  EXPECT_EQ(z.system_prompt, kZoridSystemPrompt);
  EXPECT_EQ(z.settings.max_steps, 30U);
  EXPECT_EQ(z.settings.target_steps, 9U);
  EXPECT_EQ(z.settings.stuck_after, 2U);
  EXPECT_EQ(z.settings.max_tokens, 4096U);
  EXPECT_EQ(z.settings.completion_reserve, 4096U);
  EXPECT_EQ(z.settings.protocol_reserve, 512U);
  EXPECT_EQ(z.settings.safety_percent, 80U);
  EXPECT_TRUE(z.settings.judge);
  EXPECT_TRUE(z.settings.compaction_enabled);
  EXPECT_TRUE(z.settings.memory);
  EXPECT_FALSE(z.settings.assigned_tokens);
  EXPECT_FALSE(z.settings.compact_at_tokens);
  EXPECT_EQ(z.compact_threshold, 24000U);
  EXPECT_EQ(z.keep_recent, 6U);
  EXPECT_EQ(z.keep_first, 1U);
  EXPECT_EQ(z.constitution.source, "built-in default");
  EXPECT_TRUE(z.messages.empty());
  EXPECT_TRUE(z.changed.empty());
  EXPECT_EQ(z.attempt_seq, 0U);
  EXPECT_FALSE(z.require_action);
  EXPECT_FALSE(z.policy_identity);
  EXPECT_FALSE(z.relevance_gate);
  ASSERT_TRUE(z.interjections);
  ASSERT_TRUE(z.cancel);
  EXPECT_FALSE(z.cancel->load());
}

TEST(Executor, EpisodesAreReadFromTheWorkspaceAndTheTracerKept) {
  TempDir ws;
  const mission::Episode tried = mission::Episode::Attempt{
      "attempt-1", std::nullopt, "stuck", {"src/lib.rs"}, "FAILED at build", "fix the parser"};
  ws.write(".vireton/episodes.jsonl",
           mission::episode_line(tried, std::chrono::system_clock::time_point{}) +
               "\nnot an episode\n");
  auto parts = parts_for(ws.path());
  parts.tracer = mission::Tracer(ws.path(), "anthropic:model");
  const Zorid z = executor_new(std::move(parts));
  EXPECT_EQ(z.episodes.episodes_path, ws.path() / ".vireton" / "episodes.jsonl");
  EXPECT_EQ(z.episodes.episodes, std::vector<mission::Episode>{tried});
  EXPECT_EQ(z.tracer.label, "anthropic:model");
}

TEST(Executor, NoEpisodeFileGivesNoEpisodes) {
  TempDir ws;
  EXPECT_TRUE(executor_new(parts_for(ws.path())).episodes.episodes.empty());
}

TEST(Executor, TargetAboveMaxIsStoredAsMax) {
  TempDir ws;
  EXPECT_EQ(executor_new(parts_for(ws.path(), {5, 12, 2}, 8192, true)).settings.target_steps, 5U);
}

TEST(Executor, ChildLikeExecutorHasNoJudgeAndNoBaseline) {
  TempDir ws;
  const Zorid child = executor_new(parts_for(ws.path(), {3, 3, 2}, 8192, false));
  EXPECT_FALSE(child.settings.judge);
  EXPECT_FALSE(child.vurori.baseline_enabled);
  EXPECT_EQ(child.vurori.ladder.baseline, tools::BaselineStatus{});
}

TEST(Executor, SharedHandlesReachTheRunningExecutorFromOtherThreads) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path(), {20, 6, 2}, 8192, true));
  const InterjectionHandle steer = z.interjections;
  const auto cancel = z.cancel;
  // The executor moves (as a builder hands it on); the handles still reach it.
  Zorid moved = std::move(z);
  std::thread([&] {
    steer->push("look at src/lib.rs");
    cancel->store(true);
  }).join();
  EXPECT_EQ(moved.interjections->drain(), std::vector<std::string>{"look at src/lib.rs"});
  EXPECT_TRUE(moved.cancel->exchange(false));
  EXPECT_FALSE(cancel->load());
}

TEST(Executor, RelevanceGateIsReplaced) {
  TempDir ws;
  Zorid z = executor_new(parts_for(ws.path(), {20, 6, 2}, 8192, true));
  auto graph = std::make_shared<const repo::RepoGraph>(ws.path(), z.symbols.shared_languages());
  z = with_relevance_gate(std::move(z), std::make_unique<repo::RelevanceGate>(graph, 0.5));
  z = with_relevance_gate(std::move(z), std::make_unique<repo::RelevanceGate>(graph, 0.7));
  ASSERT_TRUE(z.relevance_gate);
  EXPECT_EQ(z.relevance_gate->threshold(), 0.7);
}

TEST(Executor, DroppingTheExecutorReleasesTheMissionLock) {
  TempDir ws;
  {
    Zorid z = executor_new(parts_for(ws.path()));
    z.mission = testing::create_mission(ws.path());
    z.mission_lock = mission::acquire_execution_lock(*z.mission);
    EXPECT_TRUE(vireton::testing::failure([&] { mission::acquire_execution_lock(*z.mission); })
                    .starts_with("mission already has an active executor"));
  }
  const auto reopened = mission::replay_mission(ws.path(), "m-1");
  EXPECT_NO_THROW(mission::acquire_execution_lock(reopened));
}

TEST(Executor, ChangedPathsComeOutSorted) {
  std::set<std::filesystem::path> changed{"/w/src/b.rs", "/w/a.rs", "/w/src/a.rs"};
  EXPECT_EQ(list_changed_paths(changed),
            (std::vector<std::filesystem::path>{"/w/a.rs", "/w/src/a.rs", "/w/src/b.rs"}));
  EXPECT_TRUE(list_changed_paths({}).empty());
}

TEST(Executor, HaltTextsAndSignatureRing) {
  EXPECT_EQ(halt_text(Halt::continue_), "continue");
  EXPECT_EQ(halt_text(Halt::done), "done");
  EXPECT_EQ(halt_text(Halt::stuck), "stuck");
  EXPECT_EQ(halt_text(Halt::budget_exhausted), "budget_exhausted");
  EXPECT_EQ(halt_text(Halt::cancelled), "cancelled");

  RunState state;
  for (const char* s : {"a", "b", "c", "d", "e"}) state.remember_signature(s);
  EXPECT_EQ(state.recent_signatures, (std::deque<std::string>{"b", "c", "d", "e"}));
}

}  // namespace
}  // namespace vireton::agent
