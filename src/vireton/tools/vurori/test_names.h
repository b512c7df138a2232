#pragma once
// What a failing `cargo test` or `go test` run says failed, read from the
// tool's own output: the tests by name and, where tests could not run, the
// errors that kept them from it. A test tier is judged by these against the
// run before the change, not by its exit status.

#include <iosfwd>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/dededa/language.h"

namespace vireton::tools {

struct TestFailures {
  // The failing tests as the tool names them, in the order it printed
  // them: cargo's ("tests::perimeter", "src/lib.rs - area (line 3)"), go's
  // with their package ("example.com/geo.TestArea",
  // "example.com/geo.TestShapes/square").
  std::vector<std::string> tests;
  // What kept tests from running (a build error), as "file: message"
  // without line and column, or the message alone.
  std::vector<std::string> errors;
  // Every failure of the run is named above. Not so when a test binary
  // crashed, a package failed without naming a test, or nothing in the
  // output could be read.
  bool complete = false;

  bool operator==(const TestFailures&) const = default;
};

std::ostream& operator<<(std::ostream& os, const TestFailures& f);

// Reads the two output streams of a failing run of a tier whose output
// names its failing tests (`cargo test --quiet --no-fail-fast`, `go test
// ./...`); any other tier's gives an empty, incomplete record.
TestFailures parse_test_failures(repo::TestOutput kind, std::string_view out,
                                 std::string_view err);

// TEMP until the per-test parsers land.
struct TestOutcomes;
TestOutcomes parse_test_outcomes(repo::TestOutput kind, std::string_view out, std::string_view err);

// What a failing test is compared by across runs: its name, a doctest's
// without the line it starts at, which an edit above it moves.
std::string test_failure_key(std::string_view name);

}  // namespace vireton::tools
