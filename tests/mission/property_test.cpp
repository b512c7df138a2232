// Random valid event sequences: the live mission, the replayed journal and
// every snapshot agree on the state.

#include <gtest/gtest.h>

#include <map>
#include <random>
#include <string>
#include <vector>

#include "mission/mission_fixture.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/parse.h"
#include "vireton/mission/snapshot.h"
#include "vireton/mission/state_machine.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/store.h"

namespace vireton::mission {
namespace {

using records::MissionEvent;
using records::MissionPhase;
using records::MissionState;
using vireton::testing::TempDir;

// Produces valid events by guess and check: candidate draws one that loosely fits the state, and
// next draws again until the rule book accepts it. All randomness comes from rng_, so the seed and
// the states passed in determine the sequence, and a failing seed can be run again.
class EventSource {
 public:
  explicit EventSource(unsigned seed) : rng_(seed) {}

  // An event the rule book accepts in `s`.
  MissionEvent next(const MissionState& s) {
    // There is no limit on the tries, so candidate must be able to offer something acceptable in
    // every state. A new rule that refused all its events in some phase would hang the test here.
    for (;;) {
      MissionEvent e = candidate(s);
      try {
        // Checks without applying: `s` stays as it is, and the caller appends the event
        // afterwards.
        check_mission_event(s, e);
        return e;
      } catch (const Error&) {
      }
    }
  }

 private:
  std::size_t pick(std::size_t n) { return rng_() % n; }
  bool coin() { return rng_() % 2 == 0; }
  std::string text(std::string_view stem) {
    // The tails bring in quotes, control characters, a backslash and characters of two and four
    // UTF-8 bytes, which the journal and the snapshots must both restore exactly. An unescaped
    // line feed would split a journal line in two.
    static const char* const tails[] = {"", " \u00e9t\u00e9", "\t\"q\"", "\n\\", "\U0001F600"};
    return std::string(stem) + std::to_string(pick(5)) + tails[pick(5)];
  }
  // A small n makes ids repeat: "call" with 4 gives call0 to call3, so repeated intents and
  // replaced records turn up.
  std::string id(std::string_view stem, std::size_t n) {
    return std::string(stem) + std::to_string(pick(n));
  }

  MissionEvent candidate(const MissionState& s) {
    const std::uint64_t rev = s.workspace.revision;
    switch (pick(14)) {
      case 0:
      case 1: {  // moves are the heart of it, so twice as likely
        // Mostly a move the table allows, so that sequences travel far
        // before an interruption closes them.
        auto to = static_cast<MissionPhase>(pick(19));
        // One draw in twenty keeps its first target, whether the table has that move or not.
        const bool roam = pick(20) == 0;
        // The cap is needed because phases such as handoff and accepted have no ordinary move out.
        // After 60 tries the last target stands, and the check in next decides.
        for (int tries = 0; tries < 60 && !roam && !is_ordinary_move(s.focus.phase, to); ++tries) {
          to = static_cast<MissionPhase>(pick(19));
        }
        return records::TransitionEvent{s.focus.phase, to, text("cause")};
      }
      case 2: {
        std::vector<records::PlanNode> nodes;
        const std::size_t count = pick(4);
        for (std::size_t i = 0; i < count; ++i) {
          records::PlanNode n{"n" + std::to_string(i), {}, "pending", std::nullopt,
                              text("out"), "proof", text("undo")};
          // pick(i) stays below i, so a node depends on an earlier one: n2 may name n0 or n1. The
          // dependency therefore exists and no cycle can form.
          if (i > 0 && coin()) n.dependencies.push_back("n" + std::to_string(pick(i)));
          nodes.push_back(std::move(n));
        }
        std::optional<std::string> active;
        if (count > 0 && coin()) active = "n" + std::to_string(pick(count));
        return records::PlanRevisedEvent{std::move(nodes), active, text("why")};
      }
      case 3: {
        records::MissionContract c = s.contract;
        c.outcome = text("outcome");
        c.scope.push_back(text("scope"));
        return records::ContractAmendedEvent{s.contract_revision, c, text("reason")};
      }
      case 4: {
        const auto d = static_cast<records::OutcomeDecision>(pick(3));
        std::optional<std::string> cp;
        // With no snapshot recorded the checkpoint stays empty; the rule book refuses such a
        // revert and next draws again.
        if (d == records::OutcomeDecision::reverted && !s.workspace.snapshots.empty()) {
          cp = s.workspace.snapshots[pick(s.workspace.snapshots.size())];
        }
        return records::OutcomeDecidedEvent{d, text("decided"), cp};
      }
      case 5:
        return records::ConsequentialIntentEvent{
            {id("call", 4), coin() ? "edit_file" : "run", "sha256:in", rev}};
      case 6: {
        // Leaves the switch for the checkpoint event at the end, since without a pending intent no
        // result could be accepted.
        if (s.pending_actions.empty()) break;
        auto it = s.pending_actions.begin();
        std::advance(it, static_cast<long>(pick(s.pending_actions.size())));
        // Id and tool come from the same pending entry, as a result must match its intent. The two
        // paths can be equal, which exercises duplicates.
        return records::ConsequentialResultEvent{
            it->first, it->second.tool, coin(), "sha256:out", {id("src/f", 6), id("src/f", 6)}};
      }
      case 7:
        return records::ApprovalDecisionEvent{id("lease", 3), text("cap"), coin()};
      case 8:
        return testing::knowledge(id("k", 5), text("fact"));
      case 9:
        // The generation has to be exactly the next one. The start is 0 to 9 and the end 10 to 19,
        // so the range is never reversed.
        return records::CompactedEvent{s.conversation.compaction_generation + 1, pick(10),
                                       10 + pick(10), "sha256:manifest"};
      case 10:
        return records::ChildHandoffEvent{
            {id("child", 3), text("contract"), {"src/"}, "done", {text("ev")}}};
      case 11: {
        // The first coin favours passed and the second verified, and the proof is bound to the
        // current revision. With just two proof ids, an old failure is soon replaced, which helps
        // sequences get past verify.
        const auto status = coin() ? records::CheckStatus::passed
                                   : static_cast<records::CheckStatus>(pick(5));
        const auto verdict = coin() ? records::VerificationVerdict::verified
                                    : static_cast<records::VerificationVerdict>(pick(4));
        return records::VerifierVerdictEvent{{id("proof", 2), status, rev, std::nullopt},
                                             verdict};
      }
      case 12:
        return records::EnvironmentVerificationEvent{coin() ? "passed" : "partial",
                                                      "sha256:env"};
      default:
        return records::CheckpointEvent{id("cp", 4), coin()};
    }
    return records::CheckpointEvent{id("cp", 4), coin()};
  }

  std::mt19937 rng_;
};

TEST(MissionProperty, LiveReplayedAndSnapshotStatesAgree) {
  for (unsigned seed : {1u, 2u, 3u, 4u, 5u}) {
    TempDir ws;
    Mission m = testing::create_mission(ws.path());
    EventSource source(seed);
    std::map<std::uint64_t, MissionState> at_snapshot;
    std::map<MissionPhase, int> phases_seen;
    while (m.sequence < 200) {
      append_journal_event(m, source.next(m.state));
      ++phases_seen[m.state.focus.phase];
      // Keeps a copy of the live state at each multiple of 32, to hold against the snapshot file
      // of the same sequence.
      if (m.sequence % 32 == 0) at_snapshot[m.sequence] = m.state;
    }
    const Mission replayed = testing::reopen(m);
    ASSERT_EQ(replayed.state, m.state) << "seed " << seed;
    // Equal states could still come from differing journals; the equal last hash also ties the
    // replay to the same chain.
    ASSERT_EQ(replayed.last_hash, m.last_hash) << "seed " << seed;

    // Up to sequence 200 the multiples of 32 are 32, 64, 96, 128, 160 and 192, so six.
    ASSERT_EQ(at_snapshot.size(), 6u);
    for (const auto& [sequence, state] : at_snapshot) {
      const std::string text = fs::read_whole_file(
          m.dir / "snapshots" / snapshot_file_name(sequence), kMissionStateLimit * 4);
      const json::Value v = json::parse(text);
      EXPECT_EQ(records::read_mission_state(*v.find("state")), state)
          << "seed " << seed << ", snapshot " << sequence;
    }
    // The sequences wander through the phase machine, not just sit at intake.
    EXPECT_GT(phases_seen.size(), 4u) << "seed " << seed;
  }
}

}  // namespace
}  // namespace vireton::mission
