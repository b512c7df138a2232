// MCP from the outside: the declarations file (its entries and each
// server's declaration) and a server's side of the handshake, scripted:
// the lines after the first NUL are what the server says, each reply
// handed over once the request it may answer has been written.
//
//   build-fuzz/fuzz/mcp_fuzz -jobs=1 -max_total_time=180 corpus/mcp fuzz/seeds/mcp

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vireton/base/error.h"
#include "vireton/engine/conversation.h"
#include "vireton/rpc/mcp_client.h"
#include "vireton/rpc/mcp_config.h"

using namespace vireton;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view input = fuzzing::as_text(data, size);
  const std::size_t nul = input.find('\0');
  const std::string_view declarations = input.substr(0, nul);
  const std::string_view script = nul == std::string_view::npos ? "" : input.substr(nul + 1);

  const UniqueFd file = fuzzing::memory_file(declarations);
  rpc::McpServerConfig declared{.name = "s", .command = "server"};
  try {
    for (const nlohmann::json& entry : rpc::load_mcp_config(fuzzing::path_of(file))) {
      if (auto config = rpc::parse_mcp_server_entry(entry)) declared = std::move(*config);
    }
  } catch (const Error&) {
  }

  const std::size_t threads_before = fuzzing::thread_count();
  auto wire = std::make_shared<fuzzing::Wire>();
  try {
    auto server = rpc::mcp_connect(
        declared, std::make_unique<fuzzing::ScriptedReader>(wire, script, 4096),
        std::make_unique<fuzzing::CountingSink>(wire),
        rpc::McpTimeouts{.handshake = std::chrono::milliseconds(500),
                         .call = std::chrono::milliseconds(500)},
        [](std::string_view) {});
    for (const auto& tool : rpc::mcp_server_tools(server)) {
      (void)tool->definition();
    }
  } catch (const Error&) {
  }
  // The peer's threads are let go, not joined: wait until they are done
  // with what this run owns, and gone.
  wire->wait_gone();
  fuzzing::wait_threads_end(threads_before);
  return 0;
}
