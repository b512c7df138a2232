// Writing and strictly reading a mission state of several MiB, near the
// 8 MiB cap a stored state may reach, and one journal line carrying it.

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <string>

#include "vireton/base/hash.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/write.h"
#include "vireton/records/journal.h"
#include "vireton/records/mission_state.h"
#include "vireton/records/mission_state_json.h"

namespace json = vireton::json;
namespace records = vireton::records;

namespace {

// A run at this size gives about 630 bytes per entry, so 13000 entries come to roughly 7.8 MiB.
// Adding text to an entry in large_state moves both sizes.
constexpr int kEntries = 10000;      // about 6 MiB in the compact form
constexpr int kEntries8MiB = 13000;  // just under the 8 MiB a stored state may reach

// Builds the same state for the same count. Each pass of the loop adds one plan step, one
// knowledge record, one changed path and one pending action, so the written size grows in step
// with `entries`. The index is part of each key, which keeps emplace and insert from dropping an
// entry as a duplicate.
records::MissionState large_state(int entries = kEntries) {
  records::MissionState s;
  s.identity = {"4242-1709283907250000000-1", std::nullopt, 9000, "2024-03-01T09:05:07.250+00:00",
                "conv-9"};
  // The quotes and the tab make the writer escape and the reader unescape, which plain words would
  // not.
  s.contract = {"Fix the \"parser\"\tin src/lib.rs", {"src/"}, {}, {}, "workspace_mutation", {}};
  s.contract_revision = 1;
  // The history takes the contract as it stands here, so it has to come after the contract is
  // filled in; its number 1 matches contract_revision.
  s.contract_history = {{1, s.contract, "initial contract"}};
  s.policy = {"unattended", {"edit_file", "read_file", "run"}, false, true, {}};
  for (int i = 0; i < entries; ++i) {
    const std::string id = fmt::format("step-{}", i + 1);
    // Quotes, a line break and a non-ASCII letter stand in each step's text, so string handling
    // weighs on the whole document and not just on one field.
    records::PlanNode node{id,
                           {},
                           "pending",
                           "zorid",
                           fmt::format("step {} of the plan: edit src/m{}.rs and keep \"tests\" "
                                       "green\n(caf\u00e9)",
                                       i + 1, i),
                           "vurori verification bound to the resulting workspace revision",
                           "rewind the step checkpoint"};
    // The steps form one chain: i = 0 makes step-1 with no dependency, i = 1 makes step-2, which
    // depends on step-1.
    if (i > 0) node.dependencies.push_back(fmt::format("step-{}", i));
    s.plan.emplace(id, std::move(node));
    const std::string k = fmt::format("k-{}", i);
    s.knowledge.emplace(k, records::KnowledgeRecord{k, records::KnowledgeKind::observed,
                                                    fmt::format("fact {} about src/m{}.rs", i, i),
                                                    "observed while reading", 7});
    s.workspace.changed_paths.insert(fmt::format("src/m{}.rs", i));
    const std::string call = fmt::format("call-{}", i);
    // Hashing the call's own name gives each intent a different, repeatable hash.
    s.pending_actions.emplace(
        call, records::ActionIntent{call, "edit_file", vireton::hash_text(call), 7});
  }
  s.workspace.root_identity = "/work/space";
  s.focus.phase = records::MissionPhase::execute;
  return s;
}

// Built on the first call and shared by the benchmarks from then on, so a benchmark must not need
// a changed state; the const reference holds them to that.
const records::MissionState& state() {
  static const records::MissionState s = large_state();
  return s;
}

const std::string& compact_text() {
  // Written once from state(), which it builds if nothing has yet. The reference stays valid until
  // the program ends.
  static const std::string text = [] {
    std::string out;
    records::serialize_mission_state_compact(state(), out);
    return out;
  }();
  return text;
}

void BM_WriteStateCompact(benchmark::State& st) {
  for (auto _ : st) {
    // A fresh string each time makes the growth of the buffer part of the measured cost.
    std::string out;
    records::serialize_mission_state_compact(state(), out);
    benchmark::DoNotOptimize(out.data());
  }
  // The size is asked for after the loop, when the timer has stopped. Bytes processed is the total
  // over all iterations, from which the library works out a rate.
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(compact_text().size()));
  st.counters["bytes"] = static_cast<double>(compact_text().size());
}
BENCHMARK(BM_WriteStateCompact)->Unit(benchmark::kMillisecond);

void BM_WriteStatePretty(benchmark::State& st) {
  std::size_t size = 0;
  for (auto _ : st) {
    std::string out;
    json::Writer w(out, json::Style::pretty);
    json::write(w, state());
    // No pretty text is cached, so the size comes from the last iteration; the state doesn't
    // change, so each one writes the same amount. Indentation counts towards the byte rate here,
    // so compare times with the compact form, not rates.
    size = out.size();
    benchmark::DoNotOptimize(out.data());
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(size));
  st.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_WriteStatePretty)->Unit(benchmark::kMillisecond);

// Reading the state strictly from its text, as journal replay does.
void BM_ReadStateStrict(benchmark::State& st) {
  // Fetched before the loop to keep building and writing the state out of the timing.
  const std::string& text = compact_text();
  for (auto _ : st) {
    // The state is destroyed at the end of each pass, so freeing its maps and strings is timed
    // along with the reading.
    records::MissionState s = records::parse_mission_state(text);
    benchmark::DoNotOptimize(&s);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadStateStrict)->Unit(benchmark::kMillisecond);

// The same through the parsed tree, as a state inside another document is read.
void BM_ReadStateStrictFromTree(benchmark::State& st) {
  const std::string& text = compact_text();
  for (auto _ : st) {
    // The tree is a temporary that dies with this statement, so making and freeing it are both
    // counted. Set beside BM_ReadStateStrict, this shows what going through the tree costs.
    records::MissionState s = records::read_mission_state(json::parse(text));
    benchmark::DoNotOptimize(&s);
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(text.size()));
}
BENCHMARK(BM_ReadStateStrictFromTree)->Unit(benchmark::kMillisecond);

// The whole round at the size limit: the compact text written, then parsed
// and read strictly, as a snapshot's hash and a replayed creation need.
void BM_StateRoundTrip8MiB(benchmark::State& st) {
  // The library may call this function several times while it looks for an iteration count; being
  // static, the state is built just once.
  static const records::MissionState big = large_state(kEntries8MiB);
  std::size_t size = 0;
  for (auto _ : st) {
    std::string out;
    records::serialize_mission_state_compact(big, out);
    records::MissionState back = records::parse_mission_state(out);
    size = out.size();
    benchmark::DoNotOptimize(&back);
  }
  // 8388608 is 8 * 1024 * 1024, and a text of exactly that size still passes. If entries grow,
  // this reports an error instead of a time for a state too large to be stored; kEntries8MiB then
  // has to come down.
  if (size > 8388608) st.SkipWithError("the state passed the 8 MiB limit");
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(size));
  st.counters["bytes"] = static_cast<double>(size);
}
BENCHMARK(BM_StateRoundTrip8MiB)->Unit(benchmark::kMillisecond);

// The "created" line: parse, read, and rebuild the hash input to check it.
void BM_CreatedLineReadAndHash(benchmark::State& st) {
  const records::MissionEvent event = records::CreatedEvent{state()};
  const std::string at = "2024-03-01T09:05:07+00:00";
  // The hash covers the same four values, in the same order, that the loop later takes from the
  // parsed envelope. Changing one side alone makes each iteration report a mismatch.
  const records::Envelope e{
      1, at, "", vireton::hash_text(records::write_journal_hash_input(1, at, "", event)), event};
  const std::string line = records::write_journal_line(e);
  for (auto _ : st) {
    const records::Envelope back = records::parse_journal_envelope(line);
    // The input is rebuilt from what was read back, not from `e`, so a value that writing or
    // reading altered shows up as a different hash.
    const std::string h = vireton::hash_text(
        records::write_journal_hash_input(back.sequence, back.at, back.previous_hash, back.event));
    if (h != back.hash) st.SkipWithError("hash mismatch");
  }
  st.SetBytesProcessed(st.iterations() * static_cast<std::int64_t>(line.size()));
}
BENCHMARK(BM_CreatedLineReadAndHash)->Unit(benchmark::kMillisecond);

}  // namespace
