/*
 * Finds JavaScript and TypeScript declarations by comparing the start of each line with a few
 * fixed prefixes, and builds the ladder from the project's own tools plus npm. Nothing is parsed,
 * so a line inside a comment block or a template string that begins like a declaration is listed
 * too.
 */
#include "vireton/repo/dededa/node.h"

#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/go.h"
#include "vireton/repo/detail/text.h"

namespace vireton::repo {

bool NodeLanguage::detect(const std::filesystem::path& root) const {
  return detect_markers(root, {"package.json"});
}

bool NodeLanguage::handles(const std::filesystem::path& path) const {
  return handles_extension(path, {"js", "jsx", "ts", "tsx", "mjs", "cjs"});
}

std::vector<Symbol> NodeLanguage::symbols(std::string_view text,
                                          const std::filesystem::path& path) const {
  struct Prefix {
    std::string_view text;
    SymbolKind kind;
  };
  // Each prefix ends in a space, so "functional()" and "function* g()" do not match. "export
  // default function f()" matches none of them either and is not listed.
  static constexpr Prefix kPrefixes[] = {
      {"export async function ", SymbolKind::Fn},
      {"export function ", SymbolKind::Fn},
      {"async function ", SymbolKind::Fn},
      {"function ", SymbolKind::Fn},
      {"export class ", SymbolKind::Class},
      {"class ", SymbolKind::Class},
  };
  std::vector<Symbol> out;
  const SharedText file(path.native());
  auto lines = split_lines_dropping_ends(text);
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string_view t = utf8::trim_white_space_start(lines[i]);
    for (const Prefix& p : kPrefixes) {
      if (t.substr(0, p.text.size()) != p.text) continue;
      auto name = scan_identifier(t.substr(p.text.size()));
      // An anonymous "function (a)" has no identifier after the prefix and yields no symbol.
      if (!name) continue;
      // "function f(a) {" loses its brace here and its trailing space in the trim below, leaving
      // "function f(a)". "class A {}" ends in "}" and stays whole.
      std::string_view sig = t;
      while (!sig.empty() && sig.back() == '{') sig.remove_suffix(1);
      Symbol s;
      s.name = std::move(*name);
      s.signature = utf8::trim_white_space(sig);
      s.path = file;
      // Only the opening line is known, so the end line repeats it even for a body of many lines.
      s.start_line = s.end_line = static_cast<std::uint32_t>(i + 1);
      // Public is set with or without "export".
      s.visibility = Visibility::Public;
      s.kind = p.kind;
      out.push_back(std::move(s));
      break;
    }
  }
  return out;
}

std::string node_tool_path(std::string_view tool) {
  return (std::filesystem::path("node_modules") / ".bin" / std::string(tool)).string();
}

std::vector<LadderTier> NodeLanguage::ladder() const {
  std::vector<LadderTier> tiers;
  tiers.emplace_back(1, "tsc", node_tool_path("tsc"), std::vector<std::string>{"--noEmit"});
  tiers.back().required = true;
  tiers.emplace_back(2, "eslint", node_tool_path("eslint"), std::vector<std::string>{"."});
  tiers.back().scope_extensions = {".js", ".jsx", ".ts", ".tsx"};
  // Lint findings make eslint exit unsuccessfully; that alone does not fail the tier.
  tiers.back().fails_on_exit = false;
  tiers.emplace_back(3, "npm test", "npm", std::vector<std::string>{"test", "--silent"});
  tiers.back().required = true;
  // What node's own test runner prints, where the project's script runs it.
  tiers.back().test_output = TestOutput::node;
  return tiers;
}

}  // namespace vireton::repo
