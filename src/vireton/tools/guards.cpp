/*
 * Tells whether a path touches a protected name, and denies the two file-changing tools when it
 * does. Paths come as argument text split by hand or as a filesystem path split by the library,
 * and both end in one comparison of component lists. A file on disk can also be turned into a name
 * relative to the root, in the "/"-separated form that comparison takes. The guard itself looks
 * only at the argument text and does not touch the disk.
 */
#include "vireton/tools/guards.h"

#include <cstddef>
#include <system_error>
#include <vector>

#include <fmt/core.h>

#include "vireton/tools/jail.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {
namespace {

// Both slashes separate on every platform, so "a\\b" is split like "a/b".
bool is_separator(char c) { return c == '/' || c == '\\'; }

// Only A to Z are folded; bytes outside ASCII have to be identical.
bool equal_ignoring_ascii_case(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

// A drive prefix becomes a component of its own even with no separator behind it: "C:.git/config"
// gives "C:", ".git" and "config". Left together, "C:.git" would not match ".git". The views point
// into the caller's text and must not outlive it.
std::vector<std::string_view> windows_components(std::string_view path) {
  std::vector<std::string_view> parts;
  const bool drive = path.size() >= 2 && path[1] == ':' &&
                     ((path[0] >= 'A' && path[0] <= 'Z') || (path[0] >= 'a' && path[0] <= 'z'));
  if (drive) {
    parts.push_back(path.substr(0, 2));
    path.remove_prefix(2);
  }
  size_t start = 0;
  // Running one step past the last character closes the final component there. Empty pieces are
  // dropped, so "a//b/" gives "a" and "b".
  for (size_t i = 0; i <= path.size(); ++i) {
    if (i == path.size() || is_separator(path[i])) {
      if (i > start) parts.push_back(path.substr(start, i - start));
      start = i + 1;
    }
  }
  return parts;
}

// Whether `parts` hold the "/"-separated components of `name` one after
// another, ignoring ASCII case.
bool holds_in_a_row(const std::vector<std::string_view>& parts, std::string_view name) {
  std::vector<std::string_view> wanted;
  for (std::size_t start = 0;;) {
    const std::size_t slash = name.find('/', start);
    // For the last piece `slash` is npos; the difference is still larger than the rest, and substr
    // stops at the end.
    wanted.push_back(name.substr(start, slash - start));
    if (slash == std::string_view::npos) break;
    start = slash + 1;
  }
  if (wanted.size() > parts.size()) return false;
  // Tries each starting place: "b/c" is found in a, b, c, d at 1, while "b/d" is not, since its
  // parts must be neighbours. Whole components are compared, so ".git" does not match ".github".
  for (std::size_t at = 0; at + wanted.size() <= parts.size(); ++at) {
    bool all = true;
    for (std::size_t i = 0; i < wanted.size() && all; ++i) {
      all = equal_ignoring_ascii_case(parts[at + i], wanted[i]);
    }
    if (all) return true;
  }
  return false;
}

std::optional<std::string> first_protected_in(const std::vector<std::string_view>& parts,
                                              const std::vector<std::string>& protected_names) {
  // The order of the list decides which name is reported, not the place in the path, and it is
  // returned as spelled in the list.
  for (const std::string& name : protected_names) {
    if (holds_in_a_row(parts, name)) return name;
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> first_protected_component(
    std::string_view path, const std::vector<std::string>& protected_names) {
  std::vector<std::string_view> parts = windows_components(path);
  // "a/./b" names "a/b".
  std::erase(parts, std::string_view("."));
  return first_protected_in(parts, protected_names);
}

std::optional<std::string> first_protected_real_component(
    const std::filesystem::path& relative, const std::vector<std::string>& protected_names) {
  std::vector<std::string_view> parts;
  // Nothing is dropped here, and a "." between two components would break up a row, so the path
  // should already be normalised.
  for (const auto& part : relative) parts.emplace_back(part.native());
  return first_protected_in(parts, protected_names);
}

std::optional<std::string> protected_name_within(const std::filesystem::path& root,
                                                 const std::filesystem::path& file) {
  std::error_code ec;
  // Resolves links in the part that exists and keeps the rest, so the file itself may be missing.
  // The result is compared with `root` as given, which therefore has to be in resolved form too.
  const std::filesystem::path real = std::filesystem::weakly_canonical(file, ec);
  if (ec || !lies_under(real, root)) return std::nullopt;
  // Steps over as many components as the root has. For root "/w/p" and file "/w/p/a/b" it passes
  // "/", "w" and "p", and the loop below joins the rest to "a/b".
  auto part = real.begin();
  for (const auto& level : root) {
    if (level.empty()) break;  // a trailing separator of the root
    ++part;
  }
  std::string name;
  for (; part != real.end(); ++part) {
    if (part->empty()) continue;
    if (!name.empty()) name += '/';
    name += part->native();
  }
  // The file is the root itself, which has no name within it.
  if (name.empty()) return std::nullopt;
  return name;
}

std::string protected_reason(std::string_view protected_name, std::string_view path) {
  return fmt::format("`{}` is protected; {} is not part of the working tree", protected_name, path);
}

GuardDecision ProtectPathsGuard::before_call(std::string_view tool_name,
                                             const nlohmann::json& arguments) const {
  // Tools are picked by exact name, so a further tool that writes files must be added here to be
  // checked.
  if (tool_name != "edit_file" && tool_name != "write_file") return GuardDecision::allow();
  const std::string* given = string_argument(arguments, "path");
  // Without a path there is nothing to compare; both tools ask for it themselves through
  // required_string.
  if (given == nullptr) return GuardDecision::allow();
  const std::string& path = *given;
  if (auto hit = first_protected_component(path, protected_)) {
    return GuardDecision::deny(protected_reason(*hit, path));
  }
  return GuardDecision::allow();
}

}  // namespace vireton::tools
