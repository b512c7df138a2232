#pragma once
// Session building: a run configuration turned into a ready executor for
// one command-line session (engine or replay under the run's quota, the
// three workspace indexes, the tools, the trace), with the start banner.

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/agent/zorid.h"
#include "vireton/app/config.h"
#include "vireton/app/session_host.h"

namespace vireton::agent {
struct RestoreSetup;
}

namespace vireton::app {

struct EngineChoice;
struct LoopArgs;
struct ParentHandles;
struct RecoveryArgs;

struct Session {
  agent::Zorid executor;
  std::filesystem::path trace_path;
  // What delegated children take over from the executor; none without
  // `--delegate`.
  std::shared_ptr<ParentHandles> children;
};

// Installs the front end's approver on the executor and on the children it
// will delegate to, so that a child asks before it writes or runs.
void install_approver(Session& session, std::shared_ptr<agent::ToolApprover> approver);

// Builds the session; the banner is written only once every step that can
// fail has succeeded. `quota` is shared with the executor and, with
// `--delegate`, with its child agents.
Session build_session(const Config& config, const LoopArgs& run, bool echo_trace,
                      std::shared_ptr<engine::EngineQuota> quota, const SessionHost& host);

// A session opened for one front end's executor, with what was settled on
// the way.
struct OpenedSession {
  // The configuration as the Zelto probe left it.
  Config config;
  std::filesystem::path root;
  Session session;
};

// Opens the session of a front end that drives one executor (task, repl,
// serve): probes for a Zelto node, resolves the workspace root, and with
// recovery asked for refuses a set-up a checkpoint cannot reproduce before
// anything is built; then builds the session under a quota of its own and,
// with recovery, turns conversation persistence on.
OpenedSession open_session(const Config& config, const EngineChoice& given, const LoopArgs& run,
                           const RecoveryArgs& recovery, bool echo_trace,
                           const SessionHost& host);

// What of the run options decides whether a conversation checkpoint can
// reproduce the set-up.
agent::RestoreSetup restore_setup(const LoopArgs& run);

// The responses of the exchange records of a trace written with
// `--collect-exchanges`, in line order. Errors name the line.
std::vector<engine::Response> load_replay_responses(const std::filesystem::path& path);

// What the start banner shows.
struct BannerFacts {
  std::string engine;
  std::string workspace;
  std::string constitution;
  std::uint64_t symbols = 0;
  std::uint64_t symbol_files = 0;
  std::uint64_t chunks = 0;
  // The scan report's text form; none: `--no-context`.
  std::optional<std::string> context;
  std::vector<std::string> mcp;
  std::uint64_t target_steps = 0;
  std::uint64_t max_steps = 0;
  bool dry_run = false;
  std::string trace;
  bool no_memory = false;
  bool no_compaction = false;
};

// Labels padded to 13 columns, the empty line after "trace", then the
// switched-off lines.
std::string render_start_banner(const BannerFacts& facts);

// A path as the banner and the run summary show it (control characters
// escaped).
std::string display_path(const std::filesystem::path& path);

// The line that tells how to go on with a mission whose conversation was
// kept: the command of `front_end` ("task", which takes the next
// instruction, or "repl") that resumes it, the id quoted for a shell.
std::string resume_line(std::string_view front_end, std::string_view mission_id);

}  // namespace vireton::app
