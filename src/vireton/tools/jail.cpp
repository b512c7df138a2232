/*
 * Turns a path given to a tool into a normalized one under the workspace root, or throws.
 * resolve_in_workspace judges the path twice: first as text, then by the real location of its
 * deepest existing part, which catches links that lead outside. check_not_protected uses the same
 * lookup to refuse paths that land on a protected name. No result is kept between calls, so each
 * answer reflects the file system at that moment.
 */
#include "vireton/tools/jail.h"

#include <errno.h>
#include <stdlib.h>
#include <sys/stat.h>

#include <memory>

#include <fmt/core.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/guards.h"
#include "vireton/tools/tool.h"

namespace vireton::tools {
namespace {

// The deepest of `path` and its ancestors that exists; a link counts when
// the link itself exists. "/" always does.
std::filesystem::path deepest_existing(const std::filesystem::path& path) {
  std::filesystem::path probe = path;
  for (;;) {
    struct stat st {};
    // With stat, a dangling link would look missing and the walk would go on to its parent,
    // leaving the link's target unchecked; lstat stops at the link, and real_path then fails on
    // it.
    if (::lstat(probe.c_str(), &st) == 0) return probe;
    std::filesystem::path parent = probe.parent_path();
    if (parent == probe) return probe;
    probe = std::move(parent);
  }
}

// realpath(3), with errno on failure.
std::optional<std::filesystem::path> real_path(const std::filesystem::path& path) {
  std::unique_ptr<char, decltype(&::free)> resolved(::realpath(path.c_str(), nullptr), &::free);
  if (!resolved) return std::nullopt;
  return std::filesystem::path(resolved.get());
}

// The components of `path` after those of `root`; `path` lies under it.
std::filesystem::path rest_after(const std::filesystem::path& path,
                                 const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r, ++p) {
    // Leaves before p advances: root "/ws/" iterates as "/", "ws", "", so for "/ws/a" p already
    // stands at "a" and another step would lose it.
    if (r->empty()) break;  // a trailing separator of the root
  }
  std::filesystem::path rest;
  for (; p != path.end(); ++p) {
    // Appending an empty part would add a trailing separator to the result.
    if (!p->empty()) rest /= *p;
  }
  return rest;
}

}  // namespace

std::string escape_message(std::string_view path, const std::filesystem::path& root) {
  return fmt::format("path escapes the workspace: {} resolves outside {}", path,
                     utf8::decode_lossy(root.native()));
}

std::string symlink_escape_message(std::string_view path) {
  return fmt::format("path escapes the workspace via a symlink: {}", path);
}

std::string protected_resolution_message(std::string_view protected_name,
                                         std::string_view display_path) {
  return fmt::format("`{}` is protected; {} resolves into it and is not part of the working tree",
                     protected_name, display_path);
}

std::filesystem::path normalize_lexically(const std::filesystem::path& path) {
  std::vector<std::filesystem::path> names;
  for (const auto& part : path.relative_path()) {
    if (part.empty() || part == ".") continue;
    if (part == "..") {
      // A ".." with nothing left to drop is ignored, so "/ws/a/../../../etc" becomes "/etc".
      if (!names.empty()) names.pop_back();
      continue;
    }
    names.push_back(part);
  }
  std::filesystem::path out = path.root_path();
  for (const auto& name : names) out /= name;
  return out;
}

// Compares whole components, so "/ws2" is not under "/ws", while a path does lie under itself.
bool lies_under(const std::filesystem::path& path, const std::filesystem::path& root) {
  auto p = path.begin();
  for (auto r = root.begin(); r != root.end(); ++r) {
    if (r->empty()) continue;  // a trailing separator of the root
    if (p == path.end() || *p != *r) return false;
    ++p;
  }
  return true;
}

std::string nul_path_message(std::string_view path) {
  return fmt::format("path contains a NUL byte: {}", utf8::escape_controls(path));
}

std::filesystem::path resolve_in_workspace(const std::filesystem::path& root,
                                           std::string_view path) {
  // The system would see only the text before the NUL, while read stamps
  // and staging key the whole.
  if (path.find('\0') != std::string_view::npos) throw Error(nul_path_message(path));
  const std::filesystem::path given(path);
  const std::filesystem::path candidate = given.is_absolute() ? given : root / given;
  std::filesystem::path normalized = normalize_lexically(candidate);
  if (!lies_under(normalized, root)) throw Error(escape_message(path, root));

  const std::filesystem::path existing = deepest_existing(normalized);
  std::optional<std::filesystem::path> canonical = real_path(existing);
  if (!canonical) throw os_error(errno, fmt::format("resolving {}", path));
  // Since the real location is compared with root as given, root must itself be free of links, or
  // paths inside it would be refused here.
  if (!lies_under(*canonical, root)) throw Error(symlink_escape_message(path));
  // The caller gets the path with its links unresolved, not the canonical one, which served only
  // for the check.
  return normalized;
}

std::filesystem::path resolve_in_workspace(const ToolContext& context, std::string_view path) {
  return resolve_in_workspace(context.root, path);
}

std::string display_workspace_path(const std::filesystem::path& root,
                                   const std::filesystem::path& path) {
  if (!lies_under(path, root)) return utf8::escape_controls(path.native());
  return utf8::escape_controls(rest_after(path, root).native());
}

std::string display_workspace_path(const ToolContext& context, const std::filesystem::path& path) {
  return display_workspace_path(context.root, path);
}

void check_not_protected(const std::filesystem::path& root, const std::filesystem::path& path,
                         const std::vector<std::string>& protected_names) {
  if (protected_names.empty()) return;
  const std::filesystem::path existing = deepest_existing(path);
  std::optional<std::filesystem::path> canonical = real_path(existing);
  if (!canonical) return;
  // Puts the part that does not exist yet back onto the real location: if "/ws/x" links to
  // "/ws/.git", then "/ws/x/new" is judged as "/ws/.git/new" and refused for ".git".
  const std::filesystem::path located = *canonical / rest_after(path, existing);
  if (!lies_under(located, root)) return;
  if (auto hit = first_protected_real_component(rest_after(located, root), protected_names)) {
    throw Error(protected_resolution_message(*hit, display_workspace_path(root, path)));
  }
}

}  // namespace vireton::tools
