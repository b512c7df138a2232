#pragma once
// An agent over an in-memory peer: nothing is read, every line the agent
// writes is kept. Sessions are built by a small factory on an engine whose
// context window the test chooses.

#include <atomic>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json_fwd.hpp>

#include "agent/executor_fixture.h"
#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/acp/agent.h"
#include "vireton/base/error.h"
#include "vireton/rpc/peer.h"

namespace vireton::acp::harness {

using nlohmann::json;

class NoInput : public rpc::LineReader {
 public:
  Status read_line(std::string&, const CancelToken*) override { return Status::end; }
  std::size_t max_line() const override { return 1; }
};

struct Written {
  std::mutex mutex;
  std::string bytes;
};

class KeepingSink : public rpc::ByteSink {
 public:
  explicit KeepingSink(std::shared_ptr<Written> to) : to_(std::move(to)) {}
  void write(std::string_view bytes) override {
    std::lock_guard lock(to_->mutex);
    to_->bytes.append(bytes);
  }
  void flush() override {}

 private:
  std::shared_ptr<Written> to_;
};

class WindowEngine final : public engine::Engine {
 public:
  explicit WindowEngine(std::optional<std::uint32_t> window) : window_(window) {}
  engine::Response complete(const engine::EngineRequest&) override {
    throw Error("no replies in this test");
  }
  std::string_view name() const override { return "window"; }
  bool supports_native_tools() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return window_; }

 private:
  std::optional<std::uint32_t> window_;
};

class AgentHarness {
 public:
  explicit AgentHarness(std::map<std::string, std::string> env = {})
      : written_(std::make_shared<Written>()),
        endpoint_(rpc::new_rpc_peer(std::make_unique<NoInput>(),
                                    std::make_unique<KeepingSink>(written_),
                                    [](std::string_view) {})) {
    agent = new_acp_agent(
        endpoint_.peer,
        [this](const std::string& dir, std::shared_ptr<std::atomic<bool>> cancel,
               std::shared_ptr<agent::ToolApprover> approver) {
          factory_dirs.push_back(dir);
          if (failing_calls.count(factory_dirs.size()) != 0) throw Error("the index failed");
          agent::Zorid executor = build_executor ? build_executor(dir) : [&] {
            agent::ExecutorParts parts = agent::testing::parts_for(dir);
            parts.engine = std::make_shared<WindowEngine>(window);
            return agent::executor_new(std::move(parts));
          }();
          executor.cancel = std::move(cancel);
          executor.approver = std::move(approver);
          return executor;
        },
        vireton::testing::env_of(std::move(env)));
  }

  // The result, failing the test on an error; params {} unless given.
  json call(std::string_view method);
  json call(std::string_view method, const json& params);

  // The error, failing the test when the call succeeds; params {} unless
  // given.
  rpc::RpcError error(std::string_view method);
  rpc::RpcError error(std::string_view method, const json& params);

  std::string open(const std::filesystem::path& dir);

  std::shared_ptr<AcpSession> session(const std::string& id);

  // Every message written so far, parsed; the record is emptied.
  std::vector<json> take_messages();

  vireton::testing::TempDir ws;
  std::optional<std::uint32_t> window = 32768;
  // When set, builds each session's executor instead of the window engine's.
  std::function<agent::Zorid(const std::filesystem::path& dir)> build_executor;
  std::vector<std::string> factory_dirs;
  // 1-based numbers of factory calls that fail.
  std::set<std::size_t> failing_calls;
  std::shared_ptr<AcpAgent> agent;

 private:
  std::shared_ptr<Written> written_;
  rpc::RpcEndpoint endpoint_;
};

}  // namespace vireton::acp::harness
