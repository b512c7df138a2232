#include "vireton/tools/guards.h"

#include <fmt/format.h>

#include "vireton/tools/tool.h"

namespace vireton::tools {
namespace {

bool is_separator(char c) { return c == '/' || c == '\\'; }

bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::vector<std::string_view> windows_components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive) {
    parts.push_back(path.substr(0, 2));
    path.remove_prefix(2);
  }
  size_t start = 0;
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

}  // namespace

std::optional<std::string> first_protected_component(
    std::string_view path, const std::vector<std::string>& protected_names) {
  const std::vector<std::string_view> parts = windows_components(path);
  for (const std::string& name : protected_names) {
    for (std::string_view part : parts) {
      if (equal_ignoring_ascii_case(part, name)) return name;
    }
  }
  return std::nullopt;
}

std::optional<std::string> first_protected_real_component(
    const std::filesystem::path& relative, const std::vector<std::string>& protected_names) {
  for (const std::string& name : protected_names) {
    for (const auto& part : relative) {
      if (equal_ignoring_ascii_case(part.native(), name)) return name;
    }
  }
  return std::nullopt;
}

std::string protected_reason(std::string_view protected_name, std::string_view path) {
  return fmt::format("`{}` is protected; {} is not part of the working tree", protected_name, path);
}

GuardDecision ProtectPathsGuard::before_call(std::string_view tool_name,
                                             const nlohmann::json& arguments) const {
  if (tool_name != "edit_file" && tool_name != "write_file") return GuardDecision::allow();
  const std::string* given = string_argument(arguments, "path");
  if (given == nullptr) return GuardDecision::allow();
  const std::string& path = *given;
  if (auto hit = first_protected_component(path, protected_)) {
    return GuardDecision::deny(protected_reason(*hit, path));
  }
  return GuardDecision::allow();
}

}  // namespace vireton::tools
