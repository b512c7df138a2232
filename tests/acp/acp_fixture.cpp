/*
 * Calls the agent's request handler directly, so results and errors come back as values, while
 * whatever the agent sends on its own gathers in the shared buffer until it is taken.
 */
#include "acp/acp_fixture.h"

#include <nlohmann/json.hpp>

namespace vireton::acp::harness {

json AgentHarness::call(std::string_view method) { return call(method, json::object()); }
json AgentHarness::call(std::string_view method, const json& params) {
  try {
    return handle_acp_request(*agent, method, params);
  } catch (const Error& e) {
    const auto* rpc = e.find<rpc::RpcError>();
    ADD_FAILURE() << method << " failed: " << (rpc ? rpc->debug() : e.alternate());
    return nullptr;
  }
}

rpc::RpcError AgentHarness::error(std::string_view method) {
  return error(method, json::object());
}
rpc::RpcError AgentHarness::error(std::string_view method, const json& params) {
  try {
    const json result = handle_acp_request(*agent, method, params);
    ADD_FAILURE() << method << " answered " << result.dump() << " instead of failing";
  } catch (const Error& e) {
    if (const auto* rpc = e.find<rpc::RpcError>()) return *rpc;
    ADD_FAILURE() << method << " failed without an RpcError: " << e.alternate();
  }
  return rpc::RpcError(0, "");
}

std::string AgentHarness::open(const std::filesystem::path& dir) {
  // A failed call yields null, on which `get` throws, so the test ends here instead of going on
  // with a bad id.
  return call("session/new", json{{"cwd", dir.string()}})["sessionId"].get<std::string>();
}

std::shared_ptr<AcpSession> AgentHarness::session(const std::string& id) {
  return acp_find_session(*agent, json{{"sessionId", id}});
}

std::vector<json> AgentHarness::take_messages() {
  std::string bytes;
  {
    std::lock_guard lock(written_->mutex);
    // Only the swap needs the lock; parsing then works on a private copy while the agent may go on
    // writing.
    bytes.swap(written_->bytes);
  }
  std::vector<json> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = bytes.find('\n', start)) != std::string::npos; start = nl + 1) {
    out.push_back(json::parse(bytes.substr(start, nl - start)));
  }
  // Holds when the last byte is a line feed, and for no bytes at all (0 == 0).
  EXPECT_EQ(start, bytes.size()) << "a line without its line feed";
  return out;
}

}  // namespace vireton::acp::harness
