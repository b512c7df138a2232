#include "vireton/repo/dededa/go.h"

#include "vireton/base/utf8.h"
#include "vireton/repo/detail/text.h"

namespace vireton::repo {

namespace {

// What scan_identifier finds, as a view.
std::string_view identifier_prefix(std::string_view text) {
  size_t n = 0;
  while (n < text.size()) {
    char c = text[n];
    if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
          c == '_')) {
      break;
    }
    ++n;
  }
  return text.substr(0, n);
}

}  // namespace

std::optional<std::string> scan_identifier(std::string_view text) {
  const std::string_view name = identifier_prefix(text);
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

bool GoLanguage::detect(const std::filesystem::path& root) const {
  return detect_markers(root, {"go.mod"});
}

bool GoLanguage::handles(const std::filesystem::path& path) const {
  return handles_extension(path, {"go"});
}

std::vector<Symbol> GoLanguage::symbols(std::string_view text,
                                        const std::filesystem::path& path) const {
  // The declarations are noted first and made once their number is known,
  // so that the symbols are built in place and never moved.
  struct Found {
    std::uint32_t line;
    std::string_view name;
    std::string_view signature;
    SymbolKind kind;
  };
  thread_local std::vector<Found> found;
  found.clear();
  // The lines as split_lines_dropping_ends cuts them, one at a time: most
  // are no declaration, and listing them all first cost more than the rest.
  detail::LineFeeds feeds(text);
  std::size_t start = 0;
  for (size_t i = 0; start < text.size(); ++i) {
    const std::size_t nl = feeds.next();
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    if (nl != std::string_view::npos && end > start && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(start, end - start);
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // A line opening with a printable ASCII character has no white space
    // to trim; only the others need the Unicode rules.
    const bool plain = !line.empty() && line.front() > ' ' && line.front() < 0x7f;
    if (plain && line.front() != 'f' && line.front() != 't') continue;
    std::string_view t = plain ? line : utf8::trim_white_space_start(line);
    if (t.size() < 5) continue;
    std::string_view name;
    SymbolKind kind;
    if (t.substr(0, 5) == "func ") {
      std::string_view rest = t.substr(5);
      if (!rest.empty() && rest.front() == '(') {
        size_t close = rest.find(')', 1);
        if (close == std::string_view::npos) continue;
        rest = utf8::trim_white_space_start(rest.substr(close + 1));
      }
      name = identifier_prefix(rest);
      kind = SymbolKind::Fn;
    } else if (t.substr(0, 5) == "type ") {
      name = identifier_prefix(t.substr(5));
      kind = SymbolKind::Struct;
    } else {
      continue;
    }
    if (name.empty()) continue;
    found.push_back({static_cast<std::uint32_t>(i + 1), name, utf8::trim_white_space_end(t), kind});
  }
  std::vector<Symbol> out;
  out.reserve(found.size());
  const SharedText file(path.native());
  for (const Found& f : found) {
    const Visibility visibility = f.name.front() >= 'A' && f.name.front() <= 'Z'
                                      ? Visibility::Public
                                      : Visibility::Private;
    out.push_back(Symbol{std::string(f.name), SharedText(f.signature), file, f.line, f.line,
                         visibility, f.kind});
  }
  return out;
}

std::vector<LadderTier> GoLanguage::ladder() const {
  std::vector<LadderTier> tiers;
  tiers.emplace_back(1, "go build", "go", std::vector<std::string>{"build", "./..."});
  tiers.back().required = true;
  tiers.emplace_back(2, "go vet", "go", std::vector<std::string>{"vet", "./..."});
  tiers.back().fails_on_exit = false;
  // The go command's own record of each test, which what a test prints
  // cannot end or reset the way it can the text report.
  tiers.emplace_back(3, "go test", "go", std::vector<std::string>{"test", "-json", "./..."});
  tiers.back().required = true;
  tiers.back().test_output = TestOutput::go;
  return tiers;
}

}  // namespace vireton::repo
