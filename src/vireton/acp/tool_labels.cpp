/*
 * Derives what the editor is shown about a tool call from the tool's name and its JSON input. The
 * functions keep no state, so the same arguments give the same text each time, which lets a
 * permission request and a later report of the call agree on its id. The id rests on the digest of
 * the serialized input; titles and locations look at the input's path first.
 */
#include "vireton/acp/tool_labels.h"

#include <algorithm>
#include <cstdint>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/utf8.h"
#include "vireton/tools/tool.h"

namespace vireton::acp {

namespace {

constexpr std::size_t kTaskTitleChars = 60;

// The first `limit` scalar values of `text`, and whether more followed.
std::pair<std::string, bool> first_chars(std::string_view text, std::size_t limit) {
  // Bytes are copied unchanged. One that does not decode counts as a character and moves the
  // position by one, so the loop still advances on invalid text.
  std::string out;
  std::size_t pos = 0;
  for (std::size_t n = 0; n < limit && pos < text.size(); ++n) {
    const std::size_t before = pos;
    if (!utf8::decode_char(text, pos)) pos = before + 1;
    out.append(text.substr(before, pos - before));
  }
  return {out, pos < text.size()};
}

bool same_components(const std::filesystem::path& a, const std::filesystem::path& b) {
  // Lexical normal forms drop doubled separators and a trailing one.
  auto strip = [](std::filesystem::path p) {
    p = p.lexically_normal();
    // "src/" normalizes with an empty last component, so its parent "src" is taken; a bare root
    // has no relative part and stays as it is.
    if (!p.has_filename() && p.has_relative_path()) p = p.parent_path();
    return p;
  };
  return strip(a) == strip(b);
}

}  // namespace

std::string tool_call_title(std::string_view tool, const nlohmann::json& input) {
  if (input.is_object()) {
    if (const std::string* path = tools::string_argument(input, "path")) {
      return fmt::format("{} {}", tool, *path);
    }
    if (const std::string* task = tools::string_argument(input, "task")) {
      // Exactly 60 characters pass without an ellipsis; with 61, the first 60 are followed by one.
      auto [head, more] = first_chars(*task, kTaskTitleChars);
      return fmt::format("{}: {}{}", tool, head, more ? "\u2026" : "");
    }
  }
  return std::string(tool);
}

// Invalid UTF-8 in the input is replaced during the dump instead of throwing, so inputs that
// differ only in such bytes can share a digest.
std::string tool_input_digest(const nlohmann::json& input) {
  // nlohmann keeps object members in byte order of their names.
  const std::string text = input.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  std::uint64_t hash = 0x14650fb0739d0383ULL;
  for (const char c : text) {
    // The cast keeps bytes above 0x7f from being sign-extended over the upper bits where char is
    // signed; the multiplication wraps modulo 2^64.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3ULL;
  }
  return fmt::format("{:x}", hash);
}

std::string tool_call_id(std::string_view tool, const nlohmann::json& input) {
  return fmt::format("{}-{}", tool, tool_input_digest(input));
}

std::string tool_call_id(std::string_view tool, const nlohmann::json& input, std::uint64_t call) {
  return fmt::format("{}-{}-{}", tool, tool_input_digest(input), call);
}

// Names are matched exactly, so an alias has to be mapped by the caller beforehand.
std::string_view tool_kind(std::string_view tool) {
  if (tool == "run" || tool == "verify") return "execute";
  if (tool == "search" || tool == "search_code") return "search";
  if (tool == "read_file" || tool == "list_dir") return "read";
  if (tool == "edit_file" || tool == "write_file") return "edit";
  if (tool == "ask_user" || tool == "delegate") return "think";
  return "other";
}

std::string strip_verbatim_prefix(const std::filesystem::path& path) {
  std::string text = utf8::decode_lossy(path.native());
  constexpr std::string_view kVerbatimUnc = "\\\\?\\UNC\\";
  constexpr std::string_view kVerbatim = "\\\\?\\";
  // The longer prefix is tested first because it also starts with the shorter one:
  // "\\?\UNC\srv\share" becomes "\\srv\share", where the other test would leave "UNC\srv\share".
  if (text.starts_with(kVerbatimUnc)) return "\\\\" + text.substr(kVerbatimUnc.size());
  if (text.starts_with(kVerbatim)) return text.substr(kVerbatim.size());
  return text;
}

nlohmann::json tool_call_locations(const std::filesystem::path& workspace,
                                   const std::vector<std::filesystem::path>& changed,
                                   const nlohmann::json& input) {
  std::vector<std::filesystem::path> paths = changed;
  if (input.is_object()) {
    if (const std::string* given = tools::string_argument(input, "path")) {
      std::filesystem::path path(*given);
      if (!path.is_absolute()) path = workspace / path;
      // The comparison is purely lexical: "src/./a.cpp" matches "src/a.cpp" under the same
      // workspace, while a symbolic link to it counts as another path. On a match the changed
      // entry's spelling is kept; duplicates within the changed list itself remain.
      const bool known = std::any_of(paths.begin(), paths.end(), [&](const auto& other) {
        return same_components(path, other);
      });
      if (!known) paths.push_back(std::move(path));
    }
  }
  nlohmann::json locations = nlohmann::json::array();
  for (const std::filesystem::path& path : paths) {
    locations.push_back({{"path", strip_verbatim_prefix(path)}});
  }
  return locations;
}

}  // namespace vireton::acp
