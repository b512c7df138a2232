/*
 * Parses Rust source with tree-sitter and turns the syntax tree into a flat list of symbols, or
 * into a yes or no on syntax. Both start in `parse`, which makes a new parser for each call, so
 * calls share no parser state. For symbols, `outline_rust_node` walks the whole tree and hands
 * each node to `outline_one`, which appends a symbol when the node's kind is in the rule table.
 * Nodes refer to the tree and carry only byte offsets into the text, so both must stay alive, and
 * the text unchanged, during the walk.
 */
#include "vireton/repo/dededa/rust.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "vireton/base/utf8.h"
#include "vireton/repo/detail/text.h"

// The generated grammar is C code, so the declaration needs C linkage to link.
extern "C" const TSLanguage* tree_sitter_rust();

namespace vireton::repo {

namespace {

struct TsTreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
using Tree = std::unique_ptr<TSTree, TsTreeDeleter>;

Tree parse(std::string_view text) {
  // tree-sitter takes a 32-bit length, and a cast of a larger size would parse just part of the
  // text. The null tree makes `syntax_ok` false and `symbols` empty.
  if (text.size() > std::numeric_limits<std::uint32_t>::max()) return nullptr;
  RustParser parser = rust_parser();
  // The parser is freed on return; a tree does not depend on the parser that made it.
  return Tree(ts_parser_parse_string(parser.get(), nullptr, text.data(),
                                     static_cast<std::uint32_t>(text.size())));
}

struct KindRule {
  const char* node_kind;
  SymbolKind kind;
  const char* name_field;  // nullptr: the name is the whole text (use)
};

// Node kinds that are absent here yield no symbol of their own, though the walk still goes through
// their children. A trait method without a body is a "function_signature_item" and so is not
// listed. For impl the field name here is informational: `outline_one` asks for "type" itself.
constexpr KindRule kRules[] = {
    {"function_item", SymbolKind::Fn, "name"},
    {"struct_item", SymbolKind::Struct, "name"},
    {"enum_item", SymbolKind::Enum, "name"},
    {"trait_item", SymbolKind::Trait, "name"},
    {"impl_item", SymbolKind::Impl, "type"},
    {"mod_item", SymbolKind::Mod, "name"},
    {"const_item", SymbolKind::Const, "name"},
    {"static_item", SymbolKind::Const, "name"},
    {"type_item", SymbolKind::Type, "name"},
    {"use_declaration", SymbolKind::Use, nullptr},
};

// Returns a view into the text, or an empty one when the offsets do not fit it, as `substr` would
// throw on a start past the end.
std::string_view node_text(TSNode n, std::string_view text) {
  uint32_t start = ts_node_start_byte(n);
  uint32_t end = ts_node_end_byte(n);
  if (start > text.size() || end > text.size() || end < start) return {};
  return text.substr(start, end - start);
}

TSNode field(TSNode n, const char* name) {
  return ts_node_child_by_field_name(n, name, static_cast<uint32_t>(std::strlen(name)));
}

// Tree offsets can cover bytes that are not valid UTF-8; such a name becomes empty, but its symbol
// is still added.
std::string valid_or_empty(std::string_view s) {
  return utf8::is_valid(s) ? std::string(s) : std::string();
}

void outline_one(TSNode node, std::string_view text, const SharedText& path,
                 std::vector<Symbol>& out) {
  const char* type = ts_node_type(node);
  const KindRule* rule = nullptr;
  for (const KindRule& r : kRules) {
    if (std::strcmp(type, r.node_kind) == 0) {
      rule = &r;
      break;
    }
  }
  if (rule == nullptr) return;

  std::string name;
  if (rule->kind == SymbolKind::Use) {
    // The name of a use is the full declaration without the semicolon: "pub use a::b;" gives "pub
    // use a::b".
    std::string_view whole = node_text(node, text);
    while (!whole.empty() && whole.back() == ';') whole.remove_suffix(1);
    name = valid_or_empty(whole);
  } else if (rule->kind == SymbolKind::Impl) {
    // An impl is named after the type it is for: "impl Display for Foo" gives "Foo", so several
    // symbols of a file can share that name.
    TSNode t = field(node, "type");
    name = ts_node_is_null(t) ? std::string("impl") : valid_or_empty(node_text(t, text));
  } else {
    TSNode t = field(node, rule->name_field);
    if (ts_node_is_null(t)) return;
    name = valid_or_empty(node_text(t, text));
  }

  uint32_t start = ts_node_start_byte(node);
  TSNode body = field(node, "body");
  // The signature stops where the body starts. An item without a body, such as "const N: u32 =
  // 3;", uses its whole text.
  uint32_t head_end = ts_node_is_null(body) ? ts_node_end_byte(node) : ts_node_start_byte(body);
  std::string_view head =
      head_end >= start && head_end <= text.size() ? text.substr(start, head_end - start)
                                                   : std::string_view();
  std::string signature;
  // Joins the words with single spaces, so a head written over several lines becomes one: "fn f(",
  // "    a: u32,", ") -> u32 {" gives "fn f( a: u32, ) -> u32".
  for (std::string_view w : detail::split_whitespace(head)) {
    if (!signature.empty()) signature.push_back(' ');
    signature.append(w);
  }
  while (!signature.empty() && (signature.back() == ';' || signature.back() == '{')) {
    signature.pop_back();
  }
  signature = std::string(utf8::trim_white_space(signature));

  Visibility vis = Visibility::Private;
  uint32_t count = ts_node_child_count(node);
  for (uint32_t i = 0; i < count; ++i) {
    TSNode c = ts_node_child(node, i);
    if (std::strcmp(ts_node_type(c), "visibility_modifier") == 0) {
      // Only a bare "pub" is public; "pub(crate)" or "pub(super)" is restricted. An item without a
      // modifier keeps the private default, and that includes impl blocks.
      vis = node_text(c, text) == "pub" ? Visibility::Public : Visibility::Restricted;
      break;
    }
  }

  Symbol s;
  s.name = std::move(name);
  s.signature = std::move(signature);
  s.path = path;
  // tree-sitter counts rows from 0, symbols count lines from 1.
  s.start_line = ts_node_start_point(node).row + 1;
  s.end_line = ts_node_end_point(node).row + 1;
  s.visibility = vis;
  s.kind = rule->kind;
  out.push_back(std::move(s));
}

}  // namespace

RustParser rust_parser() {
  RustParser parser(ts_parser_new());
  // Fails when the grammar's ABI version is outside the range the library supports. That is a
  // fault of the build and not of the input, so the process stops, and callers can rely on a
  // parser that has its language set.
  if (!ts_parser_set_language(parser.get(), tree_sitter_rust())) {
    std::fputs("tree-sitter-rust grammar is incompatible with the linked tree-sitter\n",
               stderr);
    std::abort();
  }
  return parser;
}

void outline_rust_node(TSNode node, std::string_view text, const std::filesystem::path& path,
                       std::vector<Symbol>& out) {
  // Pre-order with a cursor rather than recursion: deeply nested sources
  // must not exhaust the stack.
  TSTreeCursor cursor = ts_tree_cursor_new(node);
  const SharedText file(path.native());
  // Goes down first, then to the next sibling, and otherwise climbs until an ancestor has one.
  // "mod a { fn f() {} } fn g() {}" therefore gives a, f, g. The cursor cannot climb above the
  // node it was created on, so a failed climb means the walk is done.
  for (;;) {
    outline_one(ts_tree_cursor_current_node(&cursor), text, file, out);
    if (ts_tree_cursor_goto_first_child(&cursor)) continue;
    bool moved = false;
    while (!moved) {
      if (ts_tree_cursor_goto_next_sibling(&cursor)) {
        moved = true;
      } else if (!ts_tree_cursor_goto_parent(&cursor)) {
        ts_tree_cursor_delete(&cursor);
        return;
      }
    }
  }
}

bool RustLanguage::detect(const std::filesystem::path& root) const {
  return detect_markers(root, {"Cargo.toml"});
}

bool RustLanguage::handles(const std::filesystem::path& path) const {
  return handles_extension(path, {"rs"});
}

bool RustLanguage::syntax_ok(std::string_view text, const std::filesystem::path&) const {
  Tree tree = parse(text);
  if (!tree) return false;
  // tree-sitter builds a tree even for broken source, so having a tree proves nothing; the flag on
  // the root covers errors anywhere below it.
  return !ts_node_has_error(ts_tree_root_node(tree.get()));
}

std::vector<Symbol> RustLanguage::symbols(std::string_view text,
                                          const std::filesystem::path& path) const {
  std::vector<Symbol> out;
  Tree tree = parse(text);
  if (!tree) return out;
  // The error flag is not consulted here, so a file with a syntax error still lists the items that
  // were recognised.
  outline_rust_node(ts_tree_root_node(tree.get()), text, path, out);
  return out;
}

std::vector<LadderTier> RustLanguage::ladder() const {
  std::vector<LadderTier> tiers;
  tiers.emplace_back(1, "cargo check", "cargo",
                     std::vector<std::string>{"check", "--message-format=json", "--quiet"});
  tiers.back().json_diagnostics = true;
  tiers.back().required = true;
  tiers.emplace_back(2, "clippy", "cargo",
                     std::vector<std::string>{"clippy", "--message-format=json", "--quiet"});
  tiers.back().json_diagnostics = true;
  // Compare cargo check above, which keeps the default and fails on an unsuccessful exit.
  tiers.back().fails_on_exit = false;
  // Without --no-fail-fast cargo stops at the first test target that fails,
  // and an old failure there would keep every later target's tests from
  // running at all, before the change and after it. Each test is judged by
  // libtest's line for it under its target's status line, which a quiet or
  // verbose cargo (a project's own configuration can ask for either) does
  // not print.
  tiers.emplace_back(3, "cargo test", "cargo",
                     std::vector<std::string>{"test", "--no-fail-fast", "--config",
                                              "term.quiet=false", "--config",
                                              "term.verbose=false"});
  tiers.back().required = true;
  tiers.back().test_output = TestOutput::cargo;
  return tiers;
}

}  // namespace vireton::repo

