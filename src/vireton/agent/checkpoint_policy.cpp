#include "vireton/agent/checkpoint_policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <array>
#include <cerrno>
#include <system_error>

#include <fmt/core.h>
#include <nlohmann/json.hpp>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/tools/jail.h"

namespace vireton::agent {
namespace {

// Read size of the hashing loop.
constexpr std::size_t kHashChunk = 65536;

nlohmann::json optional_number(const std::optional<std::uint32_t>& v) {
  return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

std::filesystem::path canonical_root(const std::filesystem::path& root) {
  std::error_code ec;
  std::filesystem::path canonical = std::filesystem::canonical(root, ec);
  if (ec) throw os_error(ec.value(), fmt::format("canonicalising {}", root.string()));
  return canonical;
}

bool same_time(const struct timespec& a, const struct timespec& b) {
  return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
}

// The digest of the file at `resolved`, or none when nothing is there.
std::optional<std::string> hash_one(const std::filesystem::path& resolved) {
  const std::string what = fmt::format("hashing {}", resolved.string());
  // The path descriptor names the entry itself, a final link included, so
  // what is judged below is what is read.
  UniqueFd entry(::open(resolved.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
  if (!entry) {
    const int err = errno;
    if (err == ENOENT) return std::nullopt;
    throw os_error(err, what);
  }
  struct stat before {};
  if (::fstat(entry.get(), &before) != 0) throw os_error(errno, what);
  if (!S_ISREG(before.st_mode)) throw Error("checkpoint changed path is not a regular file");

  UniqueFd file = fs::reopen_checked(entry.get(), O_RDONLY | O_CLOEXEC, what);
  Sha256 sha;
  std::array<char, kHashChunk> buffer{};
  std::uint64_t total = 0;
  for (;;) {
    // Never asks past the limit and one byte.
    const std::uint64_t left = kChangedFileHashLimit + 1 - total;
    const std::size_t want = left < buffer.size() ? static_cast<std::size_t>(left) : buffer.size();
    const ssize_t n = read_retry(file.get(), buffer.data(), want);
    if (n < 0) throw os_error(errno, what);
    if (n == 0) break;
    total += static_cast<std::uint64_t>(n);
    if (total > kChangedFileHashLimit) throw Error("changed file exceeds checkpoint hash limit");
    sha.update(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
  }

  struct stat after {};
  if (::fstat(file.get(), &after) != 0) throw os_error(errno, what);
  const auto size_before = static_cast<std::uint64_t>(before.st_size);
  const auto size_after = static_cast<std::uint64_t>(after.st_size);
  if (size_before != total || size_after != total || !same_time(before.st_mtim, after.st_mtim)) {
    throw Error("changed file mutated while checkpointing");
  }
  return sha.finish_hex();
}

ChangedFileHashes hash_under(const std::filesystem::path& root,
                             const std::set<std::filesystem::path>& paths) {
  const std::filesystem::path canonical = canonical_root(root);
  ChangedFileHashes out;
  for (const std::filesystem::path& path : paths) {
    if (!utf8::is_valid(path.native())) throw Error("non-UTF8 changed path");
    std::filesystem::path resolved = tools::resolve_in_workspace(root, path.native());
    if (!tools::lies_under(resolved, canonical)) {
      throw Error("checkpoint changed path escaped workspace");
    }
    std::optional<std::string> digest = hash_one(resolved);
    out.insert_or_assign(std::move(resolved), std::move(digest));
  }
  return out;
}

}  // namespace

nlohmann::json policy_identity_document(const Zorid& executor) {
  if (!executor.policy_identity) throw Error("conversation persistence is not enabled");
  const ZoridSettings& s = executor.settings;

  nlohmann::json tools = nlohmann::json::array();
  for (const auto& tool : executor.tools.tools()) {
    engine::ToolDefinition d = tool->definition();
    tools.push_back({{"description", d.description},
                     {"input_schema", *d.input_schema},
                     {"name", d.name}});
  }

  // nlohmann keeps object members in byte order of their names at every
  // level, which is the order the digest is taken in.
  return nlohmann::json{
      {"approvals", executor.approver != nullptr},
      {"constitution", executor.constitution.text},
      {"context",
       {{"assigned_tokens", optional_number(s.assigned_tokens)},
        {"compact_at_tokens", optional_number(s.compact_at_tokens)},
        {"compaction_enabled", s.compaction_enabled},
        {"completion_reserve", s.completion_reserve},
        {"protocol_reserve", s.protocol_reserve},
        {"safety_percent", s.safety_percent}}},
      {"dudavav",
       {{"max_steps", s.max_steps}, {"stuck_after", s.stuck_after}, {"target_steps", s.target_steps}}},
      {"engine", std::string(executor.engine->name())},
      {"external", *executor.policy_identity},
      {"judge", s.judge},
      {"max_tokens", s.max_tokens},
      {"memory", s.memory},
      {"native_tools", executor.engine->supports_native_tools()},
      {"role", executor.system_prompt},
      {"runtime_version", std::string(kRuntimeVersion)},
      {"tools", std::move(tools)},
  };
}

std::string conversation_policy_hash(const Zorid& executor) {
  const nlohmann::json document = policy_identity_document(executor);
  // Compact, raw UTF-8 (solidus unescaped), control characters as the
  // short escapes or \u00xx in lower-case hex.
  const std::string text =
      document.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  return sha256_hex(text);
}

ChangedFileHashes hash_changed_files(const std::filesystem::path& root,
                                     const std::set<std::filesystem::path>& paths) {
  return hash_under(root, paths);
}

ChangedFileHashes hash_changed_files(const Zorid& executor,
                                     const std::set<std::filesystem::path>& paths) {
  return hash_under(executor.tool_context.root, paths);
}

nlohmann::json changed_hashes_to_json(const ChangedFileHashes& hashes) {
  nlohmann::json out = nlohmann::json::object();
  for (const auto& [path, digest] : hashes) {
    out[path.string()] = digest ? nlohmann::json(*digest) : nlohmann::json(nullptr);
  }
  return out;
}

}  // namespace vireton::agent
