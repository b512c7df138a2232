// The CPU time and the memory of reading a large `go test -json` stream: the
// records of chatty passing tests, each logging lines of 300 bytes, as go
// 1.19 writes them (about 450 bytes a record). Read as the stream arrives,
// in the pieces a pipe gives, by the go tier's reader; and read whole, as
// the text of a run captured in full.
//
// Argument: the number of tests, each logging 1000 lines (200: about 90 MB
// of records).
//
// The time counted is the reading's alone, not the making of the records.
// Counters: MB of records; peak_added_MiB, how far the reading raised the
// process's peak resident memory above what it held before (the stream
// read whole counts the text it is read from).

#include <benchmark/benchmark.h>
#include <fmt/core.h>

#include <fstream>
#include <memory>
#include <string>

#include "memory.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/vurori/test_names.h"

namespace {

using vireton::tools::TestOutcomes;

constexpr int kLinesPerTest = 1000;
constexpr std::size_t kPipePiece = 64 * 1024;

// go 1.19's records for one test that logs kLinesPerTest lines and passes.
std::string test_records(int t) {
  const std::string test = fmt::format("TestChatty/{}", t);
  const auto record = [&](std::string_view action, std::string_view rest) {
    return fmt::format(
        R"({{"Time":"2026-12-17T09:21:56.740921622Z","Action":"{}","Package":"example.com/chat","Test":"{}"{}}})"
        "\n",
        action, test, rest);
  };
  const std::string logged(300, 'x');
  std::string out = record("run", "");
  out += record("output", fmt::format(R"(,"Output":"=== RUN   {}\n")", test));
  for (int i = 0; i < kLinesPerTest; ++i) {
    out += record("output", R"(,"Output":"    chat_test.go:15: )" + logged + R"(\n")");
  }
  out += record("output", fmt::format(R"(,"Output":"    --- PASS: {} (0.00s)\n")", test));
  out += record("pass", R"(,"Elapsed":0)");
  return out;
}

std::string package_end() {
  return R"({"Action":"output","Package":"example.com/chat","Output":"PASS\n"})"
         "\n"
         R"({"Action":"pass","Package":"example.com/chat","Elapsed":1.5})"
         "\n";
}

// What one benchmark measured: from its start, the peak resident memory
// starts again from the present.
struct Measured {
  Measured() {
    std::ofstream("/proc/self/clear_refs") << "5";
    start_kb = vireton::bench::status_kb("VmRSS:");
  }

  void report(benchmark::State& state) const {
    state.counters["MB"] = static_cast<double>(bytes) / 1e6;
    state.counters["tests"] = static_cast<double>(last.tests.size());
    state.counters["peak_added_MiB"] =
        static_cast<double>(vireton::bench::status_kb("VmHWM:") - start_kb) / 1024.0;
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * bytes));
  }

  long start_kb = 0;
  std::size_t bytes = 0;
  TestOutcomes last;
};

// The tier's reader, handed the stream a pipe's worth at a time as the
// tests' records are made: nothing holds the whole stream.
void BM_GoRecordsReadAsTheyArrive(benchmark::State& state) {
  const int tests = static_cast<int>(state.range(0));
  Measured m;
  for (auto _ : state) {
    m.bytes = 0;
    const std::unique_ptr<vireton::tools::TestOutputReader> reader =
        vireton::tools::test_output_reader(vireton::repo::TestOutput::go);
    for (int t = 0; t <= tests; ++t) {
      state.PauseTiming();
      const std::string records = t < tests ? test_records(t) : package_end();
      state.ResumeTiming();
      m.bytes += records.size();
      for (std::size_t at = 0; at < records.size(); at += kPipePiece) {
        reader->take(std::string_view(records).substr(at, kPipePiece));
      }
    }
    reader->finish();
    m.last = reader->outcomes("").value_or(TestOutcomes{});
    benchmark::DoNotOptimize(reader->shown());
  }
  m.report(state);
}
BENCHMARK(BM_GoRecordsReadAsTheyArrive)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

// The whole stream held first, as a run's capture holds its output, then
// read.
void BM_GoRecordsReadWhole(benchmark::State& state) {
  const int tests = static_cast<int>(state.range(0));
  Measured m;
  for (auto _ : state) {
    state.PauseTiming();
    std::string whole;
    for (int t = 0; t < tests; ++t) whole += test_records(t);
    whole += package_end();
    m.bytes = whole.size();
    state.ResumeTiming();
    std::string shown;
    m.last = vireton::tools::parse_go_test_outcomes(whole, "", &shown);
    benchmark::DoNotOptimize(shown);
  }
  m.report(state);
}
BENCHMARK(BM_GoRecordsReadWhole)->Arg(20)->Arg(200)->Unit(benchmark::kMillisecond);

}  // namespace
