/*
 * Replaces tool names the wire pattern does not allow with aliases before a request is sent, and
 * restores the real names in the response. WireToolNames works out both directions once, from the
 * names in a single request, and with_wire_tool_names keeps that object alive across the send so
 * that the reply is read with the same mapping.
 */
#include "vireton/engine/tool_names.h"

#include <set>
#include <utility>

#include "vireton/base/hash.h"
#include "vireton/engine/conversation.h"

namespace vireton::engine {

namespace {

// "_" and eight hex digits.
constexpr std::size_t kSuffixBytes = 9;

bool wire_byte(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' ||
         c == '-';
}

// The name's bytes outside the pattern as "_", a run of them as one, cut
// to leave room for the suffix.
std::string readable_part(std::string_view name) {
  // For example "fs/read  file" becomes "fs_read_file", and a character of several UTF-8 bytes
  // becomes a single "_". An underscore already in the name does not count as part of a run, so
  // "a_/b" gives "a__b".
  std::string out;
  bool replaced = false;
  for (char c : name) {
    if (out.size() == kWireToolNameMaxBytes - kSuffixBytes) break;
    if (wire_byte(c)) {
      out.push_back(c);
      replaced = false;
    } else if (!replaced) {
      out.push_back('_');
      replaced = true;
    }
  }
  return out;
}

// The set drops duplicates while the vector keeps first-seen order, which decides who gets the
// unsalted alias in a clash.
void note(std::vector<std::string>& names, std::set<std::string>& seen, const std::string& name) {
  if (seen.insert(name).second) names.push_back(name);
}

}  // namespace

bool is_wire_tool_name(std::string_view name) {
  if (name.empty() || name.size() > kWireToolNameMaxBytes) return false;
  for (char c : name) {
    if (!wire_byte(c)) return false;
  }
  return true;
}

WireToolNames::WireToolNames(const EngineRequest& request) {
  std::vector<std::string> names;
  std::set<std::string> seen;
  for (const ToolDefinition& tool : request.tools) note(names, seen, tool.name);
  // Earlier calls in the conversation may name tools that are no longer offered, and those names
  // go over the wire too.
  for (const Message& message : request.messages) {
    for (const Content& block : message.content) {
      if (const auto* use = block.as_tool_use()) note(names, seen, use->name);
    }
  }
  // Names that are their own aliases are taken first, so no alias can
  // stand for two tools.
  std::set<std::string> taken;
  for (const std::string& name : names) {
    if (is_wire_tool_name(name)) taken.insert(name);
  }
  for (const std::string& name : names) {
    if (is_wire_tool_name(name)) continue;
    const std::string readable = readable_part(name);
    // The hash covers the full name, which tells apart names whose readable parts agree, such as
    // "a/b" and "a.b", or long ones cut at the same place.
    std::string alias = readable + "_" + sha256_hex(name).substr(0, kSuffixBytes - 1);
    for (int salt = 1; taken.contains(alias); ++salt) {
      alias = readable + "_" +
              sha256_hex(name + '\n' + std::to_string(salt)).substr(0, kSuffixBytes - 1);
    }
    taken.insert(alias);
    // The alias is copied here and moved only in the next statement; swapping the two would store
    // an emptied key.
    from_wire_.emplace(alias, name);
    to_wire_.emplace(name, std::move(alias));
  }
}

const std::string& WireToolNames::to_wire(const std::string& name) const {
  auto it = to_wire_.find(name);
  // A name without an alias comes back as a reference to the argument itself, so the result must
  // not outlive what was passed in.
  return it == to_wire_.end() ? name : it->second;
}

const std::string& WireToolNames::from_wire(const std::string& wire) const {
  auto it = from_wire_.find(wire);
  // A name the model made up is in no map and passes through unchanged.
  return it == from_wire_.end() ? wire : it->second;
}

EngineRequest to_wire_tool_names(const EngineRequest& request, const WireToolNames& names) {
  EngineRequest wire = request;
  for (ToolDefinition& tool : wire.tools) tool.name = names.to_wire(tool.name);
  for (Message& message : wire.messages) {
    for (Content& block : message.content) {
      if (auto* use = std::get_if<Content::ToolUse>(&block.value)) use->name = names.to_wire(use->name);
    }
  }
  return wire;
}

void from_wire_tool_names(Response& response, const WireToolNames& names) {
  for (Content& block : response.content) {
    if (auto* use = std::get_if<Content::ToolUse>(&block.value)) use->name = names.from_wire(use->name);
  }
}

Response with_wire_tool_names(const EngineRequest& request,
                              const std::function<Response(const EngineRequest&)>& send) {
  const WireToolNames names(request);
  if (!names.any()) return send(request);
  Response response = send(to_wire_tool_names(request, names));
  from_wire_tool_names(response, names);
  return response;
}

}  // namespace vireton::engine
