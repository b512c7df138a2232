#pragma once
// The tests that the go packages and cargo test targets of a run that
// crashed declare in their source, read as the baseline is taken
// (TestOutcomes::declared): a test the crash kept from running then is
// told from one a change adds later.
//
//   go     `func Test…`, `func Example…` and `func Fuzz…` of the _test.go
//          files in the package's folder, found from its import path and
//          the module path of the root's go.mod;
//   cargo  the functions under a test attribute (#[test], #[tokio::test])
//          in the .rs files of the folder that holds the target's source
//          ("src" of "geo src/lib.rs", "tests" of "square tests/square.rs"),
//          of every package (a folder with a Cargo.toml) that has that
//          source. Doctests declare none.
//
// Files are read as they stood before a mission (its originals over the
// workspace), through folders only, never a link. A run whose source is
// not found or not read whole, or past the bounds on what one baseline
// reads, gets no entry.

#include <filesystem>
#include <map>
#include <set>
#include <string>

#include "vireton/base/env.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// Crashed run -> the names of the tests its source declares, for the runs
// of `crashed` (as TestOutcomes::crashed names them) of a go or cargo test
// tier that ran in `root` with `undone`'s paths as they stood before a
// mission; nothing for any other tier. `env` finds the user's global
// excludes for the walk that finds cargo's packages.
std::map<std::string, std::set<std::string>> declared_tests(const std::filesystem::path& root,
                                                            repo::TestOutput kind,
                                                            const std::set<std::string>& crashed,
                                                            const OriginalFiles& undone = {},
                                                            const EnvLookup& env = no_env());

}  // namespace vireton::tools
