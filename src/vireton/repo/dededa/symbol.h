#pragma once
// One declaration found in a source file, as every language adapter reports
// it and every index stores it.

#include <cstdint>
#include <filesystem>
#include <ostream>
#include <string>
#include <string_view>

namespace vireton::repo {

enum class SymbolKind : std::uint8_t {
  Fn = 0,
  Class = 1,
  Struct = 2,
  Enum = 3,
  Trait = 4,
  Impl = 5,
  Mod = 6,
  Const = 7,
  Type = 8,
  Use = 9,
};

enum class Visibility : std::uint8_t {
  Public = 0,
  Restricted = 1,  // Rust modifiers other than plain "pub"
  Private = 2,
};

// The name printed for a kind: "fn", "class", "struct", ...
std::string_view to_string(SymbolKind kind);
std::string_view to_string(Visibility visibility);
std::ostream& operator<<(std::ostream& os, SymbolKind kind);
std::ostream& operator<<(std::ostream& os, Visibility visibility);

struct Symbol {
  std::string name;
  std::string signature;        // the declaration on one line
  // The file's path text, relative to the workspace root when under it.
  // Plain text: a filesystem path keeps a list of its components, several
  // allocations per symbol in an index of tens of thousands.
  std::string path;
  std::uint64_t start_line = 0; // from 1
  std::uint64_t end_line = 0;   // inclusive
  Visibility visibility = Visibility::Public;
  SymbolKind kind = SymbolKind::Fn;

  bool operator==(const Symbol&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Symbol& s);

// Orders paths component by component, each component byte-wise, so that
// a/b.rs sorts before a-b.rs and a//b names the same key as a/b. Plain text
// order (std::string comparison) would put a-b.rs first.
struct PathComponentLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

}  // namespace vireton::repo
