// The editor's side of the agent protocol: JSON-RPC lines from the editor
// through the real peer (its reader's cap, the inline cancel and interject
// methods) into the agent's whole method table. Sessions are real
// executors over one empty workspace, on an engine that answers nothing.
//
//   build-fuzz/fuzz/acp_fuzz -jobs=1 -max_total_time=180 corpus/acp fuzz/seeds/acp

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

#include "fuzz_support.h"
#include "vireton/acp/agent.h"
#include "vireton/agent/constitution.h"
#include "vireton/agent/zorid.h"
#include "vireton/base/error.h"
#include "vireton/engine/engine.h"
#include "vireton/mission/tracer.h"
#include "vireton/tools/default_registry.h"
#include "vireton/tools/vurori/records.h"

using namespace vireton;

namespace {

// Completion throws an Error, so a turn that gets as far as asking the engine fails there instead
// of receiving a reply. The remaining methods return fixed values.
class SilentEngine final : public engine::Engine {
 public:
  engine::Response complete(const engine::EngineRequest&) override {
    throw Error("no replies while fuzzing");
  }
  std::string_view name() const override { return "silent"; }
  bool supports_native_tools() const override { return true; }
  std::optional<std::uint32_t> context_window() const override { return 32768; }
};

// Created on first use and then shared by every input this process runs, so anything left in the
// folder is still there for later inputs.
const std::filesystem::path& workspace() {
  static const std::filesystem::path root = [] {
    // A writable array, because mkdtemp replaces the X characters in place.
    char pattern[] = "/tmp/vireton-acp-fuzz-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) std::abort();
    return std::filesystem::path(pattern);
  }();
  return root;
}

// The factory handed to the agent below. Each call builds a separate executor with its own engine
// and symbol index, all over the same root; the string argument is ignored.
agent::Zorid silent_executor(const std::string&, std::shared_ptr<std::atomic<bool>> cancel,
                             std::shared_ptr<agent::ToolApprover> approver) {
  const std::filesystem::path& root = workspace();
  agent::Zorid executor = agent::executor_new(agent::ExecutorParts{
      .engine = std::make_shared<SilentEngine>(),
      .tools = tools::default_registry(),
      .tool_context = tools::ToolContext(root),
      .vurori = agent::VuroriState{tools::make_vurori(root, tools::verifier_sandbox_policy(), true),
                                   false},
      .symbols = repo::SymbolIndex(root),
      .constitution = agent::load_constitution(root),
      .limits = {},
      .tracer = mission::Tracer(root, "fuzz"),
      .max_tokens = 8192,
      .judge = false,
  });
  // The cancel flag is shared with the caller, so setting it there is seen by this executor.
  executor.cancel = std::move(cancel);
  executor.approver = std::move(approver);
  return executor;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // Reader and sink share this object: the sink counts requests written, and the reader holds back
  // its nth reply until n have gone out, or 20 ms have passed.
  auto wire = std::make_shared<fuzzing::Wire>();
  rpc::RpcEndpoint endpoint = rpc::new_rpc_peer(
      std::make_unique<fuzzing::ScriptedReader>(wire, fuzzing::as_text(data, size), 4096),
      std::make_unique<fuzzing::CountingSink>(wire), [](std::string_view) {});
  endpoint.inline_predicate = acp::acp_inline_method;
  // The agent needs the peer's handle, and starting the peer needs the agent's handler, so the
  // order is peer, agent, start.
  std::shared_ptr<acp::AcpAgent> agent = acp::new_acp_agent(
      endpoint.peer, silent_executor,
      [](std::string_view) -> std::optional<std::string> { return std::nullopt; });
  rpc::start_rpc_peer(endpoint, acp::acp_handler(agent), "acp");
  // Joining before the return keeps one input's peer from running on into the next.
  rpc::join_rpc_peer(endpoint);
  return 0;
}
