/*
 * Carries out reading, listing, writing and editing of workspace files for a caller that passes
 * JSON arguments. Each call resolves its path in the workspace before touching a file and uses the
 * display form of that path in its messages. Errors from reading a file or opening a directory
 * become error outputs, while those from resolving a path or writing leave the call as exceptions.
 * Writing asks the edit history whether the file changed since it was read; editing instead
 * requires its old text to occur once in the current contents.
 */
#include "vireton/tools/fs_tools.h"

#include <algorithm>
#include <optional>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/edit_history.h"
#include "vireton/tools/jail.h"
#include "vireton/tools/jailed_fs.h"
#include "vireton/tools/workspace_files.h"

namespace vireton::tools {
namespace {

using nlohmann::json;

// Pieces split at "\n"; a last piece counts only when it is not empty.
size_t count_lines(std::string_view text) {
  // "a\nb" has one line feed and an open last piece, which makes 2; "a\n" makes 1 and the empty
  // text 0.
  size_t count = static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
  if (!text.empty() && text.back() != '\n') ++count;
  return count;
}

// Counts decoded characters rather than bytes. The loop ends only because decode_char moves `pos`
// forward.
size_t count_chars(std::string_view text) {
  size_t count = 0;
  for (size_t pos = 0; pos < text.size();) {
    utf8::decode_char(text, pos);
    ++count;
  }
  return count;
}

// Non-overlapping occurrences, each search resuming after the previous
// match. The empty text occurs before every character and at the end.
size_t count_occurrences(std::string_view text, std::string_view needle) {
  // The search below would never advance past an empty needle, so this case must return first.
  // "ab" gives 3, and an empty text gives 1.
  if (needle.empty()) return count_chars(text) + 1;
  size_t count = 0;
  // Resuming behind the whole match makes "aa" count twice in "aaaa", not three times.
  for (size_t pos = text.find(needle); pos != std::string_view::npos;
       pos = text.find(needle, pos + needle.size())) {
    ++count;
  }
  return count;
}

}  // namespace

std::string ReadFileTool::description() const {
  return "Read a file from the workspace. Returns 1-indexed numbered lines. Use offset/limit for "
         "large files.";
}

// Only the path is required; call() supplies 1 for a missing offset and kDefaultReadLines for a
// missing limit. The defaults live there, so the schema does not state them.
json ReadFileTool::input_schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Path relative to the workspace root"}}},
                {"offset", {{"type", "integer"}, {"description", "1-indexed first line to read"}}},
                {"limit", {{"type", "integer"}, {"description", "Maximum number of lines"}}}}},
              {"required", json::array({"path"})}};
}

ToolOutput ReadFileTool::call(const json& arguments, const ToolContext& context) const {
  const std::string& given = required_string(arguments, "path");
  const std::filesystem::path path = resolve_in_workspace(context, given);
  const std::string shown = display_workspace_path(context, path);
  std::string text;
  try {
    text = read_workspace_file(context, path);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("cannot read {}: {}", shown, io_message(e)));
  }

  // An absent offset and an offset of 0 both mean the first line.
  const std::uint64_t first =
      std::max<std::uint64_t>(non_negative_integer(arguments, "offset").value_or(1), 1);
  const std::uint64_t limit = non_negative_integer(arguments, "limit").value_or(kDefaultReadLines);
  // Only the window is rendered; the lines before it are merely counted.
  LineCursor lines(text);
  std::string rendered;
  std::uint64_t number = 0;
  std::uint64_t taken = 0;
  while (taken < limit) {
    std::optional<std::string_view> line = lines.next();
    if (!line) break;
    if (++number < first) continue;
    // The number is padded to six columns; a larger one widens the column and is not cut.
    fmt::format_to(std::back_inserter(rendered), "{:>6}\t{}\n", number, *line);
    ++taken;
    // Past the cap, further lines would be cut off anyway.
    if (rendered.size() > kOutputCap) break;
  }
  if (rendered.empty()) return ToolOutput::ok(fmt::format("{} is empty", shown));
  // When the loop stopped because of size, the text is already longer than the cap, not merely
  // equal to it, and is shortened here with a hint on how to read less.
  return ToolOutput::ok(cap_output(std::move(rendered), "use offset/limit"));
}

std::string ListDirTool::description() const {
  return "List the entries of a directory. Directories are suffixed with /.";
}

// No "required" entry, because call() falls back to the workspace root.
json ListDirTool::input_schema() const {
  return json{{"type", "object"},
              {"properties",
               {{"path", {{"type", "string"}, {"description", "Defaults to the workspace root"}}}}}};
}

ToolOutput ListDirTool::call(const json& arguments, const ToolContext& context) const {
  const std::string* path_given = string_argument(arguments, "path");
  const std::string given = path_given != nullptr ? *path_given : ".";
  const std::filesystem::path path = resolve_in_workspace(context, given);
  const std::string shown = display_workspace_path(context, path);
  // Being optional lets the listing be opened inside the try block and still be used after it.
  std::optional<DirListing> listing;
  try {
    listing.emplace(DirListing::open(context.root, path));
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("cannot list {}: {}", shown, io_message(e)));
  }
  std::vector<std::string> items;
  for (DirEntry& entry : listing->read_all()) {
    // A name containing a line feed would otherwise spread over two lines of the output and pass
    // for two entries.
    std::string item = utf8::escape_controls(entry.name);
    if (entry.kind == DirEntry::Kind::folder) item += '/';
    items.push_back(std::move(item));
  }
  if (items.empty()) return ToolOutput::ok(fmt::format("{} is empty", shown));
  // Gives a stable order whatever order the directory was read in. The comparison is bytewise and
  // includes the added slash, so "src-old/" comes before "src/" and upper case before lower case.
  std::sort(items.begin(), items.end());
  std::string joined;
  for (const std::string& item : items) {
    if (!joined.empty()) joined += '\n';
    joined += item;
  }
  // Capped after sorting, so shortening depends on the names and not on the order in which they
  // were read.
  return ToolOutput::ok(cap_output(std::move(joined), "narrow the path"));
}

std::string WriteFileTool::description() const {
  return "Write a file, creating parent directories and overwriting any existing content. For "
         "partial changes prefer edit_file.";
}

json WriteFileTool::input_schema() const {
  return json{{"type", "object"},
              {"properties", {{"path", {{"type", "string"}}}, {"content", {{"type", "string"}}}}},
              {"required", json::array({"path", "content"})}};
}

// Replaces the whole file, so nothing of the old text is compared with the new one; the stamp
// check is what keeps a change made since the last read from being overwritten unnoticed.
ToolOutput WriteFileTool::call(const json& arguments, const ToolContext& context) const {
  const std::string& given = required_string(arguments, "path");
  const std::filesystem::path path = resolve_in_workspace(context, given);
  const std::string& content = required_string(arguments, "content");
  const std::string shown = display_workspace_path(context, path);

  const char* stale = nullptr;
  // Only a stamped path can be stale, so a new file or one that was never read passes. Without a
  // client the editor pointer is null and the disk decides. `context.history` must be set, as it
  // is used unchecked.
  switch (context.history->check_read_fresh(path, context.client.get())) {
    case Freshness::fresh:
      break;
    case Freshness::changed:
      stale = "changed on disk since it was read";
      break;
    case Freshness::gone:
      stale = "was deleted after it was read";
      break;
  }
  if (stale != nullptr) {
    // Returns before the write, so a refused call leaves the file as it is.
    return ToolOutput::error(fmt::format(
        "{} {}. Read it again before writing — the version you composed this content from is no "
        "longer what is there.",
        shown, stale));
  }

  write_workspace_file(context, path, content);
  // The count describes the content handed in: "a\nb" is reported as 2 lines. In preview the
  // wording says "staged" instead of "wrote".
  return ToolOutput{fmt::format("{} {} ({} lines)", context.preview ? "staged" : "wrote", shown,
                                count_lines(content)),
                    {path},
                    false};
}

std::string EditFileTool::description() const {
  return "Replace an exact string in a file. old_string must appear exactly once — include "
         "surrounding context to make it unique.";
}

// All three strings are required, matching the required_string calls in call(). An empty
// new_string is accepted and deletes the old text.
json EditFileTool::input_schema() const {
  return json{
      {"type", "object"},
      {"properties",
       {{"path", {{"type", "string"}}},
        {"old_string",
         {{"type", "string"}, {"description", "Exact text to replace, including indentation"}}},
        {"new_string", {{"type", "string"}, {"description", "Replacement text"}}}}},
      {"required", json::array({"path", "old_string", "new_string"})}};
}

// Works on the text read in this very call, so an edit made from an older view still applies as
// long as its old_string occurs exactly once now.
ToolOutput EditFileTool::call(const json& arguments, const ToolContext& context) const {
  const std::string& given = required_string(arguments, "path");
  const std::filesystem::path path = resolve_in_workspace(context, given);
  const std::string& old_string = required_string(arguments, "old_string");
  const std::string& new_string = required_string(arguments, "new_string");
  const std::string shown = display_workspace_path(context, path);

  std::string text;
  try {
    text = read_workspace_file(context, path);
  } catch (const Error& e) {
    return ToolOutput::error(fmt::format("cannot read {}: {}", shown, io_message(e)));
  }
  const size_t count = count_occurrences(text, old_string);
  if (count == 0) return ToolOutput::error(fmt::format("old_string not found in {}", shown));
  // An empty old_string ends here for any file with text, since it counts one more than the
  // characters. In an empty file it counts once, and the edit then inserts new_string.
  if (count > 1) {
    return ToolOutput::error(fmt::format(
        "old_string appears {} times in {}; add surrounding context to make it unique", count,
        shown));
  }
  // The count was exactly 1, so find cannot fail, and the position it gives is the one counted.
  const size_t at = text.find(old_string);
  // Only the matched bytes change: replacing "1" by "20" in "a=1\n" has `at` 2 and gives "a=20\n".
  text.replace(at, old_string.size(), new_string);
  write_workspace_file(context, path, text);
  return ToolOutput{fmt::format("{} {}", context.preview ? "staged edit to" : "edited", shown),
                    {path},
                    false};
}

}  // namespace vireton::tools
