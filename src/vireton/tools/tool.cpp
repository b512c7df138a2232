/*
 * Sets up the context a run's tools share, and holds the helpers they use to read arguments and
 * shape their output. The argument readers all go through find_argument and differ in how they
 * answer a missing or mistyped member: null pointer, JSON null, empty optional or a thrown Error.
 */
#include "vireton/tools/tool.h"

#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/conversation.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/sandbox/sandbox.h"
#include "vireton/tools/staging.h"

namespace vireton::tools {

ToolContext::ToolContext(std::filesystem::path workspace_root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(workspace_root, ec);
  // The error code keeps a root that cannot be resolved from throwing; it is then made absolute
  // and normalized by its text alone, with links left as they are. This must precede the history,
  // which is built from root.
  root = ec ? std::filesystem::absolute(workspace_root).lexically_normal() : canonical;
  staging = std::make_shared<StagingOverlay>();
  history = std::make_shared<EditHistory>(root);
  survivors = std::make_shared<RunSurvivors>();
  protected_names = default_protected_folders();
}

engine::ToolDefinition Tool::definition() const {
  return engine::ToolDefinition{name(), description(), input_schema()};
}

std::string cap_output(std::string text, std::string_view hint) {
  if (text.size() <= kOutputCap) return text;
  // The cut may fall short of the cap: if a two-byte character starts at byte 29999 (from 0),
  // 29999 bytes are kept. The note comes on top, so the result can be longer than kOutputCap.
  std::string_view kept = utf8::cut(text, kOutputCap);
  return fmt::format("{}\n\n[truncated at {} bytes — {}]", kept, kOutputCap, hint);
}

const nlohmann::json* find_argument(const nlohmann::json& arguments, std::string_view name) {
  if (!arguments.is_object()) return nullptr;
  const auto it = arguments.find(name);
  // The pointer leads into the caller's JSON and is valid only as long as that member is.
  return it == arguments.end() ? nullptr : &*it;
}

const nlohmann::json& argument(const nlohmann::json& arguments, std::string_view name) {
  // Static, so that the returned reference outlives the call.
  static const nlohmann::json kAbsent;
  const nlohmann::json* found = find_argument(arguments, name);
  return found != nullptr ? *found : kAbsent;
}

const std::string* string_argument(const nlohmann::json& arguments, std::string_view name) {
  const nlohmann::json* found = find_argument(arguments, name);
  return found != nullptr && found->is_string() ? &found->get_ref<const std::string&>() : nullptr;
}

const std::string& required_string(const nlohmann::json& arguments, std::string_view name) {
  if (const std::string* given = string_argument(arguments, name)) return *given;
  throw Error::format("missing required string field `{}`", name);
}

std::optional<std::uint64_t> non_negative_integer(const nlohmann::json& arguments,
                                                  std::string_view name) {
  const nlohmann::json* it = find_argument(arguments, name);
  if (it == nullptr) return std::nullopt;
  // The parser keeps a number written with a fraction or an exponent as a
  // float even when its value is whole, which is what tells 5 from 5.0.
  if (it->is_number_unsigned()) return it->get<std::uint64_t>();
  // Parsed text stores 5 as unsigned, but a value built in code from a signed int is stored as
  // signed even when it is 5. The sign test must come before the cast, which would turn -1 into a
  // huge number.
  if (it->is_number_integer() && it->get<std::int64_t>() >= 0) {
    return static_cast<std::uint64_t>(it->get<std::int64_t>());
  }
  return std::nullopt;
}

// The last message of the chain is the innermost one; the chain must not be empty.
std::string io_message(const Error& error) { return error.chain().back(); }

}  // namespace vireton::tools
