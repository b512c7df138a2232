// Several processes appending to one trace and one episodes file at once,
// as the executors of several runs in one workspace do: no line may tear
// or interleave with another.

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/build_paths.h"
#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/process.h"
#include "vireton/mission/episode.h"

namespace vireton::mission {
namespace {

namespace fsys = std::filesystem;

constexpr int kProcesses = 8;
constexpr int kLines = 500;
constexpr std::size_t kPayload = 64 * 1024;

bool payload_ok(const std::string& text, char tag) {
  return text.size() == kPayload &&
         std::all_of(text.begin(), text.end(), [tag](char c) { return c == tag; });
}

TEST(ConcurrentAppends, LinesOfEightProcessesStayWhole) {
  vireton::testing::TempDir dir;
  const fsys::path trace = dir.path() / "trace.jsonl";
  const fsys::path episodes = dir.path() / ".vireton" / "episodes.jsonl";
  const fsys::path start = dir.path() / "go";

  std::vector<process::Outcome> outcomes(kProcesses);
  std::vector<std::thread> threads;
  for (int p = 0; p < kProcesses; ++p) {
    threads.emplace_back([&, p] {
      process::Command command;
      command.program = ::vireton::testing::append_driver_path();
      command.args = {trace.string(),
                      episodes.string(),
                      std::to_string(kLines),
                      std::to_string(kPayload),
                      std::string(1, static_cast<char>('a' + p)),
                      start.string()};
      command.env = ::vireton::testing::with_sanitizer_options({});
      command.timeout = std::chrono::seconds(120);
      outcomes[p] = process::run(command);
    });
  }
  // All are started (or starting) before any writes: they wait for this.
  std::ofstream(start).put('\n');
  for (std::thread& t : threads) t.join();
  for (int p = 0; p < kProcesses; ++p) {
    ASSERT_EQ(outcomes[p].exit_code, 0)
        << "driver " << p << " timed out: " << outcomes[p].timed_out << "; " << outcomes[p].err;
  }

  // Trace: every line parses, carries one driver's whole payload, and each
  // driver's lines arrive in its own order.
  std::map<char, std::uint64_t> next_step;
  std::ifstream in(trace, std::ios::binary);
  std::size_t lines = 0;
  for (std::string line; std::getline(in, line); ++lines) {
    const json::Value v = json::parse(line);
    const char tag = v.find("tool")->as_string().at(0);
    ASSERT_TRUE(payload_ok(v.find("output")->as_string(), tag)) << "trace line " << lines;
    ASSERT_EQ(v.find("step")->as_unsigned(), next_step[tag]++) << "trace line " << lines;
  }
  EXPECT_EQ(lines, std::size_t{kProcesses} * kLines);
  EXPECT_EQ(next_step.size(), std::size_t{kProcesses});

  // Episodes: the same, read back by the episode reader itself.
  next_step.clear();
  std::ifstream ein(episodes, std::ios::binary);
  lines = 0;
  for (std::string line; std::getline(ein, line); ++lines) {
    const Episode e = read_episode_line(line);
    const auto& h = std::get<Episode::Hypothesis>(e.value);
    const char tag = h.task.at(0);
    ASSERT_TRUE(payload_ok(h.signature, tag)) << "episode line " << lines;
    ASSERT_EQ(h.step, next_step[tag]++) << "episode line " << lines;
    ASSERT_EQ(h.detail, std::to_string(h.step));
  }
  EXPECT_EQ(lines, std::size_t{kProcesses} * kLines);
}

}  // namespace
}  // namespace vireton::mission
