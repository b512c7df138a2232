#pragma once
// The client side of the Model Context Protocol for one server: the
// handshake over a JSON-RPC peer, the tool list fetched once, one tool
// adapter per listed tool, and the server's shutdown when nothing holds it
// any more. Starting the process belongs to mcp_config.h.
//
// Every failure of a tool call is an output with is_error set, never an
// error value: a server is an outside program the model may well break.

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/json/boxed.h"
#include "vireton/base/process.h"
#include "vireton/rpc/peer.h"
#include "vireton/tools/tool.h"

namespace vireton::rpc {

// One declared server.
struct McpServerConfig {
  std::string name;
  std::string command;
  std::vector<std::string> args;
  // Added to the child's environment.
  std::map<std::string, std::string> env;
  bool operator==(const McpServerConfig&) const = default;
};

// One tool as the server listed it.
struct McpRemoteTool {
  std::string remote_name;    // sent back in "tools/call"
  std::string registry_name;  // "{server}.{remote}", what the agent calls
  std::string description;
  json::Boxed input_schema;
  bool operator==(const McpRemoteTool&) const = default;
};

// How long the client waits for a server's replies.
struct McpTimeouts {
  std::chrono::milliseconds handshake{30'000};  // "initialize" and "tools/list"
  std::chrono::milliseconds call{120'000};      // each "tools/call"
};

// A connected server, shared by the start-up step, every adapter of its
// tools and each running call. The last holder's release shuts it down:
// the peer is closed and the child's process group killed and reaped.
class McpServer {
 public:
  McpServer(McpServerConfig declaration, std::vector<McpRemoteTool> tools, RpcEndpoint endpoint,
            McpTimeouts timeouts);
  ~McpServer();
  McpServer(const McpServer&) = delete;
  McpServer& operator=(const McpServer&) = delete;

  const McpServerConfig& declaration() const { return declaration_; }
  const std::vector<McpRemoteTool>& tools() const { return tools_; }
  const RpcPeer& peer() const { return peer_; }
  const McpTimeouts& timeouts() const { return timeouts_; }

  // Hands the started process to the server, which kills it at shutdown.
  void set_child(process::Child child);

 private:
  friend tools::ToolOutput mcp_call_tool(McpServer& server, const std::string& remote_name,
                                         const nlohmann::json& arguments);

  McpServerConfig declaration_;
  std::vector<McpRemoteTool> tools_;
  RpcPeer peer_;
  McpTimeouts timeouts_;
  std::mutex peer_mutex_;
  std::optional<RpcEndpoint> endpoint_;
  std::mutex child_mutex_;
  std::optional<process::Child> child_;
  // One "tools/call" in flight per server.
  std::mutex call_mutex_;
};

// Starts a peer over the server's streams, sends "initialize",
// "notifications/initialized" and "tools/list", and returns the connected
// server. A failed request throws an Error whose message is its RpcError's
// message; the peer is then closed.
std::shared_ptr<McpServer> mcp_connect(McpServerConfig declaration,
                                       std::unique_ptr<LineReader> reader,
                                       std::unique_ptr<ByteSink> writer,
                                       McpTimeouts timeouts = {},
                                       Diagnostics diagnostics = stderr_diagnostics);

// One element of a "tools" array, or nothing when it has no usable name.
std::optional<McpRemoteTool> mcp_remote_tool_from_json(const nlohmann::json& element,
                                                       const std::string& server_name);

// One adapter per listed tool, in the server's order, each holding it.
std::vector<std::shared_ptr<const tools::Tool>> mcp_server_tools(
    const std::shared_ptr<McpServer>& server);

// One "tools/call" exchange, blocking the calling thread throughout.
tools::ToolOutput mcp_call_tool(McpServer& server, const std::string& remote_name,
                                const nlohmann::json& arguments);

// The text of one item of a result's "content".
std::string mcp_content_to_text(const nlohmann::json& item);

// A string's own text; anything else its compact JSON text.
std::string json_value_text(const nlohmann::json& value);

}  // namespace vireton::rpc
