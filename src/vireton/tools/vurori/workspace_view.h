#pragma once
// The workspace as a baseline saw it. A digest of the files it judged
// tells, in a later process, whether anything but a mission's own changes
// differs since; where something does, the baseline is taken again on a
// scratch copy of the workspace with those changes undone, so that the
// workspace itself is never touched.
//
//   std::optional<std::string> then = workspace_digest(root, env);
//   ...                                        // a later process:
//   if (workspace_digest(root, env, originals) != then)
//     capture_baseline_undone(vurori, adapter, originals);

#include <filesystem>
#include <map>
#include <optional>
#include <string>

#include "vireton/base/cancel.h"
#include "vireton/base/env.h"
#include "vireton/repo/dededa/language.h"
#include "vireton/repo/dededa/symbol.h"
#include "vireton/tools/vurori/records.h"

namespace vireton::tools {

// A file of a mission's as it stood before the mission first wrote it.
struct OriginalFile {
  // Whether a file was there; the rest is empty when none was.
  bool existed = true;
  // 64 lower-case hex digits of its SHA-256; empty when not known.
  std::string sha256;
  // Its bytes, when they were kept.
  std::optional<std::string> text;

  bool operator==(const OriginalFile&) const = default;
};

// Path relative to the workspace root -> the file before the mission.
using OriginalFiles = std::map<std::filesystem::path, OriginalFile, repo::PathComponentLess>;

// SHA-256 over every file, link and other entry the workspace walk yields
// under its ignore rules, hidden files included, but not what hidden
// folders (".git", ".vireton", ".venv") and folders tagged as caches
// (CACHEDIR.TAG, as cargo's target leaves) hold, each by its relative path
// and content;
// with the paths of `undone` standing as they were before the mission
// (a file of that digest, or none). Nothing when an original's digest is
// not known. A file that cannot be read counts by why, so only what reads
// differently differs. Throws only what the walk cannot start with.
std::optional<std::string> workspace_digest(const std::filesystem::path& root,
                                            const EnvLookup& env,
                                            const OriginalFiles& undone = {});

// Takes the baseline, and the census when the context counts tests, again
// on a scratch copy of `vurori.root` (everything but ".vireton" and
// folders tagged as caches) with the paths of `undone` put back as they
// were, and installs them in `vurori` as taken; the copy's own folder in
// any text they hold reads as the workspace's. Throws, changing nothing,
// why that cannot be done: an original whose bytes were not kept, the
// copy; a cancelled token's error passes through the same way.
void capture_baseline_undone(Vurori& vurori, const repo::LanguageAdapter& adapter,
                             const OriginalFiles& undone, const CancelToken* cancel = nullptr);

}  // namespace vireton::tools
