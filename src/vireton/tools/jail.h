#pragma once
// The workspace jail: every path a tool is given is resolved inside the
// workspace root or refused, and the short form tools show for a path.
//
// resolve_in_workspace decides before anything is opened; the file layer
// (jailed_fs.h) checks again when it opens, so a link changed in between
// cannot lead a read or write out of the workspace.

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace vireton::tools {

struct ToolContext;

// `path` (relative to the root, or absolute) as an absolute, lexically
// normalised path inside the root. A path holding a NUL byte is refused
// first ("path contains a NUL byte: {path}", the NUL shown as \u{0}).
// Refused with "path escapes the workspace: {path} resolves outside
// {root}" when it lies outside lexically, and with "path escapes the
// workspace via a symlink: {path}" when its deepest existing ancestor is a
// link (or lies beneath one) whose real location is outside; a link that cannot be resolved (its target is
// missing) fails with that I/O error. Links that stay inside are
// followed only for the test: the result keeps the name as given.
std::filesystem::path resolve_in_workspace(const std::filesystem::path& root,
                                           std::string_view path);
std::filesystem::path resolve_in_workspace(const ToolContext& context, std::string_view path);

// `path` relative to the root ("" for the root itself), or the whole path
// when it lies outside; control characters and bytes that are not UTF-8
// are escaped (utf8::escape_controls), so a name cannot forge output lines.
std::string display_workspace_path(const std::filesystem::path& root,
                                   const std::filesystem::path& path);
std::string display_workspace_path(const ToolContext& context, const std::filesystem::path& path);

// True when `path` equals `root` or lies beneath it, component by component.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root);

// The absolute `path` with "." dropped and ".." taking back the last name
// (never the root).
std::filesystem::path normalize_lexically(const std::filesystem::path& path);

// Refuses to change `path` (inside the root) when its real location — the
// real path of its deepest existing ancestor joined with the rest — lies in
// one of the protected folders below the root, so a link cannot carry a
// write into ".git" past the guard that reads the raw argument. Text:
// "`{name}` is protected; {display path} resolves into it and is not part
// of the working tree". A path whose links cannot be resolved is left to
// the jail.
void check_not_protected(const std::filesystem::path& root, const std::filesystem::path& path,
                         const std::vector<std::string>& protected_names);

// The refusal texts, shared with the open-time checks.
std::string escape_message(std::string_view path, const std::filesystem::path& root);
std::string symlink_escape_message(std::string_view path);
std::string nul_path_message(std::string_view path);
std::string protected_resolution_message(std::string_view protected_name,
                                         std::string_view display_path);

}  // namespace vireton::tools
