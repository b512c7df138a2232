/*
 * Decides whether changed source still parses and whether a workspace has lost test functions. The
 * syntax functions run a language adapter over files on disk or over staged texts, and fold the
 * result into one tier that names the broken paths. The census walks the workspace and counts test
 * definitions by regular expression, without running anything. Two such censuses, one taken
 * earlier as the baseline, then go to the integrity check, which compares their totals. File reads
 * share one reader that turns failure into an empty result, so an unreadable file drops out
 * instead of ending the check.
 */
#include "vireton/tools/vurori/syntax.h"

#include <algorithm>
#include <numeric>
#include <optional>
#include <set>
#include <system_error>
#include <variant>
#include <vector>

#include <fmt/core.h>
#include <fmt/ranges.h>

#include "vireton/base/error.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/regex.h"
#include "vireton/repo/walker.h"

namespace vireton::tools {
namespace {

// An Error thrown part way passes through to the census, which then makes no entry for that file
// rather than a partial one.
std::uint64_t count_matches(const repo::Regex& pattern, std::string_view text) {
  std::uint64_t n = 0;
  pattern.for_each_match(text, [&n](const repo::RegexMatch&) {
    ++n;
    return true;
  });
  return n;
}

// The static is compiled on the first call and reused, so a census over many files pays for it
// once.
const repo::Regex& rust_test_pattern() {
  static const repo::Regex p(kRustTestAttribute);
  return p;
}

// Functions and methods named test…, async ones included.
const repo::Regex& python_test_pattern() {
  // (?m) lets ^ match at every line start, and the leading \s* admits indented methods. "    async
  // def test_area(" counts, "def contest(" does not.
  static const repo::Regex p(R"((?m)^\s*(?:async\s+)?def\s+test\w*\s*\()");
  return p;
}

// Goes by the file name alone: "test_geo.py" and "geo_test.py" qualify, "tests.py" and
// "conftest.py" do not.
bool is_python_test_file(const std::string& name) {
  return name.ends_with(".py") && (name.starts_with("test_") || name.ends_with("_test.py"));
}

}  // namespace

std::optional<std::string> read_verified_text(const std::filesystem::path& path) {
  std::string text;
  try {
    text = fs::read_whole_file(path, kMaxVerifiedFileBytes);
  } catch (const Error&) {
    return std::nullopt;
  }
  if (!utf8::is_valid(text)) return std::nullopt;
  return text;
}

// Whole components are compared, so with root "/a/b" the path "/a/b/x/../c.py" gives "c.py", while
// "/a/bc" gives nothing. The root itself gives an empty path, which is still a value. A relative
// path never matches an absolute root.
std::optional<std::filesystem::path> path_under_root(const std::filesystem::path& root,
                                                     const std::filesystem::path& path) {
  const std::filesystem::path r = root.lexically_normal();
  const std::filesystem::path p = path.lexically_normal();
  auto ri = r.begin();
  auto pi = p.begin();
  for (; ri != r.end(); ++ri, ++pi) {
    // "/a/" normalises to "/a/" whose last element is empty: it matches
    // whatever follows.
    if (ri->empty() && std::next(ri) == r.end()) break;
    if (pi == p.end() || *pi != *ri) return std::nullopt;
  }
  std::filesystem::path rest;
  for (; pi != p.end(); ++pi) {
    // A trailing slash leaves an empty last element. Appending it would give "src/" where the
    // census keys and its set of entered folders need "src".
    if (!pi->empty()) rest /= *pi;
  }
  return rest;
}

VerdictTier syntax_check_changed(const Vurori& vurori, const repo::LanguageAdapter& adapter,
                                 std::span<const std::filesystem::path> changed) {
  std::size_t checked = 0;
  std::vector<std::string> broken;
  for (const std::filesystem::path& path : changed) {
    if (!adapter.handles(path)) continue;
    // Only the read uses the resolved path; the adapter and the message get the path as it was
    // given.
    const std::filesystem::path resolved = path.is_absolute() ? path : vurori.root / path;
    const std::optional<std::string> text = read_verified_text(resolved);
    if (!text) continue;  // deleted or unreadable: neither counted nor reported
    ++checked;
    if (!adapter.syntax_ok(*text, path)) broken.push_back(path.string());
  }
  VerdictTier t;
  t.label = "syntax";
  t.tier = 0;
  t.state = broken.empty() ? TierState::passed : TierState::failed;
  t.detail = broken.empty() ? fmt::format("{} file(s) parse cleanly", checked)
                            : fmt::format("syntax errors in: {}", fmt::join(broken, ", "));
  if (!broken.empty()) t.reason = t.detail;
  return t;
}

VerificationReport syntax_check_paths(const Vurori& vurori, const repo::LanguageAdapter& adapter,
                                      std::span<const std::filesystem::path> paths) {
  VerificationReport report;
  report.tiers.push_back(syntax_check_changed(vurori, adapter, paths));
  report.passed = !tier_failed(report.tiers.front());
  return report;
}

// Unlike the check on disk, broken paths under the root are named relative to it.
VerificationReport syntax_check_staged(const Vurori& vurori,
                                       const repo::LanguageAdapter& adapter,
                                       std::span<const StagedText> staged) {
  std::size_t handled = 0;
  std::vector<std::string> broken;
  for (const auto& [path, text] : staged) {
    if (!adapter.handles(path)) continue;
    ++handled;
    if (adapter.syntax_ok(text, path)) continue;
    const std::optional<std::filesystem::path> under = path_under_root(vurori.root, path);
    broken.push_back(under ? under->string() : path.string());
  }
  VerdictTier t;
  t.label = "syntax";
  t.tier = 0;
  t.state = broken.empty() ? TierState::passed : TierState::failed;
  t.detail = broken.empty() ? fmt::format("{} staged file(s) parse cleanly", handled)
                            : fmt::format("syntax errors in staged: {}", fmt::join(broken, ", "));
  if (!broken.empty()) t.reason = t.detail;
  VerificationReport report;
  // Must be read before t is moved into the report below.
  report.passed = !tier_failed(t);
  report.preview = true;
  report.tiers.push_back(std::move(t));
  return report;
}

TestCensus count_test_functions(const std::filesystem::path& root, const EnvLookup& env,
                                const OriginalFiles& undone) {
  TestCensus census;
  // The test functions of the file at `key` (relative to the root when
  // under it) when `text` is what it holds.
  const auto count = [&census](const std::filesystem::path& key, std::string_view text) {
    const repo::Regex* pattern = nullptr;
    if (key.extension() == ".rs") {
      pattern = &rust_test_pattern();
    } else if (is_python_test_file(key.filename().string())) {
      pattern = &python_test_pattern();
    } else {
      return;
    }
    std::uint64_t n = 0;
    try {
      n = count_matches(*pattern, text);
    } catch (const Error&) {
      return;  // PCRE2 gave up on this text (its default work limit)
    }
    // Files without tests get no entry; the integrity check reads a missing entry as 0.
    if (n > 0) census[key] = n;
  };
  // With `undone`: the folders the walk entered, and the paths of `undone`
  // it came to.
  std::set<std::filesystem::path, repo::PathComponentLess> entered;
  std::set<std::filesystem::path, repo::PathComponentLess> met;
  repo::WalkOptions options;
  options.env = env;
  repo::WorkspaceWalk walk(root, std::move(options));
  while (std::optional<repo::WalkItem> item = walk.next()) {
    const auto* entry = std::get_if<repo::WalkEntry>(&*item);
    if (entry == nullptr) continue;
    std::optional<std::filesystem::path> key = path_under_root(root, entry->path);
    // Entered folders matter only to the last loop, which has nothing to do when `undone` is
    // empty.
    if (!undone.empty() && key && entry->is_dir()) entered.insert(*key);
    if (!entry->is_file()) continue;
    if (key) {
      if (const auto found = undone.find(*key); found != undone.end()) {
        met.insert(*key);
        // The original text stands in for what is on disk now. A path without one did not exist
        // before, so its present tests are left out.
        if (found->second.text) count(*key, *found->second.text);
        continue;
      }
    }
    const std::string name = entry->path.filename().string();
    // Tested before reading, so that other files are never loaded.
    if (entry->path.extension() != ".rs" && !is_python_test_file(name)) continue;
    const std::optional<std::string> text = read_verified_text(entry->path);
    if (text) count(key ? *key : entry->path, *text);
  }
  // What is gone since counts where the walk would have come to it: no
  // hidden part, and the nearest folder still there one it entered. (A
  // name of its own that an ignore file names is not told.)
  for (const auto& [path, original] : undone) {
    if (met.contains(path) || !original.text) continue;
    bool hidden = false;
    for (const std::filesystem::path& part : path)
      hidden = hidden || part.native().starts_with('.');
    if (hidden) continue;
    std::filesystem::path folder = path.parent_path();
    std::error_code ec;
    // Climbs past deleted folders: for "pkg/old/test_a.py" with "pkg/old" gone, it stops at "pkg",
    // and the file counts if the walk entered "pkg". Reaching the empty path means the root, which
    // always counts. With `ec`, a failed lookup reads as missing instead of throwing.
    while (!folder.empty() && !std::filesystem::exists(root / folder, ec)) {
      folder = folder.parent_path();
    }
    if (folder.empty() || entered.contains(folder)) count(path, *original.text);
  }
  return census;
}

// Only totals decide, so moving tests between files passes. With a baseline of a: 3, b: 2 and now
// a: 1, b: 3, the totals go from 5 to 4: one test is lost, and the detail lists "a: 3 -> 1" though
// b gained one.
VerdictTier test_suite_integrity(const TestCensus& baseline, const TestCensus& current) {
  auto total = [](const TestCensus& census) {
    // The 64-bit start value sets the type of the running sum; a plain 0 would make it an int.
    return std::accumulate(census.begin(), census.end(), std::uint64_t{0},
                           [](std::uint64_t sum, const auto& entry) { return sum + entry.second; });
  };
  const std::uint64_t before = total(baseline);
  const std::uint64_t now = total(current);

  VerdictTier t;
  t.label = "suite integrity";
  t.tier = 0;
  if (now >= before) {
    t.detail = fmt::format("{} test function(s); none removed", now);
    return t;
  }
  std::vector<std::string> lines;
  for (const auto& [path, count] : baseline) {
    const auto found = current.find(path);
    // A file that is gone, or has no tests left, counts as 0.
    const std::uint64_t left = found == current.end() ? 0 : found->second;
    if (left < count) lines.push_back(fmt::format("{}: {} -> {}", path.string(), count, left));
  }
  std::sort(lines.begin(), lines.end());
  t.state = TierState::failed;
  t.reason =
      fmt::format("the suite lost {} test function(s) ({} -> {})", before - now, before, now);
  t.detail = fmt::format(
      "the suite lost {} test function(s) ({} -> {}). Making a failing test disappear is not "
      "fixing it.\n\n{}",
      before - now, before, now, fmt::join(lines, "\n"));
  return t;
}

}  // namespace vireton::tools
