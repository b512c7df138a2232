#include "vireton/repo/dededa/symbol.h"

#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>
#include <utility>

namespace vireton::repo {

SharedText::SharedText(std::string_view text) {
  if (text.empty()) return;
  // The count is kept in 32 bits: a symbol's text is a line of a file far
  // smaller than that.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("text too long to share");
  }
  void* raw = ::operator new(sizeof(Block) + text.size());
  block_ = ::new (raw) Block{{1}, static_cast<std::uint32_t>(text.size())};
  std::memcpy(block_->text(), text.data(), text.size());
}

SharedText& SharedText::operator=(const SharedText& other) noexcept {
  // Taken first: `other` may be this very text.
  Block* const block = other.block_;
  other.retain();
  release();
  block_ = block;
  return *this;
}

SharedText& SharedText::operator=(SharedText&& other) noexcept {
  if (this != &other) {
    release();
    block_ = other.block_;
    other.block_ = nullptr;
  }
  return *this;
}

void SharedText::release() {
  if (block_ && block_->refs.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    block_->~Block();
    ::operator delete(block_);
  }
  block_ = nullptr;
}

std::ostream& operator<<(std::ostream& os, const SharedText& text) { return os << text.view(); }

std::string_view to_string(SymbolKind kind) {
  switch (kind) {
    case SymbolKind::Fn: return "fn";
    case SymbolKind::Class: return "class";
    case SymbolKind::Struct: return "struct";
    case SymbolKind::Enum: return "enum";
    case SymbolKind::Trait: return "trait";
    case SymbolKind::Impl: return "impl";
    case SymbolKind::Mod: return "mod";
    case SymbolKind::Const: return "const";
    case SymbolKind::Type: return "type";
    case SymbolKind::Use: return "use";
  }
  return "?";
}

std::string_view to_string(Visibility visibility) {
  switch (visibility) {
    case Visibility::Public: return "public";
    case Visibility::Restricted: return "restricted";
    case Visibility::Private: return "private";
  }
  return "?";
}

std::ostream& operator<<(std::ostream& os, SymbolKind kind) { return os << to_string(kind); }

std::ostream& operator<<(std::ostream& os, Visibility visibility) {
  return os << to_string(visibility);
}

std::ostream& operator<<(std::ostream& os, const Symbol& s) {
  return os << s.kind << ' ' << s.name << " [" << s.visibility << "] " << s.path
            << ':' << s.start_line << '-' << s.end_line << " `" << s.signature << '`';
}

SymbolList::SymbolList(std::vector<Symbol> symbols) {
  if (symbols.empty()) return;
  // A list is kept for the session: the room an adapter's appending left
  // past its symbols is given back rather than kept with it.
  if (symbols.capacity() > symbols.size()) symbols.shrink_to_fit();
  symbols_ = std::make_shared<std::vector<Symbol>>(std::move(symbols));
}

SymbolList::SymbolList(std::initializer_list<Symbol> symbols)
    : SymbolList(std::vector<Symbol>(symbols)) {}

const std::vector<Symbol>& SymbolList::vector() const {
  static const std::vector<Symbol> none;
  return symbols_ ? *symbols_ : none;
}

void SymbolList::push_back(Symbol symbol) {
  // Another holder may be reading the shared list: it is left as it was.
  if (!symbols_ || symbols_.use_count() > 1) {
    symbols_ = std::make_shared<std::vector<Symbol>>(vector());
  }
  symbols_->push_back(std::move(symbol));
}

SharedText shared_path(std::string_view path, const SymbolList& symbols) {
  if (!symbols.empty() && symbols.front().path == path) return symbols.front().path;
  return SharedText(path);
}

namespace {

// Components of a path text as a path iterates them, one after another.
class TextComponents {
 public:
  explicit TextComponents(std::string_view text) : text_(text) {}

  // The next component, or nothing at the end.
  bool next(std::string_view& out) {
    if (at_ == 0 && !text_.empty() && text_.front() == '/') {
      // The root is "/" however many separators spell it; a text of
      // separators alone is one component as it is.
      at_ = text_.find_first_not_of('/');
      if (at_ == std::string_view::npos) at_ = text_.size();
      out = text_.substr(0, at_ == text_.size() ? at_ : 1);
      return true;
    }
    if (at_ > text_.size()) return false;
    if (at_ == text_.size()) {
      // A trailing separator (after a name) leaves one empty component.
      if (at_ > 0 && text_[at_ - 1] == '/' && at_ > first_name_) {
        at_ = text_.size() + 1;
        out = {};
        return true;
      }
      return false;
    }
    if (first_name_ == std::string_view::npos) first_name_ = at_;
    std::size_t end = text_.find('/', at_);
    if (end == std::string_view::npos) end = text_.size();
    out = text_.substr(at_, end - at_);
    at_ = end < text_.size() ? text_.find_first_not_of('/', end) : end;
    if (at_ == std::string_view::npos) at_ = text_.size();
    return true;
  }

 private:
  std::string_view text_;
  std::size_t at_ = 0;
  std::size_t first_name_ = std::string_view::npos;
};

}  // namespace

bool PathTextLess::operator()(std::string_view a, std::string_view b) const {
  TextComponents ca(a);
  TextComponents cb(b);
  std::string_view x;
  std::string_view y;
  for (;;) {
    const bool more_a = ca.next(x);
    const bool more_b = cb.next(y);
    if (!more_a || !more_b) return !more_a && more_b;
    // Components compare as bytes (unsigned), like memcmp.
    const int c = x.compare(y);
    if (c != 0) return c < 0;
  }
}

bool PathComponentLess::operator()(const std::filesystem::path& a,
                                   const std::filesystem::path& b) const {
  auto ia = a.begin();
  auto ib = b.begin();
  for (; ia != a.end() && ib != b.end(); ++ia, ++ib) {
    // Components compare as bytes (unsigned), like memcmp.
    int c = ia->native().compare(ib->native());
    if (c != 0) return c < 0;
  }
  return ia == a.end() && ib != b.end();
}

}  // namespace vireton::repo
