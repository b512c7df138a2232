#include "vireton/repo/dededa/symbol.h"

#include <utility>

namespace vireton::repo {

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
  if (!symbols.empty()) symbols_ = std::make_shared<std::vector<Symbol>>(std::move(symbols));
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
