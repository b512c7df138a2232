/*
 * Backs the adapters' `handles` and `detect` with one extension test and one marker test, and
 * prints a ladder tier as a single command line.
 */
#include "vireton/repo/dededa/language.h"

#include <sys/stat.h>

#include "vireton/base/utf8.h"
#include "vireton/repo/detail/text.h"

namespace vireton::repo {

std::ostream& operator<<(std::ostream& os, const LadderTier& t) {
  // Without the cast the 8-bit tier number would be streamed as a character.
  os << static_cast<unsigned>(t.tier) << ". " << t.label << ": " << t.program;
  for (const auto& a : t.args) os << ' ' << a;
  return os;
}

bool handles_extension(const std::filesystem::path& path,
                       std::initializer_list<std::string_view> extensions) {
  const std::string name = path.filename().native();
  if (name.empty() || name == "..") return false;
  size_t dot = name.rfind('.');
  // A leading dot starts a hidden file's name, not an extension: ".py" is refused here, while
  // "a.b.py" goes on with "py".
  if (dot == std::string::npos || dot == 0) return false;
  std::string_view ext = std::string_view(name).substr(dot + 1);
  if (!utf8::is_valid(ext)) return false;
  for (std::string_view e : extensions) {
    if (ext == e) return true;
  }
  return false;
}

bool detect_markers(const std::filesystem::path& root,
                    std::initializer_list<std::string_view> markers) {
  for (std::string_view m : markers) {
    struct stat st {};
    if (::stat((root / m).c_str(), &st) == 0) return true;
  }
  return false;
}

}  // namespace vireton::repo
