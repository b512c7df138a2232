// JSON-RPC lines from the other side through the real peer: its line
// reader with a small cap, its parsing and routing of requests,
// notifications and replies, the handler's answers and the reply to our
// own request, until the input ends.
//
//   build-fuzz/fuzz/rpc_peer_fuzz -jobs=1 -max_total_time=180 corpus/rpc_peer fuzz/seeds/rpc_peer

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include <nlohmann/json.hpp>

#include "fuzz_support.h"
#include "vireton/base/error.h"
#include "vireton/rpc/peer.h"

using namespace vireton;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto wire = std::make_shared<fuzzing::Wire>();
  rpc::RpcEndpoint endpoint = rpc::new_rpc_peer(
      std::make_unique<fuzzing::ScriptedReader>(wire, fuzzing::as_text(data, size), 512),
      std::make_unique<fuzzing::CountingSink>(wire), [](std::string_view) {});
  rpc::start_rpc_peer(endpoint, [](const std::string& method, std::optional<nlohmann::json> params,
                                   bool is_request) -> nlohmann::json {
    if (method == "fail") throw Error("the handler failed");
    if (method == "refuse") throw typed_error<rpc::RpcError>(-32000, "refused");
    return nlohmann::json{{"method", method}, {"params", params.value_or(nullptr)},
                          {"request", is_request}};
  }, "fuzz");
  std::thread ours([peer = endpoint.peer] {
    try {
      (void)rpc::rpc_request(peer, "ping", nlohmann::json{{"n", 1}}, std::chrono::seconds(2));
    } catch (const Error&) {
    }
  });
  ours.join();
  rpc::close_rpc_peer(endpoint.peer);
  rpc::join_rpc_peer(endpoint);
  return 0;
}
