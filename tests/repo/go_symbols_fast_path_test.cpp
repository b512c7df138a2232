// The Go line lister, which finds line feeds 64 bytes at a time and builds
// its symbols once their number is known, against the plain one-line-at-a-
// time lister it replaced, kept here as the reference.

#include <gtest/gtest.h>

#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/go.h"
#include "vireton/repo/detail/text.h"

namespace vireton::repo {
namespace {

// Each pass cuts one line, rejects it cheaply if its first byte rules out a declaration, then
// reads the keyword, an optional receiver and the name. The tests below compare whole symbols with
// this result, so any change to the listing rules has to be made here too.
std::vector<Symbol> reference_go_symbols(std::string_view text,
                                         const std::filesystem::path& path) {
  std::vector<Symbol> out;
  std::size_t start = 0;
  for (size_t i = 0; start < text.size(); ++i) {
    const std::size_t nl = text.find('\n', start);
    std::size_t end = nl == std::string_view::npos ? text.size() : nl;
    // Only one carriage return goes, and only before a line feed. The end > start test keeps an
    // empty line from looking at the byte before it, which for the first line would lie outside
    // the text.
    if (nl != std::string_view::npos && end > start && text[end - 1] == '\r') --end;
    const std::string_view line = text.substr(start, end - start);
    // Moving start before the first continue lets skipped lines advance too, so i remains the
    // zero-based line number.
    start = nl == std::string_view::npos ? text.size() : nl + 1;
    // A printable ASCII first byte means there is nothing to trim. Bytes from 0x80 up fail one of
    // the two comparisons whether char is signed or not, and so take the trimming path.
    const bool plain = !line.empty() && line.front() > ' ' && line.front() < 0x7f;
    if (plain && line.front() != 'f' && line.front() != 't') continue;
    std::string_view t = plain ? line : utf8::trim_white_space_start(line);
    // Both keywords with their space are five bytes long, so a bare "func" ends here.
    if (t.size() < 5) continue;
    std::optional<std::string> name;
    SymbolKind kind;
    if (t.substr(0, 5) == "func ") {
      std::string_view rest = t.substr(5);
      if (!rest.empty() && rest.front() == '(') {
        // For "(r *R) M() {}" close is 5, and the trimmed rest is "M() {}". A receiver without a
        // closing parenthesis drops the line.
        size_t close = rest.find(')', 1);
        if (close == std::string_view::npos) continue;
        rest = utf8::trim_white_space_start(rest.substr(close + 1));
      }
      name = scan_identifier(rest);
      kind = SymbolKind::Fn;
    } else if (t.substr(0, 5) == "type ") {
      name = scan_identifier(t.substr(5));
      kind = SymbolKind::Struct;
    } else {
      continue;
    }
    if (!name) continue;
    Symbol s;
    // Visibility has to be read before name is moved from below.
    s.visibility = name->front() >= 'A' && name->front() <= 'Z' ? Visibility::Public
                                                                : Visibility::Private;
    s.name = std::move(*name);
    s.signature = std::string(utf8::trim_white_space_end(t));
    s.path = path.native();
    s.start_line = s.end_line = i + 1;
    s.kind = kind;
    out.push_back(std::move(s));
  }
  return out;
}

std::string describe(const std::vector<Symbol>& symbols) {
  std::string out;
  for (const Symbol& s : symbols) {
    // The backquotes make stray white space at the ends of a signature visible in a failure
    // message.
    out += s.path.str() + ":" + std::to_string(s.start_line) + "-" +
           std::to_string(s.end_line) + " " + std::string(to_string(s.kind)) + " " +
           std::string(to_string(s.visibility)) + " " + s.name + " `" + s.signature.str() + "`\n";
  }
  return out;
}

void expect_same(std::string_view text) {
  const std::filesystem::path path = "pkg/sub/file.go";
  const std::vector<Symbol> got = GoLanguage().symbols(text, path);
  const std::vector<Symbol> want = reference_go_symbols(text, path);
  // The descriptions are built only on failure, which leaves this helper but lets the caller go on
  // to its next text.
  ASSERT_EQ(got, want) << "text:\n" << text << "\ngot:\n" << describe(got) << "want:\n"
                       << describe(want);
}

TEST(GoSymbolsFastPath, TrickyTextsListTheReferenceDeclarations) {
  // 150 bytes fill two whole 64-byte blocks without a line feed and run into a third.
  const std::string long_line(150, 'x');
  // After 63 filler bytes the line feed is the last byte of the first block and the declaration
  // opens the second; after 64 the feed itself opens the second block.
  const std::vector<std::string> cases = {
      "", "\n", "\n\n\n", "\r\n", "\r", "func A() {}", "func A() {}\n", "func A() {}\r\n",
      "func A() {}\r", "func A() {}\r\r\n", "\rfunc A() {}\n", "type T int\n\ntype U int",
      "\xEF\xBB\xBF" "func A() {}\nfunc B() {}\n", "func (r *R) M() {}\n",
      "func (r *R M() {}\n", "func (r *R)\xE3\x80\x80M() {}\n", "func ( ) () {}\n",
      "\tfunc inner() {}\n", "\xE3\x80\x80type Wide int\n", "\xC2\x85" "func Nel() {}\n",
      "\x1C" "func Hidden() {}\n", "\xFF" "func Bad() {}\n", "func \xC3\x89t() {}\n",
      "func _() {}\ntype _ int\n", "func 9lives() {}\n", "type\tT int\n", "func\n", "type ",
      "func Map[T any](xs []T) []T {   \r\n",
      // Declarations on either side of every 64-byte block edge.
      std::string(63, 'a') + "\nfunc Edge() {}\n", std::string(62, 'a') + "\r\nfunc Edge() {}\n",
      std::string(64, 'a') + "\nfunc Edge() {}\n", std::string(127, ' ') + "\nfunc Edge() {}",
      long_line + "\n" + long_line + "\nfunc Far() {}\n" + long_line,
      "func A() {}" + std::string(200, '\n') + "type B int",
  };
  for (const std::string& c : cases) expect_same(c);
  for (std::size_t pad = 0; pad < 140; ++pad) {
    expect_same(std::string(pad, '\n') + "func P() {}\n");
    expect_same(std::string(pad, 'p') + "\nfunc P() {}\r\ntype Q int");
  }
}

TEST(GoSymbolsFastPath, RandomTextsListTheReferenceDeclarations) {
  // Line feeds are repeated to make them likelier. The 70-byte run is longer than a block, and
  // "\xFF" and "\xE2\x82" are invalid and cut-off UTF-8.
  const std::vector<std::string> pieces = {
      "func ", "type ", "func (s *S) ", "func (", ")", "Name", "name", "_x", "9", "() {}",
      " int", "[T any]", "\n", "\n", "\n", "\r\n", "\r", "\t", " ", "    ", "\xE3\x80\x80",
      "\xC2\xA0", "\xC3\x89", "\xFF", "\xE2\x82", "// comment ", "x := 1", "f", "t", "{", "}",
      "package main", std::string(70, 'z')};
  std::mt19937 rng(1234);
  std::uniform_int_distribution<std::size_t> pick(0, pieces.size() - 1);
  std::uniform_int_distribution<int> length(0, 120);
  for (int round = 0; round < 5000; ++round) {
    std::string text;
    for (int n = length(rng); n > 0; --n) text += pieces[pick(rng)];
    expect_same(text);
  }
}

TEST(GoSymbolsFastPath, LineFeedsAreFoundInOrderAcrossBlocks) {
  std::mt19937 rng(99);
  std::uniform_int_distribution<int> byte(0, 255);
  std::uniform_int_distribution<int> roll(0, 9);
  for (int round = 0; round < 2000; ++round) {
    std::string text;
    // 2000 rounds go through each length from 0 to 299 at least six times, so tails of every size
    // after the last full block occur.
    const int len = round % 300;
    // The random byte can be a line feed as well, so the expected positions come from searching
    // the finished text, not from the rolls.
    for (int i = 0; i < len; ++i) text += roll(rng) == 0 ? '\n' : static_cast<char>(byte(rng));
    std::vector<std::size_t> want;
    for (std::size_t at = text.find('\n'); at != std::string::npos; at = text.find('\n', at + 1)) {
      want.push_back(at);
    }
    std::vector<std::size_t> got;
    detail::LineFeeds feeds(text);
    for (std::size_t at = feeds.next(); at != std::string_view::npos; at = feeds.next()) {
      got.push_back(at);
    }
    ASSERT_EQ(got, want) << round;
    // Once exhausted, next() has to keep returning npos.
    EXPECT_EQ(feeds.next(), std::string_view::npos);
    // Counted 64 at a time, with the tail byte by byte.
    ASSERT_EQ(detail::count_line_feeds(text), want.size()) << round;
  }
}

}  // namespace
}  // namespace vireton::repo
