/*
 * Serves an editor's ACP requests: handle_acp_request picks a function by method name, which
 * opens, forks, lists, changes or drops sessions in the agent's map and reports bad input as an
 * RPC error. Each session owns an executor and one cancel flag, shared with its approver and with
 * the gate wrapped around its engine. The map is guarded by sessions_mutex and the executor by the
 * session's in_use. Prompts are counted when read and again when started, so a cancel can reach
 * ones still waiting. Once the editor is gone, a single agent-wide flag refuses further requests
 * and model calls.
 */
#include "vireton/acp/agent.h"

#include <algorithm>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/acp/context_policy.h"
#include "vireton/agent/conversation_checkpoint.h"
#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/engine.h"
#include "vireton/mission/storage.h"
#include "vireton/tools/tool.h"

namespace vireton::acp {

using nlohmann::json;

namespace {

// Ends the request with an invalid-params error. As it never returns, callers go on to use the
// checked value or iterator without an else branch.
[[noreturn]] void invalid(std::string message) {
  rpc::throw_rpc_error(rpc::kInvalidParams, std::move(message));
}

// Shown in error texts: a path from the editor is not necessarily UTF-8.
std::string shown(std::string_view text) { return utf8::decode_lossy(text); }

// The canonical form of an editor's working directory, which becomes the
// session's jail root: it must exist and be a directory. Throws the reason.
std::filesystem::path canonical_directory(const std::string& cwd) {
  // The system would read the path only up to a NUL: another directory.
  if (cwd.find('\0') != std::string::npos) throw Error("the path holds a NUL byte");
  // The error_code overload keeps the thrown text down to the system's reason; the callers put the
  // path in front of it themselves.
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(cwd, ec);
  if (ec) throw Error(ec.message());
  // False means either "no directory" or "could not look"; ec tells the two apart for the message
  // below.
  if (!std::filesystem::is_directory(canonical, ec)) {
    throw Error(ec ? ec.message() : std::string("not a directory"));
  }
  return canonical;
}

// Lexically, with a trailing separator and doubled separators dropped.
std::filesystem::path comparable(const std::filesystem::path& path) {
  std::filesystem::path p = path.lexically_normal();
  // "/work//app/" normalizes to "/work/app/", whose filename is empty, so the parent path
  // "/work/app" is taken. The root "/" has no relative part and stays as it is.
  if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
  return p;
}

// Gives null when the agent has no make_permission hook, and the session factory is handed that
// null as its approver.
std::shared_ptr<agent::ToolApprover> permission_for(AcpAgent& agent, const std::string& id,
                                                    const std::filesystem::path& workspace,
                                                    const std::shared_ptr<std::atomic<bool>>& cancel) {
  return agent.make_permission ? agent.make_permission(id, workspace, cancel) : nullptr;
}

// Runs once per session, at open or fork, and needs session.cancel set beforehand. A later
// "initialize" replaces agent.caps but does not come back to sessions already open.
void attach_client(AcpAgent& agent, const std::string& id, AcpSession& session) {
  ClientCapabilities caps;
  {
    // Copied out so that make_client runs without holding caps_mutex.
    std::lock_guard lock(agent.caps_mutex);
    caps = agent.caps;
  }
  const bool offered = caps.read_text_file || caps.write_text_file || caps.terminal ||
                       caps.elicitation;
  if (!offered || !agent.make_client) return;
  session.executor.tool_context.set_client(agent.make_client(id, session.cancel, caps));
}

// A session's engine, which refuses every call once the editor can no
// longer hear the agent: a turn cut short then asks the model nothing more,
// whatever it was doing when the editor went.
class UnheardGate final : public engine::Engine {
 public:
  UnheardGate(engine::EnginePtr inner, std::shared_ptr<const std::atomic<bool>> unheard,
              std::shared_ptr<std::atomic<bool>> cancel)
      : inner_(std::move(inner)), unheard_(std::move(unheard)), cancel_(std::move(cancel)) {}

  // Here and in complete and stream the flag is read before the inner call only. A call already in
  // flight is not interrupted by the gate; acp_editor_unheard raises the session's cancel flag for
  // that.
  void ensure_ready() override {
    refuse_once_unheard();
    inner_->ensure_ready();
  }
  engine::Response complete(const engine::EngineRequest& request) override {
    refuse_once_unheard();
    return inner_->complete(request);
  }
  engine::Response stream(const engine::EngineRequest& request,
                          const engine::DeltaSink& sink) override {
    refuse_once_unheard();
    return inner_->stream(request, sink);
  }
  // This and the queries below are forwarded without the check, so callers such as the context
  // report see the wrapped engine's own answers.
  std::string_view name() const override { return inner_->name(); }
  bool supports_native_tools() const override { return inner_->supports_native_tools(); }
  bool restore_output_cap() override { return inner_->restore_output_cap(); }
  std::optional<std::uint32_t> context_window() const override {
    return inner_->context_window();
  }

 private:
  void refuse_once_unheard() const {
    if (!unheard_->load()) return;
    // The run that asked ends as cancelled, even where a child agent took
    // the session's cancel first.
    cancel_->store(true);
    throw Error("the editor can no longer hear the agent");
  }

  engine::EnginePtr inner_;
  // One flag for all sessions of the agent; the gate only reads it.
  std::shared_ptr<const std::atomic<bool>> unheard_;
  // The same object as the session's cancel, so raising it here is seen by everything else that
  // holds the session's flag.
  std::shared_ptr<std::atomic<bool>> cancel_;
};

// Replaces the executor's engine with a gate that keeps the old one alive inside it. Call it once
// per executor, with the flag the session will carry: a different flag would leave the run that
// asked uncancelled.
void gate_engine(AcpAgent& agent, agent::Zorid& executor,
                 const std::shared_ptr<std::atomic<bool>>& cancel) {
  executor.engine = std::make_shared<UnheardGate>(executor.engine, agent.unheard, cancel);
}

std::string next_session_id(AcpAgent& agent) {
  // fetch_add returns the old value, so a counter at 0 gives "s1". Concurrent requests get
  // different ids, and a session that then fails to open leaves a gap in the numbers.
  return fmt::format("s{}", agent.next_session.fetch_add(1) + 1);
}

// From here on other requests can find the session, so callers register it only when it is fully
// set up.
void register_session(AcpAgent& agent, const std::string& id, std::shared_ptr<AcpSession> session) {
  std::lock_guard lock(agent.sessions_mutex);
  agent.sessions.insert_or_assign(id, std::move(session));
}

// These ids must stay in step with the ones set_mode accepts. For the executor "ask" and "preview"
// are the same preview setting; only the session's mode string tells them apart.
json available_modes() {
  const auto mode = [](const char* id, const char* name, const char* description) {
    return json{{"description", description}, {"id", id}, {"name", name}};
  };
  return json::array({mode("ask", "Ask", "Investigate and answer without writing files."),
                      mode("preview", "Preview", "Stage proposed edits in memory for review."),
                      mode("write", "Write", "Apply approved edits to the workspace.")});
}

// The result refers into the request's JSON without a copy, so it must not outlive params.
const std::string& session_id_of(const json& params) {
  const json& id = tools::argument(params, "sessionId");
  if (!id.is_string()) invalid("sessionId is required");
  return id.get_ref<const std::string&>();
}

json remove_session(AcpAgent& agent, const json& params) {
  const std::string& id = session_id_of(params);
  std::shared_ptr<AcpSession> removed;
  {
    std::lock_guard lock(agent.sessions_mutex);
    const auto it = agent.sessions.find(id);
    if (it == agent.sessions.end()) invalid(fmt::format("no such session: {}", id));
    // Moved out before the erase, so that erasing the entry does not destroy the session under the
    // lock. A request that already looked the session up keeps it alive through its own pointer.
    removed = std::move(it->second);
    agent.sessions.erase(it);
  }
  agent.prompts.forget(id);
  // The executor goes with its last holder, outside "sessions".
  removed.reset();
  return json::object();
}

json set_mode(AcpAgent& agent, const json& params) {
  const std::shared_ptr<AcpSession> session = acp_find_session(agent, params);
  // A "modeId" key wins whenever it is present: if it is not a string the request is refused, even
  // with a valid "mode" beside it.
  const json& requested = params.contains("modeId") ? tools::argument(params, "modeId")
                                                    : tools::argument(params, "mode");
  if (!requested.is_string()) invalid("session/set_mode needs modeId");
  const std::string& mode = requested.get_ref<const std::string&>();
  bool preview = false;
  if (mode == "ask" || mode == "preview") {
    preview = true;
  } else if (mode != "write") {
    invalid(fmt::format("unknown mode {}; want ask, preview, or write", mode));
  }
  {
    // Waits until in_use is free, unlike acp_set_context, which refuses a busy session at once.
    std::lock_guard lock(session->in_use);
    session->executor.tool_context.preview = preview;
  }
  session->set_mode(mode);
  return json{{"mode", mode}};
}

// Does not take in_use: the text goes into the queue the session shares with its executor, so it
// can arrive while a turn is running.
json interject(AcpAgent& agent, const json& params) {
  const std::shared_ptr<AcpSession> session = acp_find_session(agent, params);
  std::string text;
  if (const json& given = tools::argument(params, "text"); given.is_string()) {
    text = given.get<std::string>();
  } else if (const json& prompt = tools::argument(params, "prompt"); prompt.is_array()) {
    // Text blocks are joined by newlines, and blocks without a text string are skipped: "a", an
    // image, "b" gives "a\nb". The separate flag, rather than a test for empty text, keeps the
    // newline after an empty first block.
    bool first = true;
    for (const json& block : prompt) {
      const json& part = tools::argument(block, "text");
      if (!block.is_object() || !part.is_string()) continue;
      if (!first) text += '\n';
      text += part.get_ref<const std::string&>();
      first = false;
    }
  }
  if (!agent::push_interjection(*session->interjections, std::move(text))) {
    invalid("interjection refused (empty or queue full)");
  }
  return json{{"ok", true}};
}

json cancel(AcpAgent& agent, const json& params) {
  const json& id = tools::argument(params, "sessionId");
  // A cancel without a usable id is dropped without an error, and the answer is null in every
  // case.
  if (!id.is_string()) return nullptr;
  std::shared_ptr<AcpSession> session;
  try {
    session = acp_find_session(agent, params);
  } catch (const Error&) {
    // No such session yet: the ledger still stops its queued prompts.
  }
  // The ledger raises the flag itself, under its mutex, so that a cancel cannot fall between the
  // steps of PromptLedger::starting. The local shared pointer keeps the flag alive during the
  // call.
  agent.prompts.cancelled(id.get_ref<const std::string&>(),
                          session ? session->cancel.get() : nullptr);
  return nullptr;
}

}  // namespace

// The mode has a mutex of its own, so it can be read without waiting for in_use.
std::string AcpSession::mode() const {
  std::lock_guard lock(mode_mutex_);
  return mode_;
}

void AcpSession::set_mode(std::string mode) {
  std::lock_guard lock(mode_mutex_);
  mode_ = std::move(mode);
}

// Numbers a prompt as it is read. The id need not belong to a known session: the first use creates
// its counts.
void PromptLedger::queued(const std::string& session) {
  std::lock_guard lock(mutex_);
  ++counts_[session].queued;
}

void PromptLedger::cancelled(const std::string& session, std::atomic<bool>* cancel) {
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[session];
  // Covers every prompt read so far and none after it. With 3 queued and 1 started, prompts 2 and
  // 3 will find themselves cancelled when they start, while prompt 4 runs.
  counts.cancelled_through = counts.queued;
  if (cancel != nullptr) cancel->store(true);
}

// Returns true when the prompt was cancelled before it began. Clearing the flag and comparing the
// numbers happen under one lock: an earlier cancel is still known from cancelled_through although
// its flag is wiped here, and a later one raises the flag again after the wipe.
bool PromptLedger::starting(const std::string& session, std::atomic<bool>* cancel) {
  std::lock_guard lock(mutex_);
  Counts& counts = counts_[session];
  ++counts.started;
  // A prompt handed over without the reader (in process) is queued as it starts.
  counts.queued = std::max(counts.queued, counts.started);
  if (cancel != nullptr) cancel->store(false);
  // Prompts are numbered from 1. After a cancel at 2 queued, starts 1 and 2 give 2 >= 1 and 2 >=
  // 2, both cancelled; start 3 gives 2 >= 3 and goes ahead.
  return counts.cancelled_through >= counts.started;
}

void PromptLedger::forget(const std::string& session) {
  std::lock_guard lock(mutex_);
  counts_.erase(session);
}

// Sets only the factory and the environment. The hooks make_permission, make_client, prompt_turn
// and report_session are left to the caller, and each is tested before it is used.
std::shared_ptr<AcpAgent> new_acp_agent(rpc::RpcPeer peer, app::AcpSessionFactory factory,
                                        EnvLookup env) {
  auto agent = std::make_shared<AcpAgent>(std::move(peer));
  agent->session_factory = std::move(factory);
  agent->env = std::move(env);
  return agent;
}

// Methods that act on a session in mid-turn; their handlers do not take in_use themselves.
bool acp_inline_method(std::string_view method) {
  return method == "session/interject" || method == "session/cancel";
}

// Has to see messages in the order they arrive, before a following cancel is handled: a prompt not
// yet counted is not covered by that cancel. Anything but a prompt with a string sessionId is
// passed over.
void acp_note_queued(AcpAgent& agent, const json& message) {
  if (!message.is_object() || tools::argument(message, "method") != "session/prompt") return;
  if (const json& id = tools::argument(tools::argument(message, "params"), "sessionId");
      id.is_string()) {
    agent.prompts.queued(id.get_ref<const std::string&>());
  }
}

ClientCapabilities parse_client_capabilities(const json& params) {
  // Absent or null means no and a boolean means itself; any other value counts as yes, so
  // "terminal": {} and even "terminal": 0 switch the capability on.
  const auto truth = [](const json& value) {
    if (value.is_null()) return false;
    if (value.is_boolean()) return value.get<bool>();
    return true;
  };
  ClientCapabilities caps;
  const json& given = tools::argument(params, "clientCapabilities");
  if (!given.is_object()) return caps;
  if (const json& fs = tools::argument(given, "fs"); fs.is_object()) {
    caps.read_text_file = truth(tools::argument(fs, "readTextFile"));
    caps.write_text_file = truth(tools::argument(fs, "writeTextFile"));
  }
  caps.terminal = truth(tools::argument(given, "terminal"));
  caps.elicitation = truth(tools::argument(given, "elicitation"));
  return caps;
}

// The same answer whatever version or capabilities the editor sent. The methods promised here,
// such as close, delete, list and fork, need their branch in handle_acp_request.
json acp_initialize_result() {
  return json{
      {"agentCapabilities",
       {{"loadSession", true},
        {"promptCapabilities", {{"audio", false}, {"embeddedContext", true}, {"image", false}}},
        {"sarnovelCapabilities",
         {{"checkpointReplay", true}, {"contextPolicy", true}, {"interject", true}}},
        {"sessionCapabilities",
         {{"close", json::object()}, {"delete", json::object()}, {"list", json::object()}}},
        {"unstable_forkSession", true}}},
      {"agentInfo", {{"name", "vireton"}, {"title", "Vireton"}, {"version", "0.1.0"}}},
      {"authMethods", json::array()},
      {"protocolVersion", 1}};
}

// Hands out a shared pointer, so the map is locked for the lookup only and the session outlives a
// removal that happens while the caller works on it.
std::shared_ptr<AcpSession> acp_find_session(AcpAgent& agent, const json& params) {
  const std::string& id = session_id_of(params);
  std::lock_guard lock(agent.sessions_mutex);
  const auto it = agent.sessions.find(id);
  if (it == agent.sessions.end()) invalid(fmt::format("no such session: {}", id));
  return it->second;
}

json acp_new_session(AcpAgent& agent, const json& params) {
  const json& cwd_value = tools::argument(params, "cwd");
  if (!cwd_value.is_string()) invalid("session/new needs an absolute cwd");
  const std::string& cwd = cwd_value.get_ref<const std::string&>();
  // A relative path would be resolved against the agent's own working directory, which need not be
  // the editor's.
  if (!std::filesystem::path(cwd).is_absolute()) {
    invalid(fmt::format("cwd is not absolute: {}", shown(cwd)));
  }
  const std::string id = next_session_id(agent);

  // The factory, the approver, the engine gate and the session must all hold this one flag, or a
  // cancel would reach only some of them.
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path workspace;
  std::optional<agent::Zorid> executor;
  try {
    workspace = canonical_directory(cwd);
    executor.emplace(agent.session_factory(workspace.string(), cancel_flag,
                                           permission_for(agent, id, workspace, cancel_flag)));
  } catch (const std::exception& e) {
    invalid(fmt::format("cannot open {}: {}", shown(cwd), e.what()));
  }

  gate_engine(agent, *executor, cancel_flag);
  // The workspace is opened first: a request naming a directory that does
  // not exist is answered about the directory.
  if (const std::optional<ContextPolicy> policy = parse_acp_context_policy(params)) {
    apply_context_policy(executor->settings, *policy);
  }
  const SessionMode mode = initial_session_mode(agent.env);
  // Only ever switches preview on; a preview already set by the session factory is left alone.
  if (mode.preview) executor->tool_context.preview = true;

  std::optional<std::string> resume;
  // A blank mission id counts as none, and the session starts fresh.
  if (const json& r = tools::argument(params, "resumeMission"); r.is_string() && !utf8::is_blank(r.get_ref<const std::string&>())) {
    resume = r.get<std::string>();
    // Checked before any path is made of it.
    if (!mission::is_valid_mission_id(*resume)) {
      invalid(fmt::format("cannot restore mission {}: mission id must be 1-96 safe ASCII characters",
                          shown(*resume)));
    }
  }
  // Tells whether the conversation already has content: true here after a restore, and in a fork
  // when messages were copied.
  bool prompted = false;
  if (resume) {
    try {
      agent::restore_from_checkpoint(*executor, *resume);
    } catch (const Error& e) {
      invalid(fmt::format("cannot restore mission {}: {}", *resume, e.alternate()));
    }
    prompted = true;
  }

  auto session = std::make_shared<AcpSession>(std::move(*executor));
  session->workspace = workspace;
  session->cancel = cancel_flag;
  // The local executor has been moved from, so from here on its parts are reached through
  // session->executor.
  session->interjections = session->executor.interjections;
  session->history = std::make_shared<UpdateHistory>();
  session->prompted.store(prompted);
  session->set_mode(mode.mode);
  attach_client(agent, id, *session);
  // The sink is given the history pointer by value of the moment, so the history has to exist
  // before this line.
  install_update_sink(session->executor.tracer,
                      AcpUpdateSink(id, workspace, agent.peer, session->history));

  // Read after the policy and any restore, so the report shows the settings the session starts
  // with. No lock is needed, as nobody else can find the session yet.
  const std::optional<std::uint32_t> native = session->executor.engine->context_window();
  const ContextReport report = compute_context_report(native, session->executor.settings);
  // Each failure above throws before this line, so no half-built session gets into the map.
  register_session(agent, id, session);

  if (agent.report_session) {
    try {
      agent.report_session(json{{"compact_at", report.compact_at},
                                {"context_window", report.assigned_context},
                                {"id", id},
                                // The session's own mode, not a fixed one.
                                {"mode", mode.mode},
                                {"model", ""},
                                {"name", id},
                                {"native_context", native ? json(*native) : json()},
                                {"role", "executor"},
                                {"status", "idle"}});
    } catch (...) {
      // The board is a courtesy; the session exists either way.
    }
  }

  return json{{"context", acp_context_report(report)},
              {"modes", {{"availableModes", available_modes()}, {"currentModeId", mode.mode}}},
              {"resumedMission", resume ? json(*resume) : json()},
              {"sessionId", id}};
}

// Replays the recorded updates to the editor before returning the empty result. It knows only
// sessions in the map; a stored mission comes back through "resumeMission" in session/new.
json acp_load_session(AcpAgent& agent, const json& params) {
  const std::shared_ptr<AcpSession> session = acp_find_session(agent, params);
  const std::string& id = session_id_of(params);
  for (const json& entry : session->history->copy()) send_session_update(agent.peer, id, entry);
  return json::object();
}

json acp_fork_session(AcpAgent& agent, const json& params) {
  const std::shared_ptr<AcpSession> source = acp_find_session(agent, params);
  const json& cwd_value = tools::argument(params, "cwd");
  const std::string cwd =
      cwd_value.is_string() ? cwd_value.get<std::string>() : source->workspace.string();
  if (!std::filesystem::path(cwd).is_absolute()) invalid("cwd must be an absolute path");

  std::vector<engine::Message> messages;
  std::string task;
  bool preview = false;
  std::uint64_t calls = 0;
  {
    // Waits for in_use, so that messages, task, preview and call count are taken as one consistent
    // set.
    std::lock_guard lock(source->in_use);
    messages = source->executor.messages;
    task = source->executor.task;
    preview = source->executor.tool_context.preview;
    calls = source->executor.tool_calls;
  }
  const std::string mode = source->mode();
  std::vector<json> history = source->history->copy();

  const std::string id = next_session_id(agent);
  auto cancel_flag = std::make_shared<std::atomic<bool>>(false);
  std::filesystem::path workspace;
  std::optional<agent::Zorid> executor;
  try {
    // The inner try puts the path in front of directory errors alone; the outer one turns these
    // and the factory's failures into "cannot fork: ...".
    try {
      workspace = canonical_directory(cwd);
    } catch (const Error& e) {
      throw Error(fmt::format("{}: {}", shown(cwd), e.message()));
    }
    executor.emplace(agent.session_factory(workspace.string(), cancel_flag,
                                           permission_for(agent, id, workspace, cancel_flag)));
  } catch (const std::exception& e) {
    invalid(fmt::format("cannot fork: {}", e.what()));
  }

  gate_engine(agent, *executor, cancel_flag);
  // Has to be read before the messages are moved away on the next line.
  const bool prompted = !messages.empty();
  executor->messages = std::move(messages);
  executor->task = std::move(task);
  executor->tool_context.preview = preview;
  // The copied history holds the source's call numbers; new calls follow
  // them so that no identifier repeats within the fork.
  executor->tool_calls = calls;

  auto session = std::make_shared<AcpSession>(std::move(*executor));
  session->workspace = workspace;
  session->cancel = cancel_flag;
  session->interjections = session->executor.interjections;
  // A history of its own, starting from the copy: updates of the fork and of its source no longer
  // mix.
  session->history = std::make_shared<UpdateHistory>(std::move(history));
  session->prompted.store(prompted);
  session->set_mode(mode);
  attach_client(agent, id, *session);
  install_update_sink(session->executor.tracer,
                      AcpUpdateSink(id, workspace, agent.peer, session->history));
  register_session(agent, id, std::move(session));
  return json{{"sessionId", id}};
}

json new_acp_session_info(const std::string& id, AcpSession& session) {
  std::string title;
  {
    std::lock_guard lock(session.in_use);
    std::string_view task = session.executor.task;
    // The title is the first line of the task: "Fix login\r\nDetails" gives "Fix login". Without a
    // newline, find returns npos and the whole task is kept. The view points into the executor, so
    // the lock is held until the title is copied.
    task = task.substr(0, task.find('\n'));
    if (!task.empty() && task.back() == '\r') task.remove_suffix(1);
    title = utf8::decode_lossy(utf8::trim_white_space(task));
  }
  if (title.empty()) title = "New session";
  return json{{"cwd", shown(session.workspace.string())}, {"sessionId", id}, {"title", title}};
}

json acp_list_sessions(AcpAgent& agent, const json& params) {
  std::optional<std::filesystem::path> filter;
  if (const json& cwd = tools::argument(params, "cwd"); cwd.is_string()) {
    // Workspaces are canonical; a filter naming the same directory another
    // way still matches it.
    std::error_code ec;
    std::filesystem::path canonical = std::filesystem::canonical(cwd.get<std::string>(), ec);
    // If the directory can't be resolved, for instance because it was deleted, the path as given
    // is compared by its text and can still match a session opened there.
    filter = comparable(ec ? std::filesystem::path(cwd.get<std::string>()) : canonical);
  }
  json entries = json::array();
  // Each entry takes its session's in_use while this lock is held, so code that holds in_use must
  // not ask for sessions_mutex.
  std::lock_guard lock(agent.sessions_mutex);
  for (const auto& [id, session] : agent.sessions) {
    if (filter && comparable(session->workspace) != *filter) continue;
    entries.push_back(new_acp_session_info(id, *session));
  }
  return json{{"sessions", std::move(entries)}};
}

json acp_set_context(AcpAgent& agent, const json& params) {
  const std::shared_ptr<AcpSession> session = acp_find_session(agent, params);
  const std::optional<ContextPolicy> policy = parse_acp_context_policy(params);
  if (!policy) invalid("session/set_context needs contextWindow or compactAt");
  // Tries the lock instead of waiting, so the settings do not change under a running turn and the
  // editor gets its answer at once.
  std::unique_lock lock(session->in_use, std::try_to_lock);
  if (!lock.owns_lock()) invalid("session is busy; change context between turns");
  apply_context_policy(session->executor.settings, *policy);
  const ContextReport report =
      compute_context_report(session->executor.engine->context_window(), session->executor.settings);
  return json{{"context", acp_context_report(report)}};
}

json handle_acp_request(AcpAgent& agent, std::string_view method, const json& given) {
  // Missing, null or array params become an empty object, so the handlers can look up keys freely
  // and report what is missing in their own words.
  const json params = given.is_object() ? given : json::object();
  if (method == "initialize") {
    const ClientCapabilities caps = parse_client_capabilities(params);
    {
      std::lock_guard lock(agent.caps_mutex);
      agent.caps = caps;
    }
    return acp_initialize_result();
  }
  if (method == "authenticate") return json::object();
  if (method == "session/new") return acp_new_session(agent, params);
  if (method == "session/load") return acp_load_session(agent, params);
  if (method == "session/fork") return acp_fork_session(agent, params);
  if (method == "session/list") return acp_list_sessions(agent, params);
  if (method == "session/close" || method == "session/delete") return remove_session(agent, params);
  if (method == "session/prompt") {
    if (!agent.prompt_turn) {
      rpc::throw_rpc_error(rpc::kInternalError, "session/prompt is not available");
    }
    return agent.prompt_turn(agent, params);
  }
  if (method == "session/cancel") return cancel(agent, params);
  if (method == "session/set_mode") return set_mode(agent, params);
  if (method == "session/interject") return interject(agent, params);
  if (method == "session/set_context") return acp_set_context(agent, params);
  rpc::throw_rpc_error(rpc::kMethodNotFound,
                       fmt::format("{} is not supported by this agent", method));
}

// The handler shares ownership of the agent, which therefore lives at least as long as the handler
// does.
rpc::RpcHandler acp_handler(std::shared_ptr<AcpAgent> agent) {
  return [agent = std::move(agent)](const std::string& method, std::optional<json> params,
                                    bool is_request) -> json {
    // What the peer still has queued: nobody would see it done.
    if (agent->unheard->load()) {
      // A notification has no reply to carry an error, so it is dropped quietly.
      if (!is_request) return nullptr;
      rpc::throw_rpc_error(rpc::kInternalError, "the editor can no longer hear the agent");
    }
    return handle_acp_request(*agent, method, params ? *params : json());
  };
}

void acp_editor_unheard(AcpAgent& agent) {
  // The flag goes up before the sessions are walked: one registered after the loop misses the
  // cancel, but its gate already finds the flag set.
  agent.unheard->store(true);
  std::lock_guard lock(agent.sessions_mutex);
  for (const auto& [id, session] : agent.sessions) {
    // Marks the session's queued prompts as cancelled too. The ledger's mutex is taken inside
    // sessions_mutex here; the ledger takes no other lock, so the order cannot turn round.
    agent.prompts.cancelled(id, session->cancel.get());
  }
}

}  // namespace vireton::acp
