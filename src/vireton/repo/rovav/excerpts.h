#pragma once
// Gathering the pieces of the workspace a task most likely needs, within a
// byte budget, and rendering them for a prompt.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "vireton/repo/rovav/graph.h"
#include "vireton/repo/rovav/ranking.h"

namespace vireton::repo {

struct ContextExcerpt {
  std::string path;  // relative to the workspace root
  // The lines start..min(end, last line) joined with "\n".
  std::string text;
  std::string reason;
  // The label of the symbol shown ("Impl::method" or "name"); absent for a
  // file's opening lines.
  std::optional<std::string> symbol;
  std::uint64_t start = 0;  // from 1
  std::uint64_t end = 0;    // as requested; may lie past the file's end
  // 100 for a named definition, the file's ranking score for a ranked file,
  // 1 for a file one import away.
  double score = 0.0;

  bool operator==(const ContextExcerpt&) const = default;
};

struct RenderedContext {
  std::string text;
  std::vector<ContextExcerpt> excerpts;
};

inline constexpr std::size_t kMaxExcerpts = 24;

// Excerpts for a task: definitions the task names (score 100), the best
// symbols of the best-ranked files, and the symbols of files that import
// those, `hops` import steps out (score 1); best first. The byte budget
// counts excerpt text; the first excerpt is always accepted.
std::vector<ContextExcerpt> relevant_context(const RepoGraph& graph, std::string_view task,
                                             std::uint64_t budget, std::uint64_t hops);
// The same, taking the best files from `ranking`, which ranks the graph's
// files for `task`.
std::vector<ContextExcerpt> relevant_context(const RepoGraph& graph, std::string_view task,
                                             std::uint64_t budget, std::uint64_t hops,
                                             RequestRanking& ranking);

// Blocks "# path:start-end  (label)  [reason]" plus the text, separated by
// one empty line; an empty list gives an empty text.
RenderedContext render_context_excerpts(const std::vector<ContextExcerpt>& excerpts);

// Every symbol of the graph named exactly `name` that is not a use
// declaration; files in path order, symbols in their order.
std::vector<SymbolItem> find_definitions(const RepoGraph& graph, std::string_view name);

// The working state of one relevant_context call: the accepted excerpts, the
// budget they use and the lines of the files read so far.
class ExcerptCollector {
 public:
  ExcerptCollector(std::filesystem::path root, std::uint64_t budget,
                   std::size_t max_excerpts = kMaxExcerpts);

  // Accepts the excerpt or drops it silently: a start of 0, a full
  // collector, a range already covered by an accepted one of the same path,
  // a start past the file's end, blank text, or text that would overrun the
  // budget (unless nothing was accepted yet) are refused.
  bool add_excerpt(std::string path, std::uint64_t start, std::uint64_t end, double score,
                   std::string reason, std::optional<std::string> symbol);

  // The file's lines, read once per collector; a file that cannot be read,
  // is not valid UTF-8 or resolves to a place outside the root has none.
  const std::vector<std::string_view>& load_lines(const std::string& path);

  std::uint64_t used() const { return used_; }
  std::uint64_t budget() const { return budget_; }
  bool full() const { return excerpts_.size() >= max_excerpts_; }
  // False once every further excerpt is refused whatever it holds: full,
  // or the budget reached with something accepted (every further text,
  // never empty, would overrun it).
  bool accepts_more() const { return !full() && (excerpts_.empty() || used_ < budget_); }
  // False when an excerpt whose text is `text_bytes` long is refused
  // whatever else holds: a caller that knows the length from the file as
  // it was scanned need not read the file to learn that.
  bool has_room_for(std::uint64_t text_bytes) const {
    return !full() && (excerpts_.empty() || used_ + text_bytes <= budget_);
  }
  const std::vector<ContextExcerpt>& excerpts() const { return excerpts_; }
  std::vector<ContextExcerpt> take_excerpts() { return std::move(excerpts_); }

 private:
  struct FileLines {
    std::string text;
    std::vector<std::string_view> lines;
  };

  std::vector<ContextExcerpt> excerpts_;
  std::filesystem::path root_;
  std::filesystem::path canonical_root_;
  std::uint64_t budget_;
  std::size_t max_excerpts_;
  std::uint64_t used_ = 0;
  std::set<std::tuple<std::string, std::uint64_t, std::uint64_t>> accepted_;
  // Node-based, so the views into each entry's text stay put.
  std::map<std::string, FileLines> line_cache_;
};

}  // namespace vireton::repo
