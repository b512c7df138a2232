#pragma once
// The two read-only tools that find code: `search`, a regular-expression
// search over every line of the files the search walk yields, and
// `search_code`, ranked retrieval over the session's chunk index. Both read
// the disk (or the index) as it is, never the staging overlay or an
// editor's buffers.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string_view>

#include "vireton/tools/tool.h"

namespace vireton::repo {
class ChunkIndex;
}  // namespace vireton::repo

namespace vireton::tools {

// search's result limit when "max_results" is absent or unusable.
inline constexpr std::uint64_t kDefaultSearchResults = 200;
// Backtracking budget of one line's match: far above what real patterns
// need, low enough that a runaway one fails within milliseconds.
inline constexpr std::uint32_t kSearchMatchLimit = 1'000'000;
// Bytes of a matching line shown in one result; a longer line is shown as
// a window around its first match.
inline constexpr std::size_t kSearchLineCap = 500;
// The program's own state folder: its traces would match earlier
// searches, so it is never searched, at any depth.
inline constexpr std::string_view kStateFolderName = ".vireton";

// search_code's hit limits and output budget.
inline constexpr std::uint64_t kDefaultCodeHits = 5;
inline constexpr std::uint64_t kMaxCodeHits = 20;
inline constexpr std::size_t kCodeExcerptCap = 16000;

class SearchTool final : public Tool {
 public:
  std::string name() const override { return "search"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return false; }
  // "path:line: text" per matching line, in walk and line order. An invalid
  // pattern, and one whose matching exceeds the backtracking budget, come
  // back as error outputs; a glob that does not parse throws.
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;
};

class SearchCodeTool final : public Tool {
 public:
  // A null index answers as an empty one.
  explicit SearchCodeTool(std::shared_ptr<const repo::ChunkIndex> index)
      : index_(std::move(index)) {}

  std::string name() const override { return "search_code"; }
  std::string description() const override;
  nlohmann::json input_schema() const override;
  bool is_mutating() const override { return false; }
  ToolOutput call(const nlohmann::json& arguments, const ToolContext& context) const override;

  const std::shared_ptr<const repo::ChunkIndex>& index() const { return index_; }

 private:
  std::shared_ptr<const repo::ChunkIndex> index_;
};

// How search shows one matching line: white space trimmed at both ends; a
// trimmed line longer than kSearchLineCap bytes becomes a window of at most
// that many bytes holding the start of the match (byte offsets into `line`),
// "…" marking each cut side, followed by " [line cut, {n} bytes long]".
std::string shown_search_line(std::string_view line, std::size_t match_start,
                              std::size_t match_end);

}  // namespace vireton::tools
