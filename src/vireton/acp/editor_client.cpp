/*
 * Answers the tools' file, command and question requests by asking the editor over the RPC peer,
 * for one session. The operations check the capability, the cancel flag and the connection first,
 * then go through call, which adds the session id and waits for the reply. RPC failures do not
 * leave them as exceptions: they become an empty optional, "unavailable" or "failed" with a text.
 * A command takes several requests in a fixed order: create, wait, kill if it was stopped or ran
 * out of time, read the output, release.
 */
#include "vireton/acp/editor_client.h"

#include <algorithm>
#include <limits>
#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/acp/tool_labels.h"
#include "vireton/base/error.h"
#include "vireton/rpc/peer.h"
#include "vireton/tools/tool.h"

namespace vireton::acp {

using nlohmann::json;
using std::chrono::milliseconds;

namespace {

constexpr std::string_view kCancelled = "the turn was cancelled";

// The text of a failed request; the editor's own error texts get the
// method's name, ours already carry it.
std::string failure_text(std::string_view method) {
  // Must run inside a catch block: the bare throw below rethrows the exception being handled, and
  // with none it would end the program.
  std::string message;
  try {
    throw;
  } catch (const Error& e) {
    const auto* rpc = e.find<rpc::RpcError>();
    message = rpc != nullptr ? rpc->message : e.alternate();
  } catch (const std::exception& e) {
    message = e.what();
  } catch (...) {
    message = "unknown failure";
  }
  // For fs/write_text_file, "disk full" becomes "fs/write_text_file: disk full", while "timed out
  // waiting for reply to fs/write_text_file" stays as it is.
  if (message.find(method) != std::string::npos) return message;
  return fmt::format("{}: {}", method, message);
}

// Also for use inside a catch block only. A time-out is known by its code and its exact wording
// together, so this text must stay in step with the one the peer raises; otherwise terminal_run
// would take a time-out for an ordinary failure and not kill the command.
bool is_timeout(std::string_view method) {
  try {
    throw;
  } catch (const Error& e) {
    const auto* rpc = e.find<rpc::RpcError>();
    return rpc != nullptr && rpc->code == rpc::kInternalError &&
           rpc->message == fmt::format("timed out waiting for reply to {}", method);
  } catch (...) {
    return false;
  }
}

// 120000 ms reads "120s"; 1500 ms is not a whole number of seconds and reads "1500ms".
std::string duration_text(milliseconds d) {
  if (d.count() % 1000 == 0) return fmt::format("{}s", d.count() / 1000);
  return fmt::format("{}ms", d.count());
}

// The command's time-out plus the slack; none when that would not fit a
// deadline on the steady clock.
std::optional<milliseconds> exit_wait(milliseconds timeout, milliseconds slack) {
  constexpr milliseconds kLongest = std::chrono::hours(24 * 365 * 100);
  timeout = std::max(timeout, milliseconds::zero());
  slack = std::max(slack, milliseconds::zero());
  // Compared by subtraction because timeout + slack could overflow for a huge time-out. The first
  // test keeps the difference from going negative. A time-out of exactly 100 years with 1 ms of
  // slack already gives none.
  if (timeout > kLongest || slack > kLongest - timeout) return std::nullopt;
  return timeout + slack;
}

// What a finished command printed, with the editor's notes on truncation
// and on the signal that ended it.
std::string terminal_output_text(const json& output, const json& exited) {
  std::string text;
  if (const std::string* printed = tools::string_argument(output, "output")) text = *printed;
  if (const json* truncated = tools::find_argument(output, "truncated");
      truncated && truncated->is_boolean() && truncated->get<bool>()) {
    text += "\n\n[the editor truncated this output]";
  }
  // The signal comes from the reply to the wait, not from the output reply, so both are needed
  // here.
  if (const std::string* signal = tools::string_argument(exited, "signal")) {
    text += fmt::format("\n\n[terminated by signal {}]", *signal);
  }
  return text;
}

}  // namespace

EditorClient::EditorClient(std::shared_ptr<rpc::RpcPeer> peer, std::string session_id,
                           std::shared_ptr<std::atomic<bool>> cancel, ClientCapabilities caps,
                           EditorTimeouts timeouts)
    : peer_(std::move(peer)),
      session_id_(std::move(session_id)),
      cancel_(std::move(cancel)),
      caps_(caps),
      timeouts_(timeouts) {}

// Without a flag the client counts as never cancelled.
bool EditorClient::cancelled() const {
  return cancel_ && cancel_->load(std::memory_order_acquire);
}

// False for a null peer too. The operations test this before their first request, which is what
// lets call dereference peer_ unchecked.
bool EditorClient::connected() const { return peer_ && !peer_->closed(); }

json EditorClient::call(std::string_view method, json params, std::optional<milliseconds> timeout,
                        bool cancellable) const {
  static const std::atomic<bool> kNeverCancelled{false};
  // A request that must go out after a cancel waits on a flag that is never set; with the
  // session's flag it would be given up just when the clean-up is needed.
  const std::atomic<bool>& flag = cancellable && cancel_ ? *cancel_ : kNeverCancelled;
  // The caller's params must be an object, since a member is added to them here.
  params["sessionId"] = session_id_;
  return rpc::rpc_request(*peer_, method, std::move(params), timeout, flag);
}

std::optional<std::string> EditorClient::read_text_file(const std::filesystem::path& path) {
  if (!caps_.read_text_file || cancelled() || !connected()) return std::nullopt;
  try {
    json reply = call("fs/read_text_file", json{{"path", strip_verbatim_prefix(path)}},
                      timeouts_.request, true);
    // A reply without a string content counts as no answer, the same as a failed request.
    if (const std::string* content = tools::string_argument(reply, "content")) return *content;
  } catch (...) {
    // The disk answers instead.
  }
  return std::nullopt;
}

tools::ClientWrite EditorClient::write_text_file(const std::filesystem::path& path,
                                                 std::string_view text) {
  // Tested before the cancel flag, so a client that cannot write says "unavailable" even in a
  // cancelled turn.
  if (!caps_.write_text_file || !connected()) return tools::ClientWrite::unavailable();
  if (cancelled()) return tools::ClientWrite::failed(std::string(kCancelled));
  constexpr std::string_view kMethod = "fs/write_text_file";
  try {
    call(kMethod, json{{"content", text}, {"path", strip_verbatim_prefix(path)}},
         timeouts_.request, true);
    return tools::ClientWrite::written();
  } catch (...) {
    // The cancel flag is looked at before the connection: losing the editor also cancels the turn,
    // and a cancelled write should end as failed rather than be reported as unavailable.
    if (cancelled()) return tools::ClientWrite::failed(std::string(kCancelled));
    if (!connected()) return tools::ClientWrite::unavailable();
    return tools::ClientWrite::failed(failure_text(kMethod));
  }
}

tools::ClientRun EditorClient::terminal_run(const std::filesystem::path& cwd,
                                            const std::vector<std::string>& words,
                                            milliseconds timeout) {
  // The test for empty words also guards words.front() and words.begin() + 1 below.
  if (words.empty() || !caps_.terminal || !connected()) return tools::ClientRun::unavailable();
  if (cancelled()) return tools::ClientRun::failed(std::string(kCancelled));

  std::string terminal_id;
  {
    constexpr std::string_view kMethod = "terminal/create";
    json args = json::array();
    // The first word is the program and the rest its arguments: {"git", "status", "-s"} sends
    // command "git" with args ["status", "-s"].
    for (auto it = words.begin() + 1; it != words.end(); ++it) args.push_back(*it);
    json created;
    try {
      created = call(kMethod,
                     json{{"args", std::move(args)},
                          {"command", words.front()},
                          {"cwd", strip_verbatim_prefix(cwd)}},
                     timeouts_.request, true);
    } catch (...) {
      if (cancelled()) return tools::ClientRun::failed(std::string(kCancelled));
      // The editor never started it: the caller may run it instead.
      if (!connected()) return tools::ClientRun::unavailable();
      return tools::ClientRun::failed(failure_text(kMethod));
    }
    const json* id = tools::find_argument(created, "terminalId");
    // Failed rather than unavailable: the editor did answer, so the command may have started, and
    // running it again elsewhere could run it twice.
    if (id == nullptr || !id->is_string()) {
      return tools::ClientRun::failed("terminal/create answered without a terminalId");
    }
    terminal_id = id->get<std::string>();
  }
  const json terminal{{"terminalId", terminal_id}};

  // From here on the command may be running: every outcome is the editor's.
  json exited;
  std::optional<std::string> wait_failure;
  bool ran_out = false;
  {
    constexpr std::string_view kMethod = "terminal/wait_for_exit";
    try {
      // The wait outlasts the command's own time-out by the slack, and has no limit when exit_wait
      // gives none.
      exited = call(kMethod, terminal, exit_wait(timeout, timeouts_.exit_slack), true);
    } catch (...) {
      // Both helpers rethrow the current exception, so they have to be called before this catch
      // block ends.
      wait_failure = failure_text(kMethod);
      ran_out = is_timeout(kMethod);
    }
  }
  // A cancel that comes after the exit was reported does not count as stopping the command; its
  // exit code is still used below.
  const bool stopped = wait_failure && cancelled();
  if (!connected()) {
    return tools::ClientRun::failed("the connection to the editor closed while the command ran");
  }
  // A command nobody waits for any more must not run on unseen.
  if (stopped || ran_out) end_terminal("terminal/kill", terminal_id);

  // Read after a kill, so that a command that ran out of time still shows what it printed, and
  // before the release, after which the terminal id is no longer valid.
  json output;
  std::optional<std::string> output_failure;
  {
    constexpr std::string_view kMethod = "terminal/output";
    try {
      output = call(kMethod, terminal, timeouts_.request, true);
    } catch (...) {
      output_failure = failure_text(kMethod);
    }
  }
  // Sent even when the output could not be read, so the editor need not keep the terminal.
  end_terminal("terminal/release", terminal_id);

  std::string text = output_failure ? std::string() : terminal_output_text(output, exited);
  // The order of these tests decides what is reported: a cancel first, then a time-out, then any
  // other failed wait. Only past all three is there an exit reply to read a code from.
  if (stopped) return tools::ClientRun::failed("the turn was cancelled; the command was killed");
  if (ran_out) {
    // Names the caller's time-out without the slack: with 120000 ms and 5000 ms of slack the wait
    // lasts 125 s, and the text says 120s.
    return tools::ClientRun::failed(
        fmt::format("timed out after {} and was killed", duration_text(timeout)), std::move(text));
  }
  if (wait_failure) return tools::ClientRun::failed(std::move(*wait_failure), std::move(text));
  // A command ended by a signal may have a null exitCode, which becomes -1. A non-zero code is
  // still a finished run, not a failed one.
  const std::int32_t exit_code = terminal_exit_code(tools::argument(exited, "exitCode"));
  if (output_failure) {
    return tools::ClientRun::failed(
        fmt::format("exit {}, but its output could not be read: {}", exit_code, *output_failure));
  }
  return tools::ClientRun::finished(tools::TerminalRun{exit_code, std::move(text)});
}

// Not cancellable, because it is called for turns that were just cancelled, but still bounded by
// the request time-out.
void EditorClient::end_terminal(std::string_view method, const std::string& terminal_id) const {
  try {
    call(method, json{{"terminalId", terminal_id}}, timeouts_.request, false);
  } catch (...) {
    // Nothing more can be done about a terminal the editor will not end.
  }
}

std::optional<std::string> EditorClient::elicit(std::string_view question,
                                                const std::vector<std::string>& choices) {
  if (!caps_.elicitation || cancelled() || !connected()) return std::nullopt;
  json answer{{"description", question}, {"title", "Answer"}, {"type", "string"}};
  // Without choices the enum is left out, so the editor may accept free text.
  if (!choices.empty()) answer["enum"] = choices;
  json schema{{"properties", {{"answer", std::move(answer)}}},
              {"required", json::array({"answer"})},
              {"type", "object"}};
  try {
    json reply = call("elicitation/create",
                      json{{"message", question},
                           {"mode", "form"},
                           {"requestedSchema", std::move(schema)}},
                      timeouts_.question, true);
    const json* action = tools::find_argument(reply, "action");
    // Any action other than "accept" gives no answer; the caller cannot tell a refusal from a
    // time-out or a lost connection.
    if (action == nullptr || *action != "accept") return std::nullopt;
    const json* content = tools::find_argument(reply, "content");
    const json* given = content != nullptr ? tools::find_argument(*content, "answer") : nullptr;
    if (given == nullptr) return std::nullopt;
    return elicit_answer_text(*given);
  } catch (...) {
    return std::nullopt;
  }
}

std::optional<std::string> elicit_answer_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_boolean()) return value.get<bool>() ? "true" : "false";
  // Has to come before the signed test, because is_number_integer is true for unsigned values as
  // well.
  if (value.is_number_unsigned()) {
    const auto n = value.get<std::uint64_t>();
    // Whole numbers are limited to the signed 64-bit range: 9223372036854775807 is returned as
    // text, one more gives no answer. Fractions, null, arrays and objects give none either.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      return std::nullopt;
    }
    return std::to_string(n);
  }
  if (value.is_number_integer()) return std::to_string(value.get<std::int64_t>());
  return std::nullopt;
}

std::int32_t terminal_exit_code(const json& exit_code) {
  std::uint64_t bits = 0;
  if (exit_code.is_number_unsigned()) {
    bits = exit_code.get<std::uint64_t>();
    if (bits > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return -1;
  } else if (exit_code.is_number_integer()) {
    bits = static_cast<std::uint64_t>(exit_code.get<std::int64_t>());
  } else {
    return -1;
  }
  // Keeps the low 32 bits and reads them as signed, so an editor that reports a code unsigned
  // gives the same result as one that reports it signed: 4294967295 and -1 both come out as -1.
  return static_cast<std::int32_t>(static_cast<std::uint32_t>(bits));
}

std::shared_ptr<tools::ClientIo> make_editor_client(std::shared_ptr<rpc::RpcPeer> peer,
                                                    std::string session_id,
                                                    std::shared_ptr<std::atomic<bool>> cancel,
                                                    ClientCapabilities caps,
                                                    EditorTimeouts timeouts) {
  // Without any capability the tools work locally, with no client at all.
  if (caps == ClientCapabilities{}) return nullptr;
  return std::make_shared<EditorClient>(std::move(peer), std::move(session_id), std::move(cancel),
                                        caps, timeouts);
}

}  // namespace vireton::acp
