#pragma once
// The two cheapest tiers: does every changed file still parse, and did the
// test suite keep its tests. Both give tier number 0 and read only files.

#include <cstddef>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "vireton/repo/dededa/language.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// Files larger than this are passed over by the syntax tier and the census,
// like unreadable ones.
inline constexpr std::size_t kMaxVerifiedFileBytes = std::size_t{64} << 20;

// Plain and path-qualified Rust test attributes, #[test] and
// #[tokio::test]: what the census counts in a .rs file.
inline constexpr std::string_view kRustTestAttribute = R"(#\[\s*(?:\w+\s*::\s*)*test\s*\])";

// The file's text, or nothing when it cannot be read, is larger than
// kMaxVerifiedFileBytes or is not UTF-8: what the syntax tier and the
// census read of a file.
std::optional<std::string> read_verified_text(const std::filesystem::path& path);

// A staged (dry-run) file: its path and the text it would get.
using StagedText = std::pair<std::filesystem::path, std::string>;

// Parses each changed file the adapter handles, read from disk (relative
// paths against the root). Unreadable and non-UTF-8 files are passed over.
// "syntax errors in: {paths as given}" or "{} file(s) parse cleanly".
VerdictTier syntax_check_changed(const Vurori& vurori, const repo::LanguageAdapter& adapter,
                                 std::span<const std::filesystem::path> changed);

// syntax_check_changed as a one-tier report.
VerificationReport syntax_check_paths(const Vurori& vurori, const repo::LanguageAdapter& adapter,
                                      std::span<const std::filesystem::path> paths);

// The same over staged texts; nothing is read from disk. A preview report.
VerificationReport syntax_check_staged(const Vurori& vurori,
                                       const repo::LanguageAdapter& adapter,
                                       std::span<const StagedText> staged);

// Test functions per file over the workspace walk: Rust test attributes in
// .rs files, `def test…` functions in Python test files (test_*.py,
// *_test.py). With `undone`, as the workspace was with those paths as they
// stood before a mission (a file of that text, or none).
TestCensus count_test_functions(const std::filesystem::path& root, const EnvLookup& env = no_env(),
                                const OriginalFiles& undone = {});

// Fails when the current census holds fewer test functions in total than
// the baseline's.
VerdictTier test_suite_integrity(const TestCensus& baseline, const TestCensus& current);

// The path relative to the root when it lies under it (lexically,
// component by component), otherwise nothing.
std::optional<std::filesystem::path> path_under_root(const std::filesystem::path& root,
                                                     const std::filesystem::path& path);

}  // namespace vireton::tools
