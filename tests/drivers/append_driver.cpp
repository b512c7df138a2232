// A program the mission tests start several times at once, as other
// processes of the same workspace: it waits for a start file, then appends
// COUNT trace lines and COUNT episode lines, each carrying a payload of
// BYTES copies of the letter TAG and its own number.
//
//   append_driver TRACE EPISODES COUNT BYTES TAG START_FILE
//
// Exits 0 when done, 2 on bad arguments, 3 when the start file never came.

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>

#include "vireton/mission/episode.h"
#include "vireton/mission/trace_event.h"
#include "vireton/mission/tracer.h"

int main(int argc, char** argv) {
  if (argc != 7) return 2;
  const std::filesystem::path trace = argv[1];
  const std::filesystem::path episodes = argv[2];
  const long count = std::strtol(argv[3], nullptr, 10);
  const long bytes = std::strtol(argv[4], nullptr, 10);
  const std::string tag = argv[5];
  const std::filesystem::path start = argv[6];
  if (count <= 0 || bytes <= 0 || tag.size() != 1) return 2;

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(start)) {
    if (std::chrono::steady_clock::now() > deadline) return 3;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }

  using vireton::mission::Episode;
  using vireton::mission::TraceEvent;
  vireton::mission::Tracer tracer(trace.parent_path(), "driver");
  tracer.path = trace;
  vireton::mission::EpisodeLog log{.episodes_path = episodes, .episodes = {}};
  const std::string payload(static_cast<std::size_t>(bytes), tag[0]);
  for (long i = 0; i < count; ++i) {
    vireton::mission::write_trace_event(
        tracer, TraceEvent::ToolCall{.step = static_cast<std::uint64_t>(i),
                                     .tool = tag,
                                     .input = {},
                                     .output = payload,
                                     .is_error = false,
                                     .changed = {}});
    // The signature is never cut, so the episode line is as long as asked.
    vireton::mission::append_episode(
        log, Episode::Hypothesis{.task = tag,
                                 .signature = payload,
                                 .detail = std::to_string(i),
                                 .step = static_cast<std::uint64_t>(i)});
  }
  return log.episodes.size() == static_cast<std::size_t>(count) ? 0 : 4;
}
