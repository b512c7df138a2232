#pragma once
// What a `cargo test`, `go test` or node test runner's run says of its
// tests, read from the tool's own output: every test that ran and how it ended, the build
// errors that kept tests from running, and the test binaries that crashed.
// A test tier is judged by these against the run before the change, not by
// its exit status.
//
// Test ids are unique in a run and the same in every run of an unchanged
// project:
//   cargo  "{crate} {source}::{test}" for the tests of a lib, bin or
//          integration-test target, its crate name without cargo's hash
//          and its source file as cargo names it ("geo src/lib.rs::
//          tests::area", "square tests/square.rs::square_area", in a
//          workspace "a src/lib.rs::tests::it_works"); "{crate} doctests::
//          {doctest}" for doctests, without the "(line N)" that moves with
//          every edit above them ("geo doctests::src/lib.rs - area"). The
//          second of two doctests that would read the same is "... (2)", and
//          so on, in line order; the second of two targets that would read
//          the same (tests/it.rs of two crates named it) is "it tests/it.rs
//          (2)", in the order cargo runs them. " - should panic" is dropped.
//   go     "{import path}.{test}", subtests included
//          ("example.com/geo.TestShapes/square").
//   node   "{test}" for a test at the top, "{parent} > {test}" for a
//          subtest, as node's test runner names them in its TAP output
//          (its escapes kept); a file whose run ended without its tests
//          (a crash, an exit) or that had none is named by its path
//          relative to the root. The second of two tests that would read
//          the same is "... (2)", and so on, in the order they report.
// A crashed run is named as the part of the id before "::" (cargo: "geo
// src/lib.rs", "geo doctests") or before the test (go: "example.com/geo");
// node's as its file, or "node --test" for a run that ended before its
// summary.
// Bytes that are not UTF-8 are written as \xNN.
//
// What a test prints is never taken for another target's or package's
// report, and an id reported twice keeps the worse outcome (failed, then
// skipped, then passed). A cargo test that writes to the standard output
// past the harness's capture can add a name to its own target only by
// forging libtest's summary and next header so that each run adds up;
// otherwise its target counts as crashed, and so does a target whose run
// it then cannot be told from. A go 1.19 test that prints a line reading
// like a report ("--- PASS: TestX") is taken for that report of its own
// package by the go command itself.

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/dededa/language.h"
#include "vireton/tools/sandbox/streamed_output.h"
#include "vireton/tools/vurori/test_outcomes.h"

namespace vireton::tools {

// A test runner's standard output read as it arrives (the run's stdout
// reader), a line at a time: what it keeps is each test's outcome and what
// tells how its runs ended, and an excerpt of the text, so that however
// much its tests print, a run costs memory only for its tests. A line past
// a megabyte is text a test printed (no record or libtest line is that
// long); what it would keep past about kSandboxOutputLimit bytes cuts it
// off.
class TestOutputReader : public LineStream {
 public:
  // After finish(): how each test ended, read with what the runner's
  // standard error kept (TestErrorReader); nothing when the output names no
  // test at all (a script under `npm test` that runs no node test runner).
  // The exit status is left 0 for the caller to fill in.
  virtual std::optional<TestOutcomes> outcomes(std::string_view err) = 0;
  // What people and the model are shown of standard output: go's the text
  // its records stand for (go_test_text), cargo's and node's its lines; an
  // excerpt (TextExcerpt) when long. Where outcomes() gives nothing, node's
  // is the whole text, to be judged as a tier without tests.
  virtual std::string shown() const = 0;

 protected:
  TestOutputReader();
};

// The reader of the tier's kind; nothing for a tier whose output names no
// tests. `root` is the folder the run ran in, which node names files by.
std::unique_ptr<TestOutputReader> test_output_reader(repo::TestOutput kind, std::string root = {});

// A test runner's standard error read as it arrives: what its reading
// needs kept whole (go's every line, which is the go command's own;
// cargo's build output and the status lines of its targets), and an
// excerpt of the rest, so that what passing tests write there costs no
// memory. What it would keep past about kSandboxOutputLimit bytes cuts it
// off.
class TestErrorReader : public LineStream {
 public:
  explicit TestErrorReader(repo::TestOutput kind);
  // After finish(): the lines kept, each ended by "\n".
  const std::string& kept() const { return kept_; }
  // What is shown: an excerpt of the whole stream.
  std::string shown() const { return shown_.text(); }

 protected:
  void line(std::string_view text) override;
  void over_long(std::string_view start) override;

 private:
  repo::TestOutput kind_;
  bool targets_started_ = false;
  std::string kept_;
  TextExcerpt shown_;
};

// `cargo test --no-fail-fast` with its status lines (standard error) and
// libtest's per-test lines (standard output).
TestOutcomes parse_cargo_test_outcomes(std::string_view out, std::string_view err);

// The same read with every line of standard output held at once: the
// reference the reader, which keeps only the lines that tell, must agree
// with.
TestOutcomes parse_cargo_test_outcomes_whole(std::string_view out, std::string_view err);

// `go test -json ./...`: the go command's records on standard output, its
// build errors on standard error. With `shown`, appends go_test_text(out)
// to it from the same reading.
TestOutcomes parse_go_test_outcomes(std::string_view out, std::string_view err,
                                    std::string* shown = nullptr);

// The text `go test -json` stands for, for people and the model to read:
// what the test binaries and the go command printed, taken from the records
// in their order, and the go command's lines outside them; an excerpt when
// long.
std::string go_test_text(std::string_view out);

// Node's test runner's TAP output (`node --test`, also under `npm test`
// with what the script printed before it): nothing when it holds none.
std::optional<TestOutcomes> parse_node_test_outcomes(std::string_view out,
                                                     std::string_view root = {});

// The parser of the tier's kind; nothing for a tier whose output names no
// tests. The exit status is left 0 for the caller to fill in.
std::optional<TestOutcomes> parse_test_outcomes(repo::TestOutput kind, std::string_view out,
                                                std::string_view err, std::string_view root = {});

}  // namespace vireton::tools
