#pragma once
// The two fingerprints a conversation checkpoint is bound to: the digest of
// everything that shapes how the executor works, and the content digests of
// the files it changed. A restore recomputes both and compares. Both only
// read: neither the executor nor the workspace changes.

#include <cstdint>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "vireton/agent/zorid.h"

namespace vireton::agent {

// The program version written into the policy document.
inline constexpr std::string_view kRuntimeVersion = "0.1.0";

// A changed file larger than this is not hashed (64 MiB; exactly this
// many bytes still is).
inline constexpr std::uint64_t kChangedFileHashLimit = 67108864;

// Path as resolved inside the workspace root → 64 hex digits of its
// SHA-256, or none where no file exists. Ordered by path components.
using ChangedFileHashes = std::map<std::filesystem::path, std::optional<std::string>>;

// The policy identity document of the executor as it is now: its identity
// text, engine, prompt, constitution, tools and limits, every object's
// members in byte order of their names. Throws "conversation persistence
// is not enabled" without an identity.
nlohmann::json policy_identity_document(const Zorid& executor);

// 64 lower-case hex digits of the SHA-256 of the document's compact text.
std::string conversation_policy_hash(const Zorid& executor);

// What a checkpoint keeps of the document to tell, when a later executor's
// differs, what changed: each member by its dotted name
// ("dudavav.max_steps") as its compact JSON text, the constitution, system
// prompt and tools as digests of theirs.
using PolicyParts = std::map<std::string, std::string>;
PolicyParts policy_parts(const Zorid& executor);

// What differs between the parts a checkpoint kept and an executor's (as
// policy_parts gives them), in the words of the options and variables that
// set it, each with its old and new value where it has one ("the model
// (--model): was none, now \"m\""), joined by "; "; the fields of the
// execution-policy identity are told apart where it has the command line's
// form. Empty when nothing differs or the checkpoint kept no parts.
std::string policy_difference(const PolicyParts& kept, const PolicyParts& now);

// Hashes each path of `paths` inside the canonical form of `root`. Fails,
// returning nothing partial, with the root's canonicalisation error,
// "non-UTF8 changed path", the jail's refusal, "checkpoint changed path
// escaped workspace", "checkpoint changed path is not a regular file" (a
// directory, a symbolic link, any other kind), "changed file exceeds
// checkpoint hash limit", "changed file mutated while checkpointing" or
// the system's error. A file is opened without following a final link and
// judged by its open descriptor, so a link swapped in is never read.
ChangedFileHashes hash_changed_files(const std::filesystem::path& root,
                                     const std::set<std::filesystem::path>& paths);
// The same under the executor's workspace root.
ChangedFileHashes hash_changed_files(const Zorid& executor,
                                     const std::set<std::filesystem::path>& paths);

// The map as a JSON object: the path's text → digest or null.
nlohmann::json changed_hashes_to_json(const ChangedFileHashes& hashes);

}  // namespace vireton::agent
