#pragma once
// One declaration found in a source file, as every language adapter reports
// it and every index stores it.

#include <atomic>
#include <compare>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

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

// Text that never changes, held once by all its copies: eight bytes a
// copy where a std::string takes thirty-two and, past fifteen bytes, a
// block of its own. A file's symbols all name one path, and a large tree
// has hundreds of thousands of symbols. Copies may be made and dropped on
// any thread. Compares, orders and prints as its text.
class SharedText {
 public:
  SharedText() = default;
  SharedText(std::string_view text);  // NOLINT: stands for its text
  // Strings, literals and views alike, as a std::string member takes them.
  template <typename T>
    requires(std::convertible_to<const T&, std::string_view> &&
             !std::same_as<T, SharedText>)
  SharedText(const T& text)  // NOLINT
      : SharedText(std::string_view(text)) {}
  SharedText(const SharedText& other) noexcept : block_(other.block_) { retain(); }
  SharedText(SharedText&& other) noexcept : block_(other.block_) { other.block_ = nullptr; }
  SharedText& operator=(const SharedText& other) noexcept;
  SharedText& operator=(SharedText&& other) noexcept;
  ~SharedText() { release(); }

  std::string_view view() const {
    return block_ ? std::string_view(block_->text(), block_->size) : std::string_view();
  }
  operator std::string_view() const { return view(); }  // NOLINT
  std::string str() const { return std::string(view()); }
  const char* data() const { return view().data(); }
  std::size_t size() const { return block_ ? block_->size : 0; }
  bool empty() const { return size() == 0; }

  friend bool operator==(const SharedText& a, const SharedText& b) {
    return a.block_ == b.block_ || a.view() == b.view();
  }
  friend std::strong_ordering operator<=>(const SharedText& a, const SharedText& b) {
    return a.view() <=> b.view();
  }
  // Against other text without making a SharedText of it.
  template <typename T>
    requires(std::convertible_to<const T&, std::string_view> &&
             !std::same_as<T, SharedText>)
  friend bool operator==(const SharedText& a, const T& b) {
    return a.view() == std::string_view(b);
  }
  template <typename T>
    requires(std::convertible_to<const T&, std::string_view> &&
             !std::same_as<T, SharedText>)
  friend std::strong_ordering operator<=>(const SharedText& a, const T& b) {
    return a.view() <=> std::string_view(b);
  }

 private:
  struct Block {
    std::atomic<std::uint32_t> refs;
    std::uint32_t size;
    // The text follows the header in the same allocation.
    const char* text() const { return reinterpret_cast<const char*>(this + 1); }
    char* text() { return reinterpret_cast<char*>(this + 1); }
  };
  void retain() const {
    if (block_) block_->refs.fetch_add(1, std::memory_order_relaxed);
  }
  void release();

  // None for empty text.
  Block* block_ = nullptr;
};

std::ostream& operator<<(std::ostream& os, const SharedText& text);

struct Symbol {
  std::string name;
  SharedText signature;         // the declaration on one line
  // The file's path text, relative to the workspace root when under it,
  // shared by the file's symbols.
  SharedText path;
  // 32 bits: an indexed file is far smaller than 2^32 lines, and a tree
  // holds hundreds of thousands of symbols.
  std::uint32_t start_line = 0; // from 1
  std::uint32_t end_line = 0;   // inclusive
  Visibility visibility = Visibility::Public;
  SymbolKind kind = SymbolKind::Fn;
  // The bytes of the text an excerpt of its lines holds (those lines, up to
  // the file's last, joined with "\n") in the text it was parsed from; 0
  // when not noted, as only the repository graph's records need it. Kept
  // in room the record has spare, and not part of what the symbol is, so
  // not compared.
  std::uint32_t excerpt_bytes = 0;

  bool operator==(const Symbol& other) const {
    return name == other.name && signature == other.signature && path == other.path &&
           start_line == other.start_line && end_line == other.end_line &&
           visibility == other.visibility && kind == other.kind;
  }
};

std::ostream& operator<<(std::ostream& os, const Symbol& s);

// A file's declarations, held by the symbol index and the repository graph
// at once: copies share one list instead of each holding every name and
// signature again (a large tree has hundreds of thousands of them). Read
// only once shared; a change to a shared list copies it first.
class SymbolList {
 public:
  using value_type = Symbol;
  using const_iterator = const Symbol*;
  using iterator = const Symbol*;
  using size_type = std::size_t;

  SymbolList() = default;
  SymbolList(std::vector<Symbol> symbols);  // NOLINT: a list is its symbols
  SymbolList(std::initializer_list<Symbol> symbols);

  const Symbol* data() const { return symbols_ ? symbols_->data() : nullptr; }
  std::size_t size() const { return symbols_ ? symbols_->size() : 0; }
  bool empty() const { return size() == 0; }
  const Symbol* begin() const { return data(); }
  const Symbol* end() const { return data() + size(); }
  const Symbol& operator[](std::size_t i) const { return data()[i]; }
  // Throws std::out_of_range past the end.
  const Symbol& at(std::size_t i) const { return vector().at(i); }
  const Symbol& front() const { return data()[0]; }
  const Symbol& back() const { return data()[size() - 1]; }

  const std::vector<Symbol>& vector() const;
  operator const std::vector<Symbol>&() const { return vector(); }  // NOLINT

  void push_back(Symbol symbol);

  // By content, not by sharing.
  bool operator==(const SymbolList& other) const { return vector() == other.vector(); }

 private:
  // None for an empty list: many files declare nothing.
  std::shared_ptr<std::vector<Symbol>> symbols_;
};

// `path` as shared text: the block `symbols` already hold when they name
// it, so that a file's records and symbols keep its path once.
SharedText shared_path(std::string_view path, const SymbolList& symbols);

// Orders paths component by component, each component byte-wise, so that
// a/b.rs sorts before a-b.rs and a//b names the same key as a/b. Plain text
// order (std::string comparison) would put a-b.rs first.
struct PathComponentLess {
  bool operator()(const std::filesystem::path& a, const std::filesystem::path& b) const;
};

// The same order over path texts, without making paths of them (a path
// keeps a list of its components: an allocation per key): a leading "/" is
// a component of its own, runs of separators count as one, and a trailing
// separator ends with an empty component, as in a path.
struct PathTextLess {
  using is_transparent = void;
  bool operator()(std::string_view a, std::string_view b) const;
};

}  // namespace vireton::repo
