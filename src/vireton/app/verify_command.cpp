#include "vireton/app/verify_command.h"

#include <filesystem>
#include <set>
#include <vector>

#include "vireton/app/workspace.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/output.h"
#include "vireton/repo/dededa/symbol_index.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/report.h"

namespace vireton::app {

int run_verify_command(const Config& config, std::FILE* out, const repo::Host& host) {
  const std::filesystem::path root = resolve_workspace_root(config);
  const repo::SymbolIndex index = repo::build_symbol_index(root, host);

  // Every file with at least one declaration, once, in path order.
  std::set<std::filesystem::path, repo::PathComponentLess> declared;
  // A file's declarations share one path text: the path is made once per
  // run of equal texts rather than once per declaration.
  const repo::SharedText* last = nullptr;
  for (const auto& [file, symbols] : index.files()) {
    for (const repo::Symbol& s : symbols) {
      if (last != nullptr && *last == s.path) continue;
      last = &s.path;
      declared.emplace(s.path.view());
    }
  }
  const std::vector<std::filesystem::path> files(declared.begin(), declared.end());

  tools::Vurori vurori =
      tools::make_vurori(root, tools::verifier_sandbox_policy(), /*census_enabled=*/true);
  vurori.env = host.env;
  const tools::VerificationReport report =
      tools::run_verification_ladder(vurori, index.languages(), files);

  write_out(out, tools::render_verification_lines(report));
  return report.passed ? 0 : 1;
}

}  // namespace vireton::app
