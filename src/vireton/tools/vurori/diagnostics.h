#pragma once
// Compiler diagnostics as cargo prints them with --message-format=json, or
// as the lines of a tool that name a file, the one judgement of a diagnostic
// tier against the baseline, and the bounded texts a tier's detail is made
// of.

#include <cstddef>
#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

struct VerifierDiagnostic {
  std::string level;  // as the compiler wrote it: "error", "warning", ...
  std::string message;
  std::optional<std::string> rendered;  // the compiler's full text
  std::optional<std::string> file;      // of the chosen span
  std::optional<std::uint64_t> line;    // first line of the chosen span

  // Levels starting with "error" (also "error: internal compiler error").
  bool is_error() const;

  bool operator==(const VerifierDiagnostic&) const = default;
};

std::ostream& operator<<(std::ostream& os, const VerifierDiagnostic& d);

// Every "compiler-message" line of the text, in order. Lines that are not
// JSON objects of that shape are passed over.
std::vector<VerifierDiagnostic> parse_cargo_diagnostics(std::string_view text);

// Every line of the text that reads as a diagnostic of a file, in order:
// "{file}:{line}[:{column}]: {message}" (ruff, mypy, go, gcc) or
// "{file}({line},{column}): {message}" (tsc), starting at the line's first
// character, the file without a leading "./". Each is an error (such a
// tool failing says that its findings failed it) but one whose message
// starts "warning:" or "note:" (gcc's, mypy's), which is of that level. Other lines (summaries,
// headings, indented context) are passed over, but for the go command's
// errors of a package that did not load ("package {path}" and lines
// indented by a tab under it): each indented "\t{file}:{line}:{column}:
// {message}" is a diagnostic, and where none is (an import cycle) the
// whole error is one without a file ("package a imports b imports a:
// import cycle not allowed").
std::vector<VerifierDiagnostic> parse_diagnostic_lines(std::string_view text);

// Where the go command's error of a package that did not load ends when
// one starts at lines[first] (past its last indented line); otherwise
// `first`.
std::size_t go_package_error_end(const std::vector<std::string_view>& lines, std::size_t first);

// The folders of a run's own that its output may name, as paths: the root
// it ran in and its temporary folder; empty for none.
struct RunFolders {
  std::string root;
  std::string scratch;
};

// The text with each whole occurrence of the run's folders written
// "<workspace>" and "<run folder>".
std::string with_run_folders_named(std::string text, const RunFolders& folders);

// The (file, message) key the baseline counts a diagnostic under: as the
// tool wrote them, but for the run's own folders, written "<workspace>"
// and "<run folder>", so that a run elsewhere (another temporary folder, a
// copy of the workspace) gives the same key.
DiagnosticKey diagnostic_key(const VerifierDiagnostic& d, const RunFolders& folders = {});

// What keys are compared by: the message with every number that stands on
// its own ("from line 2", "(89 > 88)", not the 1 of "x1" or "F811")
// written "#", since it moves with edits that change nothing the
// diagnostic is about.
DiagnosticKey compared_key(const DiagnosticKey& key);

// The diagnostics not absorbed by the baseline's record of this tier: each
// recorded occurrence absorbs one diagnostic whose key compares the same
// (compared_key; the recorded key read with `folders` too, for a record
// that names them as they were). Without a record for the tier every
// diagnostic is kept.
std::vector<VerifierDiagnostic> subtract_baseline(const VuroriBaseline& baseline,
                                                  std::uint8_t tier,
                                                  const std::vector<VerifierDiagnostic>& diagnostics,
                                                  const RunFolders& folders = {});

// What a diagnostic tier's run shows against the baseline.
struct DiagnosticFindings {
  // The diagnostics the baseline does not account for, in order.
  std::vector<VerifierDiagnostic> fresh;
  std::size_t fresh_errors = 0;
  std::size_t all_errors = 0;
};

// The one judgement of every diagnostic tier: each diagnostic the baseline
// (when there is one) recorded for the tier absorbs one now with the same
// key, wherever it moved; what is left is new. `folders` are the run's.
DiagnosticFindings judge_diagnostics(const VuroriBaseline* baseline, std::uint8_t tier,
                                     const std::vector<VerifierDiagnostic>& now,
                                     const RunFolders& folders = {});

// "no diagnostics", or the errors (rendered text, else "{location}: {message}")
// under "{} error(s):", cut before `limit` bytes with a truncation note,
// followed by a count of the other diagnostics.
std::string render_diagnostics_capped(const std::vector<VerifierDiagnostic>& diagnostics,
                                      std::size_t limit);

// "<no location>", "{file}:{line}" or the file alone.
std::string diagnostic_location(const VerifierDiagnostic& d);

// The text when it fits kDetailLimit bytes, else its longest prefix that
// ends on a character boundary followed by "\n\n[truncated]".
std::string clip_detail(std::string_view text);

}  // namespace vireton::tools
