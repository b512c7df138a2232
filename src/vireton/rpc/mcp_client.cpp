/*
 * Connects to an MCP server over a JSON-RPC peer and turns its listed tools into adapters the
 * agent can call. Connecting runs the handshake and reads the tool list; the resulting server
 * object takes over the peer and its threads, and later the child process. A call goes from an
 * adapter through one shared exchange function, which flattens the reply's content into plain
 * text. Each adapter shares ownership of the server, so shutdown waits until the last holder lets
 * go.
 */
#include "vireton/rpc/mcp_client.h"

#include <utility>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/json/write.h"

namespace vireton::rpc {

using nlohmann::json;

namespace {

constexpr std::string_view kProtocolVersion = "2025-06-18";

json empty_schema() { return json{{"properties", json::object()}, {"type", "object"}}; }

// The peer's threads are left to end on their own: the worker has been
// told to stop, and the reader ends when the server's output does (at the
// latest once its process group is killed).
void release_endpoint(RpcEndpoint& endpoint) {
  for (std::thread& thread : endpoint.threads) {
    // Destroying a joinable std::thread ends the program, so each one is detached before the
    // vector is cleared; detaching one that is not joinable would throw, hence the test.
    if (thread.joinable()) thread.detach();
  }
  endpoint.threads.clear();
}

// Prefers the message of an RpcError found in the error, and falls back to the error's own message
// when there is none.
std::string rpc_message(const Error& error) {
  if (const auto* rpc = error.find<RpcError>()) return rpc->message;
  return error.message();
}

class McpTool final : public tools::Tool {
 public:
  McpTool(McpRemoteTool remote, std::shared_ptr<McpServer> server)
      : remote_(std::move(remote)), server_(std::move(server)) {}

  std::string name() const override { return remote_.registry_name; }
  std::string description() const override { return remote_.description; }
  json input_schema() const override { return *remote_.input_schema; }
  // Reported for every tool alike, since the stored listing has no field telling whether a tool
  // changes anything.
  bool is_mutating() const override { return true; }

  tools::ToolOutput call(const json& arguments, const tools::ToolContext& context) const override {
    // What a server does is beyond our staging, so a dry run must not
    // reach it; the model is told plainly that nothing happened.
    if (context.preview) {
      return tools::ToolOutput::error(fmt::format(
          "{} was not called: MCP tools do not run in a dry run", remote_.registry_name));
    }
    std::shared_ptr<McpServer> server = server_;
    try {
      return mcp_call_tool(*server, remote_.remote_name, arguments);
    } catch (...) {
      // Request failures already come back from mcp_call_tool as outputs; this turns whatever else
      // is thrown into one too, so the call does not throw on to the agent.
      return tools::ToolOutput::error(
          fmt::format("{} failed: {}", remote_.registry_name, current_error().alternate()));
    }
  }

 private:
  McpRemoteTool remote_;
  std::shared_ptr<McpServer> server_;
};

}  // namespace

// Members are initialised in declaration order, and peer_ is declared before endpoint_. That order
// matters: the peer is copied out before the endpoint is moved from.
McpServer::McpServer(McpServerConfig declaration, std::vector<McpRemoteTool> tools,
                     RpcEndpoint endpoint, McpTimeouts timeouts)
    : declaration_(std::move(declaration)),
      tools_(std::move(tools)),
      peer_(endpoint.peer),
      timeouts_(timeouts),
      endpoint_(std::move(endpoint)) {}

// The order is deliberate: the peer is closed first, then the process group is killed, which ends
// the output the reader is blocked on, and last the threads are detached.
McpServer::~McpServer() {
  close_rpc_peer(peer_);
  std::optional<process::Child> child;
  {
    std::lock_guard lock(child_mutex_);
    // Swapping the child out keeps the lock short; the kill and the wait, which may block, run
    // without it.
    child.swap(child_);
  }
  if (child) {
    try {
      child->kill_group();
      (void)child->wait();
    } catch (...) {
      // Nothing to do about a child we cannot reap; its keeper ends it.
    }
    child.reset();
  }
  std::optional<RpcEndpoint> endpoint;
  {
    std::lock_guard lock(peer_mutex_);
    endpoint.swap(endpoint_);
  }
  if (endpoint) release_endpoint(*endpoint);
}

// Until this is called the destructor has no process to kill and only closes the peer, so whoever
// started the child must still end it if connecting fails.
void McpServer::set_child(process::Child child) {
  std::lock_guard lock(child_mutex_);
  child_ = std::move(child);
}

std::string json_value_text(const json& value) {
  if (value.is_string()) return value.get<std::string>();
  return vireton::json::compact_text(value);
}

std::optional<McpRemoteTool> mcp_remote_tool_from_json(const json& element,
                                                       const std::string& server_name) {
  if (!element.is_object()) return std::nullopt;
  auto name = element.find("name");
  if (name == element.end() || !name->is_string() || name->get_ref<const std::string&>().empty()) {
    return std::nullopt;
  }
  McpRemoteTool remote;
  remote.remote_name = name->get<std::string>();
  // The server's name as prefix keeps equally named tools of two servers apart: "read" from
  // "files" becomes "files.read", and without a description of its own it is described as "read
  // via files".
  remote.registry_name = fmt::format("{}.{}", server_name, remote.remote_name);
  auto description = element.find("description");
  if (description != element.end() && description->is_string() &&
      !description->get_ref<const std::string&>().empty()) {
    remote.description = description->get<std::string>();
  } else {
    remote.description = fmt::format("{} via {}", remote.remote_name, server_name);
  }
  auto schema = element.find("inputSchema");
  // A missing schema, or one that is not an object, is replaced by one for an object without
  // properties, so an adapter has an object schema to return.
  remote.input_schema = schema != element.end() && schema->is_object() ? *schema : empty_schema();
  return remote;
}

std::shared_ptr<McpServer> mcp_connect(McpServerConfig declaration,
                                       std::unique_ptr<LineReader> reader,
                                       std::unique_ptr<ByteSink> writer, McpTimeouts timeouts,
                                       Diagnostics diagnostics) {
  RpcEndpoint endpoint = new_rpc_peer(std::move(reader), std::move(writer), std::move(diagnostics));
  const RpcPeer peer = endpoint.peer;
  try {
    start_rpc_peer(endpoint, reject_client_method, "mcp");
  } catch (...) {
    // A reader already running must not be destroyed joinable.
    close_rpc_peer(peer);
    release_endpoint(endpoint);
    throw;
  }
  // Cleans up and returns the error for the caller to throw. The new Error carries only the
  // message, without the context chain of the original.
  auto fail = [&](const Error& error) -> Error {
    close_rpc_peer(peer);
    release_endpoint(endpoint);
    return Error(rpc_message(error));
  };

  json initialize{{"capabilities", json::object()},
                  {"clientInfo", {{"name", "vireton"}, {"version", "0.1.0"}}},
                  {"protocolVersion", kProtocolVersion}};
  // Only success counts here; the content of the reply is dropped.
  try {
    (void)rpc_request(peer, "initialize", std::move(initialize), timeouts.handshake);
  } catch (const Error& e) {
    throw fail(e);
  }
  try {
    rpc_notify(peer, "notifications/initialized", json::object());
  } catch (...) {
    // A server that missed it will say so in its next reply.
  }
  json listed;
  try {
    // The limit starts afresh for this request, so with the default 30,000 ms a slow server can
    // hold up connecting for about 60 seconds over the two.
    listed = rpc_request(peer, "tools/list", json::object(), timeouts.handshake);
  } catch (const Error& e) {
    throw fail(e);
  }

  std::vector<McpRemoteTool> remote_tools;
  // A reply without a "tools" array still gives a connected server, just one with no tools;
  // unusable elements are skipped one by one.
  if (listed.is_object()) {
    auto array = listed.find("tools");
    if (array != listed.end() && array->is_array()) {
      for (const json& element : *array) {
        if (auto remote = mcp_remote_tool_from_json(element, declaration.name)) {
          remote_tools.push_back(std::move(*remote));
        }
      }
    }
  }
  return std::make_shared<McpServer>(std::move(declaration), std::move(remote_tools),
                                     std::move(endpoint), timeouts);
}

std::vector<std::shared_ptr<const tools::Tool>> mcp_server_tools(
    const std::shared_ptr<McpServer>& server) {
  std::vector<std::shared_ptr<const tools::Tool>> adapters;
  adapters.reserve(server->tools().size());
  for (const McpRemoteTool& remote : server->tools()) {
    adapters.push_back(std::make_shared<McpTool>(remote, server));
  }
  return adapters;
}

tools::ToolOutput mcp_call_tool(McpServer& server, const std::string& remote_name,
                                const json& arguments) {
  // Tested before the lock, so a call to a closed peer does not queue behind a running one.
  if (server.peer_.closed()) {
    return tools::ToolOutput::error(
        fmt::format("{} is not connected", server.declaration_.name));
  }
  json result;
  {
    // Held until the reply or the time-out, and the call's own limit starts only once the lock is
    // taken. With the default 120,000 ms, a call queued behind one other may take about 240
    // seconds.
    std::lock_guard lock(server.call_mutex_);
    try {
      result = rpc_request(server.peer_, "tools/call",
                           json{{"arguments", arguments}, {"name", remote_name}},
                           server.timeouts_.call);
    } catch (const Error& e) {
      return tools::ToolOutput::error(fmt::format("{}: {}", remote_name, rpc_message(e)));
    }
  }

  std::string text;
  bool is_error = false;
  // A result that is not an object, or has no "content", gives empty text and no error.
  if (result.is_object()) {
    if (auto content = result.find("content"); content != result.end()) {
      if (content->is_null()) {
        // nothing to show
      } else if (content->is_string()) {
        text = content->get<std::string>();
      } else if (content->is_array()) {
        for (const json& item : *content) {
          std::string piece = mcp_content_to_text(item);
          // Empty pieces are dropped before the separator is added, so the strings "a", "" and "b"
          // become two lines with no blank one between them.
          if (piece.empty()) continue;
          if (!text.empty()) text.push_back('\n');
          text += piece;
        }
      } else {
        text = mcp_content_to_text(*content);
      }
    }
    // Only a real boolean counts; a string such as "true" leaves the output marked as successful.
    if (auto flag = result.find("isError"); flag != result.end() && flag->is_boolean()) {
      is_error = flag->get<bool>();
    }
  }
  return tools::ToolOutput{std::move(text), {}, is_error};
}

std::string mcp_content_to_text(const json& item) {
  if (!item.is_object()) return json_value_text(item);
  auto type = item.find("type");
  if (type == item.end() || !type->is_string()) return "[unknown content]";
  const std::string& kind = type->get_ref<const std::string&>();
  if (kind == "text") {
    auto text = item.find("text");
    return text == item.end() ? std::string() : json_value_text(*text);
  }
  if (kind == "resource") {
    auto resource = item.find("resource");
    if (resource == item.end() || !resource->is_object()) return {};
    if (auto text = resource->find("text"); text != resource->end()) {
      // Non-empty text wins; empty or missing text falls through to the resource's "uri", and with
      // neither the result is empty.
      std::string shown = json_value_text(*text);
      if (!shown.empty()) return shown;
    }
    if (auto uri = resource->find("uri"); uri != resource->end()) return json_value_text(*uri);
    return {};
  }
  // Other kinds are only named, not shown: an item of type "image" becomes "[image content]".
  return fmt::format("[{} content]", kind);
}

}  // namespace vireton::rpc
