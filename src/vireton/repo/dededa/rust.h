#pragma once
// Rust through a real parser: the syntax check is the parser's verdict and
// the symbols are an outline of the syntax tree, nested items included, with
// spans covering whole items.

#include <tree_sitter/api.h>

#include <memory>

#include "vireton/repo/dededa/language.h"

namespace vireton::repo {

class RustLanguage final : public LanguageAdapter {
 public:
  std::string name() const override { return "rust"; }
  std::vector<std::string> extensions() const override { return {"rs"}; }
  bool detect(const std::filesystem::path& root) const override;
  std::vector<Symbol> symbols(std::string_view text,
                              const std::filesystem::path& path) const override;
  bool syntax_ok(std::string_view text, const std::filesystem::path& path) const override;
  std::vector<LadderTier> ladder() const override;
  bool handles(const std::filesystem::path& path) const override;
};

struct TsParserDeleter {
  void operator()(TSParser* p) const { ts_parser_delete(p); }
};
using RustParser = std::unique_ptr<TSParser, TsParserDeleter>;

// A new parser set to the Rust grammar. A grammar the linked runtime does not
// accept is a build fault: the program stops with "tree-sitter-rust grammar
// is incompatible with the linked tree-sitter".
RustParser rust_parser();

// Appends the symbols of `node` and of every node below it, in pre-order.
void outline_rust_node(TSNode node, std::string_view text, const std::filesystem::path& path,
                       std::vector<Symbol>& out);

}  // namespace vireton::repo
