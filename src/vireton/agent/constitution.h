#pragma once
// The principles sent with every engine turn and given to the judge: the
// workspace's own constitution.md, or the built-in text.

#include <filesystem>
#include <string>
#include <string_view>

namespace vireton::agent {

// The source of the built-in principles.
inline constexpr std::string_view kBuiltinConstitutionSource = "built-in default";

// The built-in principles, used when the workspace has no readable
// constitution.md.
extern const std::string_view kBuiltinConstitution;

struct Constitution {
  std::string text;
  // The path of the workspace's constitution.md as displayed, or
  // kBuiltinConstitutionSource.
  std::string source;
  bool operator==(const Constitution&) const = default;
};

// The workspace root's constitution.md when it reads whole as UTF-8 text
// (an empty file included); otherwise, silently, the built-in text.
Constitution load_constitution(const std::filesystem::path& workspace_root);

}  // namespace vireton::agent
