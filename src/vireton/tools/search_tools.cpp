/*
 * Offers two searches over a workspace, both answering in bounded text. One walks the files below
 * the root, runs a regex over each line and gathers matches until a count limit or the output cap
 * stops it. The other ranks the chunks of an index it holds against a query and prints them as
 * fenced excerpts while they fit. A pattern that does not compile or costs too much comes back as
 * an error output, while a bad glob throws.
 */
#include "vireton/tools/search_tools.h"

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <optional>
#include <utility>
#include <variant>

#include "vireton/base/error.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/regex.h"
#include "vireton/repo/revivozar/search.h"
#include "vireton/repo/walker.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/jailed_fs.h"

namespace vireton::tools {
namespace {

using nlohmann::json;

bool is_continuation_byte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

// Why the walk ended early.
enum class Stop { none, limit, cap };

}  // namespace

// The offsets are bytes in the untrimmed line, as the regex reports them. A line that fits in
// kSearchLineCap once trimmed comes back whole; a longer one is cut to a window placed by the
// match, with a note of its trimmed length.
std::string shown_search_line(std::string_view line, std::size_t match_start,
                              std::size_t match_end) {
  const std::string_view trimmed = utf8::trim_white_space(line);
  if (trimmed.size() <= kSearchLineCap) return std::string(trimmed);

  // The match in the trimmed line's offsets (a match may begin or end in
  // the trimmed white space).
  const auto offset = static_cast<std::size_t>(trimmed.data() - line.data());
  // Comparing before subtracting keeps the unsigned offsets from wrapping: after four leading
  // spaces, a match at byte 2 counts as 0 and one at byte 10 as 6.
  const std::size_t start =
      std::min(match_start > offset ? match_start - offset : 0, trimmed.size());
  const std::size_t end = std::min(match_end > offset ? match_end - offset : 0, trimmed.size());
  std::size_t from = 0;
  // A match that ends within the first kSearchLineCap bytes needs no shift, so the line is shown
  // from its start.
  if (end > kSearchLineCap) {
    // Some context before the match, and a full window when the match lies
    // near the end of the line.
    from = start - std::min(start, kSearchLineCap / 4);
    // With a cap of 400, a match at byte 900 of a 1000-byte line gives 800 above, pulled back to
    // 600 here so that the window is full. The line is longer than the cap, so this cannot wrap.
    from = std::min(from, trimmed.size() - kSearchLineCap);
    while (from < start && is_continuation_byte(trimmed[from])) ++from;
  }
  const std::string_view window = utf8::cut(trimmed.substr(from), kSearchLineCap);
  // Judged by the window's real size, since cutting at a character boundary may leave it a little
  // shorter than the cap.
  const bool cut_after = from + window.size() < trimmed.size();
  return fmt::format("{}{}{} [line cut, {} bytes long]", from > 0 ? "…" : "", window,
                     cut_after ? "…" : "", trimmed.size());
}

std::string SearchTool::description() const {
  return "Regex search over workspace file contents. Respects .gitignore. Returns path:line: "
         "matched text.";
}

json SearchTool::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"pattern",
         {{"type", "string"},
          {"description", "PCRE2 (Perl-compatible) regular expression; inline flags like (?i)"}}},
        {"glob", {{"type", "string"}, {"description", "Restrict to matching files, e.g. *.rs"}}},
        {"max_results", {{"type", "integer"}}}}},
      {"required", json::array({"pattern"})}};
}

ToolOutput SearchTool::call(const json& arguments, const ToolContext& context) const {
  const std::string& pattern = required_string(arguments, "pattern");
  // A limit of 0 would stop after the first match and report 0 of them;
  // it is taken as the smallest useful limit instead.
  const std::uint64_t limit = std::max<std::uint64_t>(
      non_negative_integer(arguments, "max_results").value_or(kDefaultSearchResults), 1);

  std::optional<repo::Regex> regex;
  try {
    regex.emplace(pattern, repo::RegexOptions{false, kSearchMatchLimit});
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("invalid regex: {}", e.message()));
  }

  repo::WalkOptions options;
  options.include_hidden = true;
  if (const std::string* glob = string_argument(arguments, "glob")) options.override_glob = *glob;
  // Compares only the last part of the path, so an entry of this name is left out at any depth,
  // not just directly below the root.
  options.filter = [](const repo::WalkEntry& entry) {
    return entry.path.filename() != kStateFolderName;
  };
  options.env = context.host.env;
  // Throws the glob parser's message when the glob does not parse.
  repo::WorkspaceWalk walk(context.root, std::move(options));

  std::string results;
  std::uint64_t count = 0;
  Stop stop = Stop::none;
  while (stop == Stop::none) {
    std::optional<repo::WalkItem> item = repo::next_workspace_entry(walk);
    if (!item) break;
    const auto* entry = std::get_if<repo::WalkEntry>(&*item);
    // Folders and walk items that are not entries are passed over, so one of them does not end the
    // search.
    if (entry == nullptr || !entry->is_file()) continue;
    // Read beneath the root, so a folder swapped for a link since the walk
    // listed it cannot lead the read outside.
    std::string text;
    try {
      text = read_beneath(context.root, entry->path);
    } catch (const Error&) {
      // A file that cannot be read, for example because it was deleted after the walk listed it,
      // is skipped without a word and the search goes on.
      continue;
    }
    // Files that are not valid UTF-8, as most binaries are, are skipped whole; the line cutting
    // below relies on whole characters.
    if (!utf8::is_valid(text)) continue;

    // Made at the file's first match and reused for its later ones, so files without a match cost
    // no path formatting.
    std::optional<std::string> shown_path;
    std::uint64_t number = 0;
    LineCursor lines(text);
    while (const std::optional<std::string_view> next = lines.next()) {
      const std::string_view line = *next;
      ++number;

      std::optional<repo::RegexMatch> match;
      try {
        // Each line is searched once and on its own: three matches in a line give one result and
        // count once, and a pattern cannot match across a newline.
        match = regex->search(line);
      } catch (const Error& e) {
        // The backtracking budget ran out: report it rather than hang or
        // pretend the line did not match.
        return ToolOutput::error(fmt::format(
            "regex too costly: {} at {}:{}; simplify the pattern (nested repetition such as "
            "(a+)+ backtracks without end)",
            e.message(), display_workspace_path(context, entry->path), number));
      }
      if (!match) continue;
      if (!shown_path) shown_path = display_workspace_path(context, entry->path);
      if (!results.empty()) results += '\n';
      fmt::format_to(std::back_inserter(results), "{}:{}: {}", *shown_path, number,
                     shown_search_line(line, match->start, match->end));
      ++count;
      if (count >= limit) {
        stop = Stop::limit;
        break;
      }
      // Past the cap, further results would be cut off anyway.
      if (results.size() > kOutputCap) {
        stop = Stop::cap;
        break;
      }
    }
  }

  if (count == 0) return ToolOutput::ok("no matches");
  // Tested by size rather than by the stop reason, because the match that reaches the limit may
  // also take the text past the cap; the capped output then replaces the note about the limit.
  if (results.size() > kOutputCap)
    return ToolOutput::ok(cap_output(std::move(results), "narrow the pattern"));
  if (stop == Stop::limit) {
    results += fmt::format("\n\n[stopped at {} matches — narrow the pattern]", limit);
  }
  return ToolOutput::ok(std::move(results));
}

std::string SearchCodeTool::description() const {
  return "Find the parts of the codebase relevant to a description, ranked. Use this when you do "
         "not know which file to look in — it matches meaning-by-wording rather than an exact "
         "pattern. Use `search` instead when you know the exact string or regex.";
}

json SearchCodeTool::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"query",
         {{"type", "string"},
          {"description", "What you are looking for, e.g. 'where tokens are verified'"}}},
        {"limit", {{"type", "integer"}, {"description", "Maximum chunks to return (default 5)"}}}}},
      {"required", json::array({"query"})}};
}

ToolOutput SearchCodeTool::call(const json& arguments, const ToolContext&) const {
  const std::string& query = required_string(arguments, "query");
  // A limit out of range is adjusted, not refused: 0 becomes 1, and anything above kMaxCodeHits
  // becomes kMaxCodeHits.
  const std::uint64_t limit = std::clamp<std::uint64_t>(
      non_negative_integer(arguments, "limit").value_or(kDefaultCodeHits), 1, kMaxCodeHits);
  // An index that was not set is answered like one without chunks, as a normal result and not an
  // error.
  if (!index_ || index_->chunks().empty()) return ToolOutput::ok("the code index is empty");

  const std::vector<repo::ChunkHit> hits =
      repo::search_chunks(*index_, query, static_cast<std::size_t>(limit));
  if (hits.empty()) {
    return ToolOutput::ok(fmt::format("nothing relevant to `{}` ({} chunks indexed)", query,
                                      index_->chunks().size()));
  }
  std::string output;
  for (const repo::ChunkHit& hit : hits) {
    const repo::Chunk& chunk = *hit.chunk;
    // Control characters in a file name, such as a newline, would otherwise break the heading
    // line.
    const std::string shown_path = utf8::escape_controls(chunk.path());
    const std::string location =
        chunk.symbol() ? fmt::format("{}:{}-{} ({})", shown_path, chunk.start_line,
                                     chunk.end_line(), *chunk.symbol())
                       : fmt::format("{}:{}-{}", shown_path, chunk.start_line, chunk.end_line());
    std::string block =
        fmt::format("\n## {}\n```\n{}\n```\n", location, index_->text(chunk));
    // Checked before appending, so a block is shown whole or not at all and no code fence is left
    // open. The hits are ranked, so the ones dropped are the lower ones; if even the first is too
    // large, only the note remains.
    if (output.size() + block.size() > kCodeExcerptCap) {
      output += "\n[further results omitted for length]\n";
      break;
    }
    output += block;
  }
  return ToolOutput::ok(std::move(output));
}

}  // namespace vireton::tools
