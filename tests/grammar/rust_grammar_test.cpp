/*
 * Checks that the Rust grammar linked into the build loads into the tree-sitter runtime, names
 * nodes and fields as expected, and marks broken input.
 */
#include <tree_sitter/api.h>

#include <cstring>
#include <memory>
#include <string>

#include <gtest/gtest.h>

extern "C" const TSLanguage* tree_sitter_rust();

namespace {

struct TreeDeleter {
  void operator()(TSTree* t) const { ts_tree_delete(t); }
};
struct ParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};

// The parser is freed on return; the tree is a separate object that the caller owns and may use
// afterwards.
std::unique_ptr<TSTree, TreeDeleter> parse(const std::string& src) {
  std::unique_ptr<TSParser, ParserDeleter> parser(ts_parser_new());
  EXPECT_TRUE(ts_parser_set_language(parser.get(), tree_sitter_rust()))
      << "runtime refused the grammar's ABI";
  return std::unique_ptr<TSTree, TreeDeleter>(ts_parser_parse_string(
      parser.get(), nullptr, src.data(), static_cast<uint32_t>(src.size())));
}

TEST(RustGrammar, AbiMatchesRuntime) {
  EXPECT_EQ(ts_language_version(tree_sitter_rust()), 14u);
}

TEST(RustGrammar, ParsesAFunctionWithFields) {
  auto tree = parse("pub fn add(a: i32, b: i32) -> i32 { a + b }\n");
  TSNode root = ts_tree_root_node(tree.get());
  EXPECT_STREQ(ts_node_type(root), "source_file");
  EXPECT_FALSE(ts_node_has_error(root));
  TSNode fn = ts_node_named_child(root, 0);
  EXPECT_STREQ(ts_node_type(fn), "function_item");
  TSNode name = ts_node_child_by_field_name(fn, "name", 4);
  ASSERT_FALSE(ts_node_is_null(name));
  // "pub fn " takes bytes 0 to 6, so the name add starts at 7 and ends before 10.
  EXPECT_EQ(ts_node_start_byte(name), 7u);
  EXPECT_EQ(ts_node_end_byte(name), 10u);
}

// Broken source still yields a tree, so callers must ask it for errors.
TEST(RustGrammar, ReportsSyntaxErrors) {
  auto tree = parse("fn broken( {\n");
  EXPECT_TRUE(ts_node_has_error(ts_tree_root_node(tree.get())));
}

}  // namespace
