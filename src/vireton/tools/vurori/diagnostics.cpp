/*
 * Turns a tool's output into VerifierDiagnostic records and weighs them against a recorded
 * baseline. Two readers build the records: one takes cargo's JSON lines, the other plain lines
 * that open with a file and a line number, plus the go command's package errors. judge_diagnostics
 * passes such a list to subtract_baseline, which matches by a key of file and message in which the
 * run's own folders and free-standing numbers are neutral. The last functions turn records into
 * bounded text. Nothing is kept between calls, so the result depends on the arguments alone.
 */
#include "vireton/tools/vurori/diagnostics.h"

#include <algorithm>
#include <charconv>
#include <iterator>
#include <utility>

#include <fmt/core.h>

#include "vireton/base/ascii.h"
#include "vireton/base/json/bind.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/lines.h"
#include "vireton/base/utf8.h"

namespace vireton::tools {
namespace {

using vireton::json::Presence;

// cargo's message stream, as far as it is read; only "compiler-message"
// lines carry a diagnostic. None of these has an array form.
struct Span {
  std::string file_name;
  std::optional<std::uint64_t> line_start;
  bool is_primary = false;
};
const auto& json_binding(std::type_identity<Span>) {
  // The binding is static because the function returns a reference to it, which has to outlive the
  // call. The type_identity argument carries no data and serves to pick the overload for the type.
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct Span", .array_form = false},
      vireton::json::member("file_name", &Span::file_name, Presence::defaulted),
      vireton::json::member("line_start", &Span::line_start),
      vireton::json::member("is_primary", &Span::is_primary, Presence::defaulted));
  return kBinding;
}

struct Message {
  std::string message;
  std::string level;
  std::vector<Span> spans;
  std::optional<std::string> rendered;
};
const auto& json_binding(std::type_identity<Message>) {
  static constexpr auto kBinding = vireton::json::record(
      vireton::json::RecordForm{.expectation = "struct Message", .array_form = false},
      vireton::json::member("message", &Message::message, Presence::defaulted),
      vireton::json::member("level", &Message::level, Presence::defaulted),
      vireton::json::member("spans", &Message::spans, Presence::defaulted),
      vireton::json::member("rendered", &Message::rendered));
  return kBinding;
}

struct Line {
  std::string reason;
  // Unset on a line that carries no message; parse_cargo_diagnostics passes over such a line even
  // when its reason matches.
  std::optional<Message> message;
};
const auto& json_binding(std::type_identity<Line>) {
  static constexpr auto kBinding =
      vireton::json::record(vireton::json::RecordForm{.expectation = "struct Line", .array_form = false},
                   vireton::json::member("reason", &Line::reason), vireton::json::member("message", &Line::message));
  return kBinding;
}

// The diagnostic at the primary span, or else at the first one.
VerifierDiagnostic diagnostic_of(Message m) {
  VerifierDiagnostic d;
  d.message = std::move(m.message);
  d.level = std::move(m.level);
  d.rendered = std::move(m.rendered);
  // Points into m.spans, which is left in place while the other fields are moved out. With no
  // spans it stays null, so file and line stay unset and diagnostic_location gives "<no
  // location>".
  const Span* chosen = nullptr;
  for (const Span& s : m.spans) {
    if (s.is_primary) {
      chosen = &s;
      // The first primary span wins when a message has several.
      break;
    }
  }
  if (chosen == nullptr && !m.spans.empty()) chosen = &m.spans.front();
  if (chosen != nullptr) {
    d.file = chosen->file_name;
    d.line = chosen->line_start;
  }
  return d;
}

}  // namespace

// A prefix test, so a level with more text after "error" counts too, while "warning", "note" and
// an empty level do not.
bool VerifierDiagnostic::is_error() const { return level.starts_with("error"); }

std::ostream& operator<<(std::ostream& os, const VerifierDiagnostic& d) {
  os << "VerifierDiagnostic{" << d.level << ", \"" << d.message << "\"";
  if (d.file) os << ", " << *d.file;
  if (d.line) os << ":" << *d.line;
  if (d.rendered) os << ", rendered \"" << *d.rendered << "\"";
  return os << "}";
}

std::vector<VerifierDiagnostic> parse_cargo_diagnostics(std::string_view text) {
  std::vector<VerifierDiagnostic> out;
  for (const std::string_view raw : split_lines_dropping_ends(text)) {
    const std::string_view trimmed = utf8::trim_white_space(raw);
    // Skips plain text mixed into the stream without the cost of a parse that would throw.
    if (!trimmed.starts_with('{')) continue;
    // Made anew for each line, so that no field of an earlier message can carry over into this
    // one.
    Line line;
    try {
      line = vireton::json::read<Line>(vireton::json::parse(trimmed));
    } catch (const Error&) {
      continue;  // not a message line we can read
    }
    if (line.reason != "compiler-message" || !line.message) continue;
    if (line.message->level.empty()) continue;
    out.push_back(diagnostic_of(std::move(*line.message)));
  }
  return out;
}

namespace {

// "{file}:{line}[:{column}]: {message}" or "{file}({line},{column}):
// {message}"; the file holds no white space, so that a sentence with a
// colon in it is not taken for one.
std::optional<VerifierDiagnostic> diagnostic_line(std::string_view line) {
  // Indented lines are context to a finding above them. read_go_package_error therefore has to
  // strip the tab before it calls this.
  if (line.empty() || utf8::is_white_space(static_cast<unsigned char>(line.front()))) {
    return std::nullopt;
  }
  // Whichever of the two characters comes first picks the form: "a.ts(3,5): error X" is read by
  // the parenthesis branch, "a.c:12:5: warning: x" by the colon branch. An empty file part is
  // refused.
  const std::size_t file_end = line.find_first_of(":(");
  if (file_end == 0 || file_end == std::string_view::npos) return std::nullopt;
  std::string_view file = line.substr(0, file_end);
  if (std::any_of(file.begin(), file.end(), [](char c) { return c == ' ' || c == '\t'; })) {
    return std::nullopt;
  }
  std::string_view rest = line.substr(file_end);
  std::string_view line_number;
  if (rest.front() == '(') {
    const std::size_t close = rest.find("): ");
    if (close == std::string_view::npos) return std::nullopt;
    const std::string_view inside = rest.substr(1, close - 1);
    const std::size_t comma = inside.find(',');
    if (comma == std::string_view::npos || !ascii::all_digits(inside.substr(0, comma)) ||
        !ascii::all_digits(inside.substr(comma + 1))) {
      return std::nullopt;
    }
    line_number = inside.substr(0, comma);
    // Steps over the three bytes of "): ", which leaves the message alone.
    rest = rest.substr(close + 3);
  } else {
    // For "a.c:12:5: warning: x" this leaves "12:5: warning: x". The line number becomes "12", the
    // column "5" is dropped, and " warning: x" remains. Without a column, as in "a.py:3: error:
    // y", the text before the next colon is " error", which is no number, so nothing more is
    // dropped.
    rest.remove_prefix(1);
    const std::size_t colon = rest.find(':');
    if (colon == std::string_view::npos || !ascii::all_digits(rest.substr(0, colon))) return std::nullopt;
    line_number = rest.substr(0, colon);
    rest = rest.substr(colon + 1);
    // An optional column.
    if (const std::size_t next = rest.find(':');
        next != std::string_view::npos && ascii::all_digits(rest.substr(0, next))) {
      rest = rest.substr(next + 1);
    }
    // The space is required after the last colon, so "host:80:abc" is not read as a finding.
    if (!rest.starts_with(' ')) return std::nullopt;
    rest.remove_prefix(1);
  }
  const std::string_view message = utf8::trim_white_space(rest);
  if (message.empty()) return std::nullopt;
  while (file.starts_with("./")) file.remove_prefix(2);
  VerifierDiagnostic d;
  // A compiler's warning or note (gcc's, mypy's) says it is one; any
  // other finding of such a tool is an error.
  d.level = message.starts_with("warning:") ? "warning"
            : message.starts_with("note:")  ? "note"
                                            : "error";
  // The message keeps its "warning:" or "note:" prefix, so the prefix is part of the key the
  // baseline is compared by.
  d.message = std::string(message);
  d.file = std::string(file);
  std::uint64_t number = 0;
  // A number past 64 bits is shown as line 0: it only places the message.
  std::from_chars(line_number.data(), line_number.data() + line_number.size(), number);
  d.line = number;
  // Holds the whole line as the tool wrote it, a leading "./" included, and ends in one newline so
  // that render_diagnostics_capped can join such pieces directly.
  d.rendered = std::string(utf8::trim_white_space_end(line)) + "\n";
  return d;
}

// "package example.com/geo": the go command's heading of the errors of a
// package that did not load, each on a line of its own indented by a tab.
bool go_package_heading(std::string_view line) {
  // The size test comes before line[8], the first byte after "package ", and keeps that read
  // within the line.
  return line.starts_with("package ") && line.size() > std::string_view("package ").size() &&
         !utf8::is_white_space(static_cast<unsigned char>(line[8]));
}

// The errors under a go package heading (lines[first], then lines[first +
// 1, end) indented by a tab).
void read_go_package_error(const std::vector<std::string_view>& lines, std::size_t first,
                           std::size_t end, std::vector<VerifierDiagnostic>& out) {
  const std::string_view heading = utf8::trim_white_space_end(lines[first]);
  bool placed = false;
  for (std::size_t i = first + 1; i < end; ++i) {
    std::optional<VerifierDiagnostic> d = diagnostic_line(lines[i].substr(1));
    if (!d) continue;
    // Each finding repeats the heading in its rendered text, since it may be shown apart from the
    // others of its package.
    d->rendered = fmt::format("{}\n{}\n", heading, utf8::trim_white_space_end(lines[i]));
    out.push_back(std::move(*d));
    placed = true;
  }
  // The joined form below is for an error in which no indented line named a place; otherwise the
  // same error would be reported twice.
  if (placed) return;
  // "package a\n\timports b\n\timports a: import cycle not allowed"
  VerifierDiagnostic d;
  d.level = "error";
  d.message = std::string(heading);
  std::string rendered = std::string(heading) + "\n";
  for (std::size_t i = first + 1; i < end; ++i) {
    const std::string_view part = utf8::trim_white_space(lines[i]);
    if (part.empty()) continue;
    // The parts are joined by single spaces into one message, while the rendered text keeps the
    // lines and their tabs.
    d.message += " ";
    d.message += part;
    rendered += lines[i];
    rendered += "\n";
  }
  d.rendered = std::move(rendered);
  out.push_back(std::move(d));
}

// Bytes from 0x80 up count as part of a name, so a letter outside ASCII, which is several such
// bytes in UTF-8, does not end one.
bool name_byte(char c) {
  const auto b = static_cast<unsigned char>(c);
  return b >= 0x80 || c == '_' || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') ||
         (c >= 'A' && c <= 'Z');
}

// `text` with each whole occurrence of `path` (one not followed by more
// of a name) written as `as`.
std::string with_path_as(std::string text, std::string_view path, std::string_view as) {
  // An empty path means the run has no such folder. It would also match at every position of the
  // text.
  if (path.empty()) return text;
  std::size_t from = 0;
  while ((from = text.find(path, from)) != std::string::npos) {
    const std::size_t after = from + path.size();
    // With path "/tmp/run", "/tmp/run/a" is rewritten, but "/tmp/run2" and "/tmp/run-old" name
    // other folders and are left as they are.
    if (after < text.size() && (name_byte(text[after]) || text[after] == '-' ||
                                text[after] == '.')) {
      from = after;
      continue;
    }
    text.replace(from, path.size(), as);
    // The search goes on after the inserted name, so replaced text is never searched again for the
    // same path.
    from += as.size();
  }
  return text;
}

// The run's folders named as such; the longer first, in case one holds
// the other.
std::string with_folders_named(std::string text, const RunFolders& folders) {
  std::pair<std::string_view, std::string_view> named[] = {
      {folders.root, "<workspace>"}, {folders.scratch, "<run folder>"}};
  // With root "/tmp/r/ws" and scratch "/tmp/r", replacing the shorter first would turn the root
  // into "<run folder>/ws", and the root would no longer be found.
  if (named[1].first.size() > named[0].first.size()) std::swap(named[0], named[1]);
  for (const auto& [path, as] : named) text = with_path_as(std::move(text), path, as);
  return text;
}

}  // namespace

std::string with_run_folders_named(std::string text, const RunFolders& folders) {
  return with_folders_named(std::move(text), folders);
}

namespace {

// Folders are named before compared_key masks numbers: a folder "/tmp/7" would otherwise become
// "/tmp/#" in the message and no longer match. subtract_baseline keeps the same order for the
// current diagnostics.
DiagnosticKey key_read_with(const DiagnosticKey& key, const RunFolders& folders) {
  return compared_key(
      {with_folders_named(key.first, folders), with_folders_named(key.second, folders)});
}

}  // namespace

std::size_t go_package_error_end(const std::vector<std::string_view>& lines, std::size_t first) {
  if (first >= lines.size() || !go_package_heading(lines[first])) return first;
  std::size_t end = first + 1;
  while (end < lines.size() && lines[end].starts_with('\t')) ++end;
  return end > first + 1 ? end : first;
}

std::vector<VerifierDiagnostic> parse_diagnostic_lines(std::string_view text) {
  std::vector<VerifierDiagnostic> out;
  const std::vector<std::string_view> lines = split_lines_dropping_ends(text);
  for (std::size_t i = 0; i < lines.size(); ++i) {
    if (const std::size_t end = go_package_error_end(lines, i); end > i) {
      read_go_package_error(lines, i, end, out);
      // The loop's own increment then lands on `end`, the first line after the package error.
      i = end - 1;
      continue;
    }
    if (std::optional<VerifierDiagnostic> d = diagnostic_line(lines[i])) {
      out.push_back(std::move(*d));
    }
  }
  return out;
}

DiagnosticFindings judge_diagnostics(const VuroriBaseline* baseline, std::uint8_t tier,
                                     const std::vector<VerifierDiagnostic>& now,
                                     const RunFolders& folders) {
  DiagnosticFindings found;
  // Without a baseline every diagnostic is fresh. Otherwise fresh is a subset of `now`, so
  // fresh_errors never exceeds all_errors.
  found.fresh = baseline != nullptr ? subtract_baseline(*baseline, tier, now, folders) : now;
  auto errors = [](const std::vector<VerifierDiagnostic>& ds) {
    return static_cast<std::size_t>(
        std::count_if(ds.begin(), ds.end(), [](const auto& d) { return d.is_error(); }));
  };
  found.fresh_errors = errors(found.fresh);
  found.all_errors = errors(now);
  return found;
}

// Level and line number stay out of the key, so a diagnostic that moved within its file keeps it.
// Numbers inside the message are still as written here; compared_key masks them. A missing file
// counts as an empty one.
DiagnosticKey diagnostic_key(const VerifierDiagnostic& d, const RunFolders& folders) {
  return {with_folders_named(d.file.value_or(std::string()), folders),
          with_folders_named(d.message, folders)};
}

DiagnosticKey compared_key(const DiagnosticKey& key) {
  const std::string& message = key.second;
  std::string masked;
  masked.reserve(message.size());
  for (std::size_t i = 0; i < message.size();) {
    // A digit right after a name byte is copied. In "F811" the 8 follows F and each 1 follows a
    // digit, so the whole code survives.
    if (!ascii::is_digit(message[i]) || (i > 0 && name_byte(message[i - 1]))) {
      masked += message[i++];
      continue;
    }
    std::size_t end = i;
    while (end < message.size() && ascii::is_digit(message[end])) ++end;
    // Digits that run into a name are kept too, as in "2nd", while "(89 > 88)" becomes "(# > #)".
    // A run of digits gives one "#" whatever its length, so 9 and 10 compare the same.
    const bool in_name = end < message.size() && name_byte(message[end]);
    if (in_name) {
      masked.append(message, i, end - i);
    } else {
      masked += '#';
    }
    i = end;
  }
  return {key.first, std::move(masked)};
}

std::vector<VerifierDiagnostic> subtract_baseline(
    const VuroriBaseline& baseline, std::uint8_t tier,
    const std::vector<VerifierDiagnostic>& diagnostics, const RunFolders& folders) {
  const auto recorded = baseline.tier_diagnostics.find(tier);
  if (recorded == baseline.tier_diagnostics.end()) return diagnostics;
  DiagnosticCounts remaining;
  for (const auto& [key, count] : recorded->second) {
    remaining[key_read_with(key, folders)] += count;
  }
  std::vector<VerifierDiagnostic> kept;
  for (const VerifierDiagnostic& d : diagnostics) {
    auto slot = remaining.find(compared_key(diagnostic_key(d, folders)));
    if (slot != remaining.end() && slot->second > 0) {
      // Each match uses up one recorded occurrence. With two recorded and three now, the first two
      // are absorbed and the third is kept as new.
      --slot->second;
      continue;
    }
    kept.push_back(d);
  }
  return kept;
}

std::string diagnostic_location(const VerifierDiagnostic& d) {
  if (!d.file) return "<no location>";
  if (d.line) return fmt::format("{}:{}", *d.file, *d.line);
  return *d.file;
}

std::string render_diagnostics_capped(const std::vector<VerifierDiagnostic>& diagnostics,
                                      std::size_t limit) {
  if (diagnostics.empty()) return "no diagnostics";
  std::size_t errors = 0;
  for (const VerifierDiagnostic& d : diagnostics) errors += d.is_error() ? 1 : 0;
  const std::size_t others = diagnostics.size() - errors;

  std::string text;
  if (errors > 0) {
    fmt::format_to(std::back_inserter(text), "{} error(s):\n", errors);
    for (const VerifierDiagnostic& d : diagnostics) {
      if (!d.is_error()) continue;
      const std::string piece =
          d.rendered ? *d.rendered
                     : fmt::format("{}: {}\n", diagnostic_location(d), d.message);
      // The limit covers the heading and the errors' texts; the truncation note and the count of
      // the others are added on top. A piece is added whole or not at all, and the first that does
      // not fit ends the list even if a later one would.
      if (text.size() + piece.size() > limit) {
        text += "\n[remaining diagnostics truncated]\n";
        break;
      }
      text += piece;
    }
  }
  // Every diagnostic that is not an error is counted here, notes included, and none of their text
  // is shown.
  if (others > 0) fmt::format_to(std::back_inserter(text), "\n{} warning(s)\n", others);
  return text;
}

std::string clip_detail(std::string_view text) {
  // Text of exactly kDetailLimit bytes passes unchanged. The marker is added after the cut, so a
  // clipped result can be longer than the limit.
  if (text.size() <= kDetailLimit) return std::string(text);
  return fmt::format("{}\n\n[truncated]", utf8::cut(text, kDetailLimit));
}

}  // namespace vireton::tools
