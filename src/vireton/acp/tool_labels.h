#pragma once
// How the editor knows one tool call: its title, kind and identifier are
// the same in the permission request and in the later report of the call.

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace vireton::acp {

// "{tool} {path}" when the input has a string `path`; else "{tool}: {task}"
// when it has a string `task` (cut to 60 characters and "…"); else the name.
std::string tool_call_title(std::string_view tool, const nlohmann::json& input);

// FNV-1a (64-bit, from 0x14650fb0739d0383) over the compact JSON text of the
// input, members sorted; lower-case hexadecimal without leading zeros.
std::string tool_input_digest(const nlohmann::json& input);

// "{tool}-{digest}".
std::string tool_call_id(std::string_view tool, const nlohmann::json& input);
// "{tool}-{digest}-{call}": one call of a session, told apart from an
// identical one by the executor's call number; the permission request and
// the report of that call carry the same text.
std::string tool_call_id(std::string_view tool, const nlohmann::json& input, std::uint64_t call);

// The editor's kind of a tool: execute, search, read, edit, think or other.
std::string_view tool_kind(std::string_view tool);

// A path as the editor is shown it: its text (bytes that are not UTF-8
// replaced by U+FFFD), with a leading "\\?\UNC\" turned into "\\" and a
// leading "\\?\" dropped.
std::string strip_verbatim_prefix(const std::filesystem::path& path);

// The "locations" of a call: each changed path, then the input's string
// `path` (joined onto `workspace` unless absolute) when no earlier entry
// names it; an array of {"path": shown text}.
nlohmann::json tool_call_locations(const std::filesystem::path& workspace,
                                   const std::vector<std::filesystem::path>& changed,
                                   const nlohmann::json& input);

}  // namespace vireton::acp
