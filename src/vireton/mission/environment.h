#pragma once
// What a workspace's execution environment looks like, found without
// running anything in it: the instruction files, lockfiles and project
// markers directly under the root, their content fingerprints, descriptive
// setup and verification recipes, and notes on what was not done. A mission
// keeps the record it began with; the drift check compares a fresh one with
// it, and the export writes one out for a person to read.
//
//   records::EnvironmentRecord env = probe_environment(root);
//   ...
//   if (!environment_unchanged(root, env)) { /* instructions or lockfiles moved */ }
//   export_environment(env, "env.json");   // never replaces an existing file

#include <cstdint>
#include <filesystem>

#include "vireton/records/environment_record.h"

namespace vireton::mission {

// The largest file that is fingerprinted (exactly this many bytes is fine).
inline constexpr std::uint64_t kMaxFingerprintBytes = 16777216;

// Describes the workspace at `root` (as configured; resolved here). Reads
// only the fixed names directly under the root and changes nothing.
//
// Instruction files are read where they lead when they are symbolic links to
// a regular file inside the workspace (CLAUDE.md -> AGENTS.md); an
// instruction file that is a link leading anywhere else, or a FIFO, socket
// or device, is listed with a note and not fingerprinted. A lockfile over
// kMaxFingerprintBytes is listed with a note and without a fingerprint.
// Everything else that is not a plain regular file within the limit fails
// the whole discovery; no partial record is returned.
records::EnvironmentRecord probe_environment(const std::filesystem::path& root);

// True when the members that describe the workspace agree: adapter,
// isolation, os, architecture, runtime versions, fingerprints and the three
// name lists (in order). Recipes, statuses, the evidence hash and notes do
// not count.
bool same_environment(const records::EnvironmentRecord& fresh,
                      const records::EnvironmentRecord& recorded);

// Probes `root` afresh and compares it with `recorded`; a probe failure is
// thrown, never answered as false.
bool environment_unchanged(const std::filesystem::path& root,
                           const records::EnvironmentRecord& recorded);

// Writes the record's indented JSON and a line feed into a new file at
// `target` (as the user wrote it), flushed to disk. Anything already at
// `target` is refused, including an entry that appears while this runs.
void export_environment(const records::EnvironmentRecord& record,
                        const std::filesystem::path& target);

}  // namespace vireton::mission
