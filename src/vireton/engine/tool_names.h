#pragma once
// Tool names as the hosted providers accept them. The registry names a
// server's tools "{server}.{tool}", and a server may list names with
// spaces, slashes or thousands of bytes; the Messages and chat-completions
// APIs refuse any tool name outside ^[a-zA-Z0-9_-]{1,64}$. An adapter that
// talks to such a provider sends each other name as an alias and maps the
// model's calls back, so everything past the wire keeps the registry's
// name.
//
//   Response reply = with_wire_tool_names(request, [&](const EngineRequest& wire) {
//     return send(wire);
//   });

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/engine/fwd.h"

namespace vireton::engine {

inline constexpr std::size_t kWireToolNameMaxBytes = 64;

// The name matches ^[a-zA-Z0-9_-]{1,64}$.
bool is_wire_tool_name(std::string_view name);

// One request's aliases, made from its tools and the tool calls in its
// messages. A name the providers accept is its own alias; any other gets
// its bytes outside the pattern replaced by "_", cut to leave room, and
// "_" plus eight hex digits of its hash appended, so the alias is readable,
// the same for the same name in every request, and never equal to another
// name of the same request.
class WireToolNames {
 public:
  explicit WireToolNames(const EngineRequest& request);

  // False when every name is its own alias.
  bool any() const { return !to_wire_.empty(); }
  // The alias of a registry name (the name itself when it needs none).
  const std::string& to_wire(const std::string& name) const;
  // The registry name a wire name stands for (the name itself when it is
  // no alias of this request).
  const std::string& from_wire(const std::string& wire) const;

 private:
  std::map<std::string, std::string> to_wire_;
  std::map<std::string, std::string> from_wire_;
};

// The request with its tools and tool calls under their aliases.
EngineRequest to_wire_tool_names(const EngineRequest& request, const WireToolNames& names);
// The reply's tool calls under their registry names again.
void from_wire_tool_names(Response& response, const WireToolNames& names);

// Sends the request through `send` as the provider may see it and hands
// back the reply in the registry's names. The request is copied only when
// a name needs an alias.
Response with_wire_tool_names(const EngineRequest& request,
                              const std::function<Response(const EngineRequest&)>& send);

}  // namespace vireton::engine
