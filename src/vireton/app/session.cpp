/*
 * Opens a command-line session and holds the text helpers and replay reader around it.
 * open_session probes the engine, creates the quota and calls build_session, which builds the
 * executor, prints the banner and links the handles that child agents read. When a run is being
 * restored, one check comes before the build and another after it. The quota is shared between the
 * session and its children, so delegated work counts against the same limits.
 */
#include "vireton/app/session.h"

#include <unistd.h>

#include <fmt/core.h>

#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/app/cli.h"
#include "vireton/app/engine_probe.h"
#include "vireton/app/executor_builder.h"
#include "vireton/app/factories.h"
#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/mission/tracer.h"
#include "vireton/repo/rovav/scan.h"

namespace vireton::app {

namespace {

// A replay trace is read whole; collected exchanges grow large.
constexpr std::size_t kMaxReplayBytes = std::size_t{1} << 30;

// Pads the label to 13 columns: "engine" gets seven spaces and "constitution", with its 12
// letters, gets one. A longer label would not be cut, but would push its value out of line.
std::string banner_line(std::string_view label, std::string_view value) {
  return fmt::format("{:<13}{}\n", label, value);
}

}  // namespace

// For showing only: the escaped text may differ from the real name, so it must not be used to open
// the file.
std::string display_path(const std::filesystem::path& path) {
  return utf8::escape_controls(path.native());
}

// Quotes the id for a POSIX shell. A single quote cannot appear inside single quotes, so it closes
// the string, adds an escaped quote and opens it again: a'b becomes 'a'\''b'. For "task" a
// placeholder for the task text follows, as that command takes one.
std::string resume_line(std::string_view front_end, std::string_view mission_id) {
  std::string quoted = "'";
  for (const char c : mission_id) {
    if (c == '\'') {
      quoted += "'\\''";
    } else {
      quoted += c;
    }
  }
  quoted += '\'';
  // The checkpoint holds only under the same options, which the command
  // line of the run that kept it had.
  return fmt::format("Resume with this run's options: vireton {} --resume-mission {}{}\n",
                     front_end, quoted, front_end == "task" ? " \"\u2026\"" : "");
}

// Collects the recorded replies in file order, which is the order they are played back in. One bad
// line fails the whole load, and the error names its line.
std::vector<engine::Response> load_replay_responses(const std::filesystem::path& path) {
  const std::string shown = display_path(path);
  std::string text;
  try {
    text = fs::read_whole_file(path, kMaxReplayBytes);
    // Thrown inside the try block so that it gets the same "reading replay trace" context as a
    // failed read.
    if (!utf8::is_valid(text)) throw Error("stream did not contain valid UTF-8");
  } catch (...) {
    throw std::move(current_error()).context(fmt::format("reading replay trace {}", shown));
  }
  std::vector<engine::Response> responses;
  LineCursor lines(text);
  std::uint64_t number = 0;
  while (const std::optional<std::string_view> line = lines.next()) {
    ++number;
    if (utf8::is_blank(*line)) continue;
    json::Value value;
    try {
      value = json::parse(*line);
    } catch (...) {
      throw std::move(current_error())
          .context(fmt::format("decoding replay trace {} line {}", shown, number));
    }
    const json::Value* event = value.find("event");
    // A trace also holds other events; those, and lines without a text "event", are passed over.
    if (event == nullptr || !event->is_string()) continue;
    if (event->as_string() != "exchange" && event->as_string() != "exchange_delta") continue;
    const json::Value* response = value.find("response");
    // An error rather than a skip, because dropping one reply would shift each later one to an
    // earlier request.
    if (response == nullptr) {
      throw Error::format("replay exchange has no response at line {}", number);
    }
    try {
      responses.push_back(engine::read_response(*response));
    } catch (...) {
      throw std::move(current_error())
          .context(fmt::format("decoding replay response at line {}", number));
    }
  }
  // Reached by an empty file, and also by a valid trace that holds no exchange events.
  if (responses.empty()) throw Error::format("replay trace {} contains no exchanges", shown);
  return responses;
}

// Only formats, so the caller decides where the text goes. The empty line comes after the trace,
// and the memory and compaction lines, when present, follow it.
std::string render_start_banner(const BannerFacts& f) {
  std::string out;
  out += banner_line("engine", f.engine);
  out += banner_line("workspace", f.workspace);
  out += banner_line("constitution", f.constitution);
  out += banner_line("symbols", fmt::format("{} across {} files", f.symbols, f.symbol_files));
  out += banner_line("retrieval", fmt::format("{} chunks indexed", f.chunks));
  out += banner_line("context", f.context ? *f.context : "off (--no-context)");
  for (const std::string& line : f.mcp) out += banner_line("mcp", line);
  out += banner_line("budget", fmt::format("{} target / {} max", f.target_steps, f.max_steps));
  if (f.dry_run) out += banner_line("mode", "DRY RUN — nothing is written to disk");
  out += banner_line("trace", f.trace);
  out += "\n";
  if (f.no_memory) out += banner_line("memory", "off (--no-memory)");
  if (f.no_compaction) out += banner_line("compaction", "off (--no-compaction)");
  return out;
}

// Builds the executor, prints the banner and links the children, in that order. `host.banner` must
// be an open stream, since it is written to without a check; the editor's factory is the one that
// accepts null.
Session build_session(const Config& config, const LoopArgs& run, bool echo_trace,
                      std::shared_ptr<engine::EngineQuota> quota, const SessionHost& host) {
  const std::filesystem::path root = resolve_workspace_root(config);
  const std::filesystem::path trace_path =
      run.trace ? *run.trace : mission::default_trace_path(root);
  BuiltExecutor built = build_executor(kCommandLineSessionProfile,
                                       ExecutorInputs{.config = config,
                                                      .run = run,
                                                      .host = host,
                                                      .root = root,
                                                      .trace_path = trace_path,
                                                      .quota = quota,
                                                      .echo_trace = echo_trace});
  // Refers into `built`, so it is usable until the executor is moved into the Session at the end.
  agent::Zorid& executor = built.executor;

  const BannerFacts facts{.engine = std::string(executor.engine->name()),
                          .workspace = display_path(root),
                          .constitution = executor.constitution.source,
                          .symbols = executor.symbols.symbol_count(),
                          .symbol_files = executor.symbols.file_count(),
                          .chunks = built.chunks,
                          .context = built.scan ? std::optional(repo::to_string(*built.scan))
                                                : std::nullopt,
                          .mcp = built.mcp_lines,
                          .target_steps = run.target_steps,
                          .max_steps = run.max_steps,
                          .dry_run = run.dry_run,
                          .trace = display_path(trace_path),
                          .no_memory = run.no_memory,
                          .no_compaction = run.no_compaction};
  // The banner is a courtesy: a closed standard error must not stop the run.
  const std::string banner = render_start_banner(facts);
  std::fwrite(banner.data(), 1, banner.size(), host.banner);
  std::fflush(host.banner);

  // build_child_executor reads these handles at each delegation, so they must be set before a run
  // starts. They are copied before the executor is moved, while its cancel flag and approver are
  // still in place.
  if (built.children) {
    built.children->cancel = executor.cancel;
    built.children->approver = executor.approver;
    built.children->quota = quota;
  }
  return Session{.executor = std::move(executor),
                 .trace_path = trace_path,
                 .children = std::move(built.children)};
}

// Replaces the approver in both places. With the executor's alone, children would go on asking the
// earlier one.
void install_approver(Session& session, std::shared_ptr<agent::ToolApprover> approver) {
  session.executor.approver = approver;
  if (session.children) session.children->approver = std::move(approver);
}

// Records only whether an MCP path was given, not which; a declarations file found at the default
// place counts as false.
agent::RestoreSetup restore_setup(const LoopArgs& run) {
  return agent::RestoreSetup{
      .delegate = run.delegate, .mcp_config = run.mcp_config.has_value(), .dry_run = run.dry_run};
}

OpenedSession open_session(const Config& config, const EngineChoice& given, const LoopArgs& run,
                           const RecoveryArgs& recovery, bool echo_trace,
                           const SessionHost& host) {
  // The probe works on a copy, and what it returns is used from here on, so root, session and
  // policy identity all rest on the same settings.
  Config probed = probe_zelto_node(clone_config(config), given, host.engines.env);
  std::filesystem::path root = resolve_workspace_root(probed);
  const bool restoring = recovery_requested(recovery);
  // Refuses an unsupported restore before the quota, engine and index are made.
  if (restoring) agent::check_conversation_restore_supported(root, restore_setup(run));
  auto quota =
      engine::EngineQuota::create(run.max_requests, run.max_total_tokens, run.max_concurrency);
  Session session = build_session(probed, run, echo_trace, std::move(quota), host);
  // Needs the built executor to compare with. The identity comes from the probed configuration, so
  // this has to stay ahead of the move below. A refusal throws, and the new session is destroyed.
  if (restoring) {
    agent::check_restore_preconditions(session.executor, execution_policy_identity(probed, run));
  }
  return OpenedSession{
      .config = std::move(probed), .root = std::move(root), .session = std::move(session)};
}

}  // namespace vireton::app
