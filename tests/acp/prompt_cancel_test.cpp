// A session/cancel that the peer's reader handles just as the worker takes
// a prompt up. The agent is wired as `vireton acp` wires it, over a
// socketpair whose far end the test writes as the editor; a hook on the
// worker lands the cancel exactly between the prompt leaving the queue and
// its turn starting.

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "agent/loop_fixture.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "support/wait.h"
#include "vireton/acp/agent.h"
#include "vireton/acp/prompt_turn.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/engine/conversation.h"
#include "vireton/engine/mock.h"
#include "vireton/rpc/peer.h"

namespace vireton::acp {
namespace {

using nlohmann::json;

class WiredAgent {
 public:
  explicit WiredAgent(std::vector<engine::Response> script) {
    int fds[2];
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, fds) != 0) throw Error("socketpair");
    editor_ = UniqueFd(fds[1]);
    UniqueFd near(fds[0]);
    UniqueFd near_read(::dup(near.get()));
    endpoint_.emplace(rpc::new_rpc_peer(std::make_unique<rpc::FdLineReader>(std::move(near_read)),
                                        std::make_unique<rpc::FdSink>(std::move(near)),
                                        [](std::string_view) {}));
    endpoint_->inline_predicate = acp_inline_method;
    agent = new_acp_agent(
        endpoint_->peer,
        [this, script](const std::string& dir, std::shared_ptr<std::atomic<bool>> cancel,
                       std::shared_ptr<agent::ToolApprover>) {
          agent::Zorid z = agent::testing::scripted_executor(
              dir, script, {agent::testing::sh_tier(1, "check", "true")});
          z.settings.judge = false;
          z.settings.memory = false;
          z.cancel = std::move(cancel);
          const std::lock_guard lock(mutex_);
          engine_ = std::dynamic_pointer_cast<engine::MockEngine>(z.engine);
          return z;
        },
        vireton::testing::env_of({}));
    agent->prompt_turn = acp_prompt_turn;
    agent->prompt_taken = [this](const std::string& session) {
      if (cancel_when_taken.exchange(false)) land_cancel(session);
    };
    endpoint_->on_queued = [a = agent.get()](const json& message) { acp_note_queued(*a, message); };
    rpc::start_rpc_peer(*endpoint_, acp_handler(agent), "acp");
  }

  ~WiredAgent() {
    ::shutdown(editor_.get(), SHUT_RDWR);
    rpc::join_rpc_peer(*endpoint_);
  }

  WiredAgent(const WiredAgent&) = delete;
  WiredAgent& operator=(const WiredAgent&) = delete;

  void send(const json& message) {
    write_all(editor_.get(), message.dump() + "\n", "writing as the editor");
  }

  // The agent's answer to request `id`; what it sends meanwhile is passed
  // over. Null when none comes in time.
  json answer(int id) {
    const auto deadline = std::chrono::steady_clock::now() + vireton::testing::kWaitLimit;
    for (;;) {
      for (std::size_t nl; (nl = buffer_.find('\n')) != std::string::npos;) {
        const json message = json::parse(buffer_.substr(0, nl));
        buffer_.erase(0, nl + 1);
        if (!message.contains("method") && message.value("id", json()) == id) return message;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return nullptr;
      pollfd p{editor_.get(), POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
      char chunk[4096];
      const ssize_t n = read_retry(editor_.get(), chunk, sizeof chunk);
      if (n <= 0) return nullptr;
      buffer_.append(chunk, static_cast<std::size_t>(n));
    }
  }

  std::size_t engine_replies_left() {
    const std::lock_guard lock(mutex_);
    return engine_ ? engine_->remaining() : 0;
  }

  // Set: the next prompt taken up gets a session/cancel, handled by the
  // reader, before its turn goes on.
  std::atomic<bool> cancel_when_taken{false};
  std::shared_ptr<AcpAgent> agent;

 private:
  void land_cancel(const std::string& session) {
    send(json{{"jsonrpc", "2.0"}, {"method", "session/cancel"}, {"params", {{"sessionId", session}}}});
    const std::shared_ptr<AcpSession> held = acp_find_session(*agent, json{{"sessionId", session}});
    if (!vireton::testing::eventually([&] { return held->cancel->load(); })) {
      ADD_FAILURE() << "the reader never handled the cancel";
    }
  }

  UniqueFd editor_;
  std::optional<rpc::RpcEndpoint> endpoint_;
  std::string buffer_;
  std::mutex mutex_;
  std::shared_ptr<engine::MockEngine> engine_;
};

json prompt(int id, const std::string& session, const std::string& text) {
  return json{{"jsonrpc", "2.0"},
              {"id", id},
              {"method", "session/prompt"},
              {"params", {{"sessionId", session}, {"prompt", {{{"type", "text"}, {"text", text}}}}}}};
}

// The Stop the editor sent as its prompt was taken up reaches that turn;
// it is spent there, and the next prompt runs.
TEST(PromptCancel, ACancelLandingAsThePromptStartsStopsThatTurn) {
  vireton::testing::TempDir ws;
  WiredAgent wired({agent::testing::text_reply("The parser reads tokens."),
                    agent::testing::text_reply("It skips comments.")});
  wired.send(json{{"jsonrpc", "2.0"},
                  {"id", 1},
                  {"method", "session/new"},
                  {"params", {{"cwd", ws.path().string()}, {"mcpServers", json::array()}}}});
  const json opened = wired.answer(1);
  ASSERT_TRUE(opened.contains("result")) << opened.dump();
  const std::string session = opened["result"]["sessionId"].get<std::string>();

  wired.cancel_when_taken = true;
  wired.send(prompt(2, session, "explain the parser"));
  const json cancelled = wired.answer(2);
  EXPECT_EQ(cancelled["result"]["stopReason"], "cancelled") << cancelled.dump();
  EXPECT_FALSE(wired.cancel_when_taken.load()) << "the cancel was landed";
  EXPECT_EQ(wired.engine_replies_left(), 2U) << "the engine was not asked";

  wired.send(prompt(3, session, "what about comments?"));
  const json next = wired.answer(3);
  EXPECT_EQ(next["result"]["stopReason"], "end_turn") << next.dump();
  EXPECT_EQ(wired.engine_replies_left(), 1U);
}

}  // namespace
}  // namespace vireton::acp
