#include "vireton/tools/vurori/diagnostics.h"

#include <iterator>
#include <utility>

#include <fmt/format.h>

#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"
#include "vireton/base/utf8.h"

namespace vireton::tools {
namespace {

using json::Field;
using json::Presence;
using json::RecordShape;

// One line of cargo's message stream; only "compiler-message" lines carry a
// diagnostic.
struct Line {
  std::string reason;
  std::optional<VerifierDiagnostic> diagnostic;
};

struct Span {
  std::string file_name;
  std::optional<std::uint64_t> line_start;
  bool is_primary = false;
};

constexpr Field kLineFields[] = {{"reason"}, {"message", Presence::optional}};
constexpr RecordShape kLineShape{
    .expectation = "struct Line", .fields = kLineFields, .array_form = false};

constexpr Field kMessageFields[] = {{"message", Presence::defaulted},
                                    {"level", Presence::defaulted},
                                    {"spans", Presence::defaulted},
                                    {"rendered", Presence::optional}};
constexpr RecordShape kMessageShape{
    .expectation = "struct Message", .fields = kMessageFields, .array_form = false};

constexpr Field kSpanFields[] = {{"file_name", Presence::defaulted},
                                 {"line_start", Presence::optional},
                                 {"is_primary", Presence::defaulted}};
constexpr RecordShape kSpanShape{
    .expectation = "struct Span", .fields = kSpanFields, .array_form = false};

Span read_span(const json::Value& v) {
  Span s;
  json::read_record(v, kSpanShape, [&](std::size_t field, const json::Value& x) {
    switch (field) {
      case 0: s.file_name = json::read_string(x); break;
      case 1: s.line_start = json::read_u64(x); break;
      default: s.is_primary = json::read_bool(x); break;
    }
  });
  return s;
}

VerifierDiagnostic read_message(const json::Value& v) {
  VerifierDiagnostic d;
  std::vector<Span> spans;
  json::read_record(v, kMessageShape, [&](std::size_t field, const json::Value& x) {
    switch (field) {
      case 0: d.message = json::read_string(x); break;
      case 1: d.level = json::read_string(x); break;
      case 2: spans = json::read_list(x, read_span); break;
      default: d.rendered = json::read_string(x); break;
    }
  });
  const Span* chosen = nullptr;
  for (const Span& s : spans) {
    if (s.is_primary) {
      chosen = &s;
      break;
    }
  }
  if (chosen == nullptr && !spans.empty()) chosen = &spans.front();
  if (chosen != nullptr) {
    d.file = chosen->file_name;
    d.line = chosen->line_start;
  }
  return d;
}

Line read_line(const json::Value& v) {
  Line line;
  json::read_record(v, kLineShape, [&](std::size_t field, const json::Value& x) {
    if (field == 0) {
      line.reason = json::read_string(x);
    } else {
      line.diagnostic = read_message(x);
    }
  });
  return line;
}

}  // namespace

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
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view raw = text.substr(0, end);
    text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
    if (raw.ends_with('\r')) raw.remove_suffix(1);
    const std::string_view trimmed = utf8::trim_white_space(raw);
    if (!trimmed.starts_with('{')) continue;
    Line line;
    try {
      line = read_line(json::parse(trimmed));
    } catch (const Error&) {
      continue;  // not a message line we can read
    }
    if (line.reason != "compiler-message" || !line.diagnostic) continue;
    if (line.diagnostic->level.empty()) continue;
    out.push_back(std::move(*line.diagnostic));
  }
  return out;
}

DiagnosticKey diagnostic_key(const VerifierDiagnostic& d) {
  return {d.file.value_or(std::string()), d.message};
}

std::vector<VerifierDiagnostic> subtract_baseline(
    const VuroriBaseline& baseline, std::uint8_t tier,
    const std::vector<VerifierDiagnostic>& diagnostics) {
  const auto recorded = baseline.tier_diagnostics.find(tier);
  if (recorded == baseline.tier_diagnostics.end()) return diagnostics;
  DiagnosticCounts remaining = recorded->second;
  std::vector<VerifierDiagnostic> kept;
  for (const VerifierDiagnostic& d : diagnostics) {
    auto slot = remaining.find(diagnostic_key(d));
    if (slot != remaining.end() && slot->second > 0) {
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
      if (text.size() + piece.size() > limit) {
        text += "\n[remaining diagnostics truncated]\n";
        break;
      }
      text += piece;
    }
  }
  if (others > 0) fmt::format_to(std::back_inserter(text), "\n{} warning(s)\n", others);
  return text;
}

std::string clip_detail(std::string_view text) {
  if (text.size() <= kDetailLimit) return std::string(text);
  return fmt::format("{}\n\n[truncated]", utf8::cut(text, kDetailLimit));
}

}  // namespace vireton::tools
