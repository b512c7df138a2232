/*
 * Prints the symbol index, building the text in one string before writing it, so a failure while
 * resolving, indexing or rendering leaves the output empty. A lookup returns early and never
 * prints the count line.
 */
#include "vireton/app/index_command.h"

#include <cerrno>
#include <limits>
#include <string>
#include <string_view>

#include <fmt/core.h>

#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/output.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/symbol_index.h"

namespace vireton::app {

int print_symbol_index(const Config& config, const IndexCommand& command, std::FILE* out,
                       const repo::Host& host) {
  const std::filesystem::path root = resolve_workspace_root(config);
  const repo::SymbolIndex index = repo::build_symbol_index(root, host);

  if (command.lookup) {
    // These pointers are not owned here; `index` stays alive until they have been printed.
    const std::vector<const repo::Symbol*> found = index.lookup_exact(*command.lookup);
    if (found.empty()) {
      write_out(out,
                fmt::format("`{}` is not declared anywhere in this workspace.\n", *command.lookup));
      return 1;
    }
    std::string text;
    for (const repo::Symbol* s : found) {
      fmt::format_to(std::back_inserter(text), "{}:{}: {} {}\n",
                     utf8::escape_controls(s->path), s->start_line,
                     repo::to_string(s->kind), s->signature);
    }
    write_out(out, text);
    return 0;
  }

  std::string text = fmt::format("{} symbols across {} files ({})\n", index.symbol_count(),
                                 index.file_count(), index.languages().name());
  if (command.full) {
    // The largest possible limit, so the rendering is not cut short.
    text += repo::render_symbol_index(index, std::numeric_limits<std::uint64_t>::max());
  }
  write_out(out, text);
  return 0;
}

}  // namespace vireton::app
