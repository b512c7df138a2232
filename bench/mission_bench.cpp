// The mission journal: appends per second with a small state and with one
// near the 8 MiB cap (an append must cost in proportion to its event, not
// to the state), and replay throughput of a large journal.
//
// Appends fsync; the figures depend on the disk under $TMPDIR.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/base/temp_dir.h"
#include "vireton/mission/journal.h"
#include "vireton/mission/state_machine.h"
#include "vireton/mission/storage.h"
#include "vireton/mission/store.h"

namespace fsys = std::filesystem;
namespace mission = vireton::mission;
namespace records = vireton::records;

namespace {

vireton::fs::TempDir scratch_folder() {
  return vireton::fs::TempDir::create(vireton::process_env(), "vireton-bench");
}

records::MissionState initial(const std::string& id) {
  records::MissionState s;
  s.identity.mission_id = id;
  s.identity.created_at = "2024-03-01T09:05:07.250+00:00";
  s.contract = {"make the parser accept tabs", {"/w"}, {}, {}, "workspace_mutation", {}};
  s.contract_revision = 1;
  s.contract_history = {{1, s.contract, "initial contract"}};
  s.workspace.root_identity = "/w";
  s.environment = records::EnvironmentRecord{};
  return s;
}

mission::Mission create(const fsys::path& root, const std::string& id) {
  mission::Mission m =
      mission::Mission::begin(mission::ensure_mission_dir(root, id), initial(id));
  mission::append_journal_event(m, records::CreatedEvent{initial(id)});
  return m;
}

records::MissionEvent fact(std::uint64_t i, std::size_t size) {
  return records::KnowledgeRecordedEvent{{fmt::format("k{}", i % 64),
                                          records::KnowledgeKind::observed,
                                          std::string(size, 'f'), "bench", i}};
}

// Grows the state to about `bytes` in its compact form with large records
// that later appends never replace.
void grow(mission::Mission& m, std::size_t bytes) {
  std::string compact;
  for (std::uint64_t i = 0;; ++i) {
    compact.clear();
    records::serialize_mission_state_compact(m.state, compact);
    if (compact.size() >= bytes) break;
    mission::append_journal_event(
        m, records::KnowledgeRecordedEvent{{fmt::format("bulk{:06}", i),
                                            records::KnowledgeKind::observed,
                                            std::string(std::min<std::size_t>(
                                                                  256 << 10, bytes - compact.size()),
                                                        'b'),
                                            "bench", 0}});
  }
}

// Arg 0: target state bytes; arg 1: 1 to keep the snapshot every 32
// events, 0 to measure the append alone.
void BM_Append(benchmark::State& st) {
  const vireton::fs::TempDir scratch = scratch_folder();
  const auto state_bytes = static_cast<std::size_t>(st.range(0));
  const bool snapshots = st.range(1) != 0;
  int missions = 0;
  auto fresh = [&] {
    mission::Mission m = create(scratch.path(), fmt::format("bench-{}", ++missions));
    grow(m, state_bytes);
    if (!snapshots) m.snapshot_interval = UINT64_MAX;
    return m;
  };
  mission::Mission m = fresh();
  std::uint64_t i = 0;
  for (auto _ : st) {
    if (m.journal_end > (48u << 20)) {
      st.PauseTiming();
      m = fresh();
      st.ResumeTiming();
    }
    mission::append_journal_event(m, fact(++i, 200));
  }
  std::string compact;
  records::serialize_mission_state_compact(m.state, compact);
  st.counters["state_bytes"] = static_cast<double>(compact.size());
  st.counters["appends/s"] =
      benchmark::Counter(static_cast<double>(st.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_Append)
    ->Args({0, 0})
    ->Args({0, 1})
    ->Args({8000000, 0})
    ->Args({8000000, 1})
    ->Unit(benchmark::kMicrosecond)
    ->UseRealTime();

// Replay of a journal of about 32 MiB of mixed events.
void BM_Replay(benchmark::State& st) {
  const vireton::fs::TempDir scratch = scratch_folder();
  mission::Mission m = create(scratch.path(), "replay");
  for (std::uint64_t i = 0; m.journal_end < (32u << 20); ++i) {
    switch (i % 4) {
      case 0:
        mission::append_journal_event(m, fact(i, 2000));
        break;
      case 1:
        mission::append_journal_event(m, records::CheckpointEvent{fmt::format("cp-{}", i), true});
        break;
      case 2:
        mission::append_journal_event(
            m, records::ApprovalDecisionEvent{fmt::format("l{}", i % 16), "write", true});
        break;
      default:
        mission::append_journal_event(m, fact(i, 300));
    }
  }
  const auto bytes = static_cast<std::int64_t>(m.journal_end);
  for (auto _ : st) {
    mission::Mission back = mission::replay_mission(scratch.path(), "replay");
    if (back.last_hash != m.last_hash) st.SkipWithError("replay disagrees");
  }
  st.SetBytesProcessed(st.iterations() * bytes);
  st.counters["lines"] = static_cast<double>(m.sequence);
}
BENCHMARK(BM_Replay)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
