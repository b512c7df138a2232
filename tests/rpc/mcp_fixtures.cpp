#include "rpc/mcp_fixtures.h"

#include <nlohmann/json.hpp>

namespace vireton::rpc::mcp_testing {

McpServerConfig scripted(std::string name) {
  return scripted(std::move(name), nlohmann::json::object());
}
McpServerConfig scripted(std::string name, const nlohmann::json& plan) {
  return McpServerConfig{std::move(name), "/usr/bin/python3", {scripted_server_path(), plan.dump()}, {}};
}

}  // namespace vireton::rpc::mcp_testing
