#include "vireton/tools/vurori/diagnostics.h"

#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace vireton::tools {
namespace {

VerifierDiagnostic diag(std::string level, std::string message,
                        std::optional<std::string> file = std::nullopt,
                        std::optional<std::uint64_t> line = std::nullopt,
                        std::optional<std::string> rendered = std::nullopt) {
  return {std::move(level), std::move(message), std::move(rendered), std::move(file), line};
}

TEST(VuroriDiagnostics, ParsesCompilerMessagesAndPassesOverEverythingElse) {
  const std::string text =
      // A real-looking error: the primary span is the second one.
      R"({"reason":"compiler-message","package_id":"p 0.1.0","target":{"kind":["lib"]},)"
      R"("message":{"rendered":"error[E0308]: mismatched types\n","children":[],)"
      R"("code":{"code":"E0308"},"level":"error","message":"mismatched types","spans":[)"
      R"({"file_name":"src/a.rs","line_start":1,"is_primary":false},)"
      R"({"file_name":"src/lib.rs","line_start":7,"is_primary":true}]}})"
      "\r\n"
      // Not a message line, not JSON, not an object.
      R"({"reason":"compiler-artifact","target":{}})" "\n"
      "   Compiling p v0.1.0\n"
      "[1, 2]\n"
      "\n"
      // Surrounding blanks; no primary span: the first span is taken.
      "   " R"({"reason":"compiler-message","message":{"level":"warning","message":"unused",)"
      R"("spans":[{"file_name":"src/b.rs","line_start":3},{"file_name":"src/c.rs","line_start":4}],)"
      R"("rendered":null}})" "  \n"
      // No spans, nothing but a level and a message.
      R"({"reason":"compiler-message","message":{"level":"error","message":"aborting"}})" "\n"
      // A span without a line.
      R"({"reason":"compiler-message","message":{"level":"note","spans":[{"file_name":"x.rs"}]}})"
      "\n"
      // Unreadable: a repeated member, a message of the wrong type, a missing
      // reason, an empty level, a null message, broken JSON.
      R"({"reason":"compiler-message","message":{"level":"error","level":"error"}})" "\n"
      R"({"reason":"compiler-message","message":"error"})" "\n"
      R"({"message":{"level":"error","message":"no reason"}})" "\n"
      R"({"reason":"compiler-message","message":{"level":"","message":"no level"}})" "\n"
      R"({"reason":"compiler-message","message":null})" "\n"
      R"({"reason":"compiler-message","message":{"level":"error")" "\n"
      R"({"reason":"build-finished","success":false})";

  const std::vector<VerifierDiagnostic> want = {
      diag("error", "mismatched types", "src/lib.rs", 7, "error[E0308]: mismatched types\n"),
      diag("warning", "unused", "src/b.rs", 3),
      diag("error", "aborting"),
      diag("note", "", "x.rs"),
  };
  EXPECT_EQ(parse_cargo_diagnostics(text), want);
  EXPECT_TRUE(parse_cargo_diagnostics("").empty());
}

TEST(VuroriDiagnostics, ErrorLevelsAndLocations) {
  EXPECT_TRUE(diag("error", "m").is_error());
  EXPECT_TRUE(diag("error: internal compiler error", "m").is_error());
  EXPECT_FALSE(diag("warning", "m").is_error());
  EXPECT_FALSE(diag("failure-note", "m").is_error());

  EXPECT_EQ(diagnostic_location(diag("error", "m")), "<no location>");
  EXPECT_EQ(diagnostic_location(diag("error", "m", "src/lib.rs", 4)), "src/lib.rs:4");
  EXPECT_EQ(diagnostic_location(diag("error", "m", "src/lib.rs")), "src/lib.rs");
}

TEST(VuroriDiagnostics, BaselineAbsorbsOneOccurrencePerRecordedKey) {
  VuroriBaseline baseline;
  baseline.tier_diagnostics[1] = {{{"src/lib.rs", "mismatched types"}, 1}, {{"", "aborting"}, 1}};
  const std::vector<VerifierDiagnostic> now = {
      diag("error", "mismatched types", "src/lib.rs", 9),  // moved lines: still old
      diag("error", "mismatched types", "src/lib.rs", 12),  // one more: new
      diag("warning", "aborting"),                          // level plays no part
      diag("error", "mismatched types", "src/main.rs", 9),  // another file: new
  };
  EXPECT_EQ(subtract_baseline(baseline, 1, now),
            (std::vector<VerifierDiagnostic>{now[1], now[3]}));
  // Another tier has no record: nothing is absorbed.
  EXPECT_EQ(subtract_baseline(baseline, 2, now), now);
}

// The go command's errors of a package that did not load, as go 1.19's
// `go build ./...` prints them: each position line under the heading is a
// diagnostic of its file, and an error without one is a diagnostic of its
// own.
TEST(VuroriDiagnostics, GoPackageErrorsAreReadFromTheLinesUnderThem) {
  const std::string internal =
      "package example.com/g/z\n"
      "\tz/z.go:3:8: use of internal package example.com/g/x/internal/y not allowed\n";
  const std::string cycle =
      "package example.com/g\n"
      "\timports example.com/g/a\n"
      "\timports example.com/g: import cycle not allowed\n";
  const VerifierDiagnostic internal_error =
      diag("error", "use of internal package example.com/g/x/internal/y not allowed", "z/z.go", 3,
           internal);
  const VerifierDiagnostic cycle_error = diag(
      "error",
      "package example.com/g imports example.com/g/a imports example.com/g: import cycle not "
      "allowed",
      std::nullopt, std::nullopt, cycle);
  struct Case {
    std::string what;
    std::string text;
    std::vector<VerifierDiagnostic> read;
  };
  const std::vector<Case> cases = {
      {"use of an internal package", internal, {internal_error}},
      {"an import cycle", cycle, {cycle_error}},
      {"beside a package that does not build",
       "# example.com/g/broken\nbroken/b.go:3:23: undefined: x\n" + internal + cycle,
       {diag("error", "undefined: x", "broken/b.go", 3, "broken/b.go:3:23: undefined: x\n"),
        internal_error, cycle_error}},
      {"two positions under one heading",
       "package example.com/g (test)\n\timports example.com/g/a\n"
       "\tg_test.go:3:8: import cycle not allowed in test\n\t./a.go:4:2: other\n",
       {diag("error", "import cycle not allowed in test", "g_test.go", 3,
             "package example.com/g (test)\n\tg_test.go:3:8: import cycle not allowed in test\n"),
        diag("error", "other", "a.go", 4, "package example.com/g (test)\n\t./a.go:4:2: other\n")}},
      // Indented lines elsewhere are context, as they always were.
      {"indented, under no package", "\tz/z.go:3:8: use of internal package\n", {}},
      {"a heading alone", "package example.com/g\n", {}},
      {"indented by spaces", "package example.com/g\n    z/z.go:3:8: x\n", {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(parse_diagnostic_lines(c.text), c.read) << c.what;
  }
}

// Keys are compared with the numbers that stand on their own masked, so a
// finding that names a line is the same after an edit above it; the names
// and codes that hold digits stay apart.
TEST(VuroriDiagnostics, KeysAreComparedWithTheirNumbersMasked) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"F811 Redefinition of unused `os` from line 12",
       "F811 Redefinition of unused `os` from line #"},
      {"E501 Line too long (89 > 88)", "E501 Line too long (# > #)"},
      {"undefined name `x1`", "undefined name `x1`"},
      {"expected 2 arguments, got 3.5 or -1", "expected # arguments, got #.# or -#"},
      {"error[E0308]: v2_3 and 1st", "error[E0308]: v2_3 and 1st"},
      {"caf\u00e91 1\u00e9", "caf\u00e91 1\u00e9"},
      {"", ""},
  };
  for (const auto& [message, compared] : cases) {
    EXPECT_EQ(compared_key({"a1.py", message}), (DiagnosticKey{"a1.py", compared})) << message;
  }
}

// A recorded finding absorbs one now whose key compares the same: one that
// names another line, or the run's own folders where another run had
// others. What is kept is the finding as the tool said it.
TEST(VuroriDiagnostics, ABaselineAbsorbsFindingsWhoseNumbersOrFoldersMoved) {
  const RunFolders folders{"/w/geo", "/tmp/vireton-caches-7-abc"};
  const VerifierDiagnostic moved = diag("error", "F811 Redefinition of unused `os` from line 2",
                                        "geometry.py", 3);
  const VerifierDiagnostic in_root = diag("error", "cannot read /w/geo/data.txt", "geometry.py");
  const VerifierDiagnostic in_caches =
      diag("error", "cache /tmp/vireton-caches-7-abc/mypy is locked", "geometry.py");
  const VerifierDiagnostic beside_root = diag("error", "cannot read /w/geo2/data.txt", "geometry.py");
  EXPECT_EQ(diagnostic_key(in_caches, folders),
            (DiagnosticKey{"geometry.py", "cache <run folder>/mypy is locked"}));
  EXPECT_EQ(diagnostic_key(beside_root, folders), (DiagnosticKey{"geometry.py", beside_root.message}));

  VuroriBaseline baseline;
  baseline.tier_diagnostics[1] = {
      // As this build records them: the folders named.
      {{"geometry.py", "F811 Redefinition of unused `os` from line 1"}, 1},
      {{"geometry.py", "cache <run folder>/mypy is locked"}, 1},
      // As an earlier build did: the root as it was.
      {{"geometry.py", "cannot read /w/geo/data.txt"}, 1},
      {{"geometry.py", "cannot read /w/geo1/data.txt"}, 1},
  };
  const std::vector<VerifierDiagnostic> now = {moved, moved, in_root, in_caches, beside_root};
  EXPECT_EQ(subtract_baseline(baseline, 1, now, folders),
            (std::vector<VerifierDiagnostic>{moved, beside_root}));
  const DiagnosticFindings found = judge_diagnostics(&baseline, 1, now, folders);
  EXPECT_EQ(found.fresh, (std::vector<VerifierDiagnostic>{moved, beside_root}));
  EXPECT_EQ(found.fresh_errors, 2u);
}

TEST(VuroriDiagnostics, RendersErrorsThenCountsTheRest) {
  EXPECT_EQ(render_diagnostics_capped({}, 12000), "no diagnostics");
  EXPECT_EQ(render_diagnostics_capped({diag("warning", "w1"), diag("note", "n")}, 12000),
            "\n2 warning(s)\n");
  EXPECT_EQ(render_diagnostics_capped({diag("error", "first", "a.rs", 2), diag("warning", "w"),
                                       diag("error", "second", std::nullopt, std::nullopt,
                                            "error: second\n --> b.rs\n")},
                                      12000),
            "2 error(s):\n"
            "a.rs:2: first\n"
            "error: second\n --> b.rs\n"
            "\n1 warning(s)\n");
}

TEST(VuroriDiagnostics, RenderStopsBeforeTheLimit) {
  // Each piece is "<no location>: eNN\n" = 19 bytes; the header 12.
  std::vector<VerifierDiagnostic> ds;
  for (int i = 10; i < 14; ++i) ds.push_back(diag("error", "e" + std::to_string(i)));
  ds.push_back(diag("warning", "w"));
  const std::string header = "4 error(s):\n";
  const std::string piece = "<no location>: e10\n";
  ASSERT_EQ(piece.size(), 19u);
  // Exactly two pieces fit.
  EXPECT_EQ(render_diagnostics_capped(ds, header.size() + 2 * piece.size()),
            header + "<no location>: e10\n<no location>: e11\n"
                     "\n[remaining diagnostics truncated]\n"
                     "\n1 warning(s)\n");
  EXPECT_EQ(render_diagnostics_capped(ds, header.size() + 2 * piece.size() - 1),
            header + "<no location>: e10\n\n[remaining diagnostics truncated]\n\n1 warning(s)\n");
}

TEST(VuroriDiagnostics, ClipDetailCutsOnCharacterBoundaries) {
  const std::string fits(kDetailLimit, 'a');
  EXPECT_EQ(clip_detail(fits), fits);
  EXPECT_EQ(clip_detail(fits + "b"), fits + "\n\n[truncated]");
  // A two-byte character straddling the limit goes whole.
  const std::string straddling = std::string(kDetailLimit - 1, 'a') + "\xC3\xA9" + "tail";
  EXPECT_EQ(clip_detail(straddling), std::string(kDetailLimit - 1, 'a') + "\n\n[truncated]");
}

}  // namespace
}  // namespace vireton::tools
