#include "vireton/agent/checkpoint_policy.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "vireton/base/ascii.h"
#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/hash.h"
#include "vireton/base/utf8.h"
#include "vireton/net/url.h"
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

// Whether a checkpoint keeps the member as a digest: a long text whose
// value would tell a reader nothing.
bool digested(std::string_view member) {
  return member == "constitution" || member == "role" || member == "tools";
}

// The options, variables and settings behind each part, as a user knows
// them: the execution-policy identity's fields ("external." and the name
// the identity gives them), then the document's own members.
struct PartWords {
  std::string_view part;
  std::string_view words;
};
constexpr PartWords kPartWords[] = {
    {"external.engine", "the engine (--engine)"},
    {"external.model", "the model (--model)"},
    {"external.anthropic_base_url", "the Anthropic endpoint (ANTHROPIC_BASE_URL)"},
    {"external.ollama_base_url", "the Ollama endpoint (OLLAMA_HOST)"},
    {"external.ollama_native_tools", "Ollama's native tool calls"},
    {"external.ollama_num_ctx", "--num-ctx"},
    {"external.ollama_think", "thinking (--no-think)"},
    {"external.provider", "the provider (--provider)"},
    {"external.openai_base_url", "the endpoint (--base-url, or ZELTO_BASE_URL for a Zelto node)"},
    {"external.workspace", "the workspace"},
    {"external.max_tokens", "--max-tokens"},
    {"external.context_window", "--context-window"},
    {"external.compact_at", "--compact-at"},
    {"external.steps", "--max-steps"},
    {"external.target", "--target-steps"},
    {"external.requests", "--max-requests"},
    {"external.tokens", "--max-total-tokens"},
    {"external.concurrency", "--max-concurrency"},
    {"external.memory", "memory (--no-memory)"},
    {"external.context", "the context (--no-context)"},
    {"external.compact", "compaction (--no-compaction)"},
    {"external", "the run's settings"},
    {"approvals", "whether tool calls are approved"},
    {"constitution", "the constitution"},
    {"context.assigned_tokens", "the context window"},
    {"context.compact_at_tokens", "--compact-at"},
    {"context.compaction_enabled", "compaction (--no-compaction)"},
    {"context.completion_reserve", "the context's reserves"},
    {"context.protocol_reserve", "the context's reserves"},
    {"context.safety_percent", "the context's reserves"},
    {"dudavav.max_steps", "--max-steps"},
    {"dudavav.stuck_after", "the stuck limit"},
    {"dudavav.target_steps", "--target-steps"},
    {"engine", "the engine's model"},
    {"judge", "the judge (--no-judge)"},
    {"max_tokens", "--max-tokens"},
    {"memory", "memory (--no-memory)"},
    {"native_tools", "the engine's native tool calls"},
    {"role", "the system prompt"},
    {"runtime_version", "the program version"},
    {"tools", "the tools"},
};

std::string_view words_for(std::string_view part) {
  for (const PartWords& w : kPartWords) {
    if (w.part == part) return w.words;
  }
  return part;
}

// The pieces of `text` between the separators that stand outside quoted
// text and brackets.
std::vector<std::string_view> split_outside(std::string_view text, char separator) {
  std::vector<std::string_view> pieces;
  int depth = 0;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        quoted = false;
      }
    } else if (c == '"') {
      quoted = true;
    } else if (c == '(' || c == '{' || c == '[') {
      ++depth;
    } else if (c == ')' || c == '}' || c == ']') {
      --depth;
    } else if (c == separator && depth == 0) {
      pieces.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  pieces.push_back(text.substr(start));
  return pieces;
}

std::string_view trimmed(std::string_view text) {
  while (!text.empty() && text.front() == ' ') text.remove_prefix(1);
  while (!text.empty() && text.back() == ' ') text.remove_suffix(1);
  return text;
}

using Fields = std::vector<std::pair<std::string, std::string>>;

// The fields of an identity of the command line's form, "Config { engine:
// Anthropic, model: None, … };steps=20;…", by name in order; nothing for
// any other text.
std::optional<Fields> identity_fields(std::string_view text) {
  Fields fields;
  for (std::string_view piece : split_outside(text, ';')) {
    constexpr std::string_view kOpen = "Config {";
    if (piece.starts_with(kOpen) && piece.ends_with('}')) {
      piece = piece.substr(kOpen.size(), piece.size() - kOpen.size() - 1);
      for (std::string_view member : split_outside(piece, ',')) {
        member = trimmed(member);
        const std::size_t colon = member.find(": ");
        if (colon == std::string_view::npos || colon == 0) return std::nullopt;
        fields.emplace_back(member.substr(0, colon), member.substr(colon + 2));
      }
      continue;
    }
    const std::size_t equals = piece.find('=');
    if (equals == std::string_view::npos || equals == 0) return std::nullopt;
    fields.emplace_back(piece.substr(0, equals), piece.substr(equals + 1));
  }
  return fields;
}

// A value as a user reads it: an identity's Some(x) as x and None, or a
// missing or null one, as none.
std::string shown(const std::optional<std::string>& value) {
  if (!value || *value == "None" || *value == "null") return "none";
  std::string_view v = *value;
  if (v.starts_with("Some(") && v.ends_with(')')) v = v.substr(5, v.size() - 6);
  return std::string(v);
}

std::optional<std::string> find_in(const PolicyParts& parts, const std::string& name) {
  const auto it = parts.find(name);
  return it == parts.end() ? std::nullopt : std::optional(it->second);
}

std::optional<std::string> find_in(const Fields& fields, const std::string& name) {
  for (const auto& [field, value] : fields) {
    if (field == name) return value;
  }
  return std::nullopt;
}

// The text a part holds as JSON text, when it holds one.
std::optional<std::string> text_of(const std::optional<std::string>& part) {
  if (!part) return std::nullopt;
  const nlohmann::json value = nlohmann::json::parse(*part, nullptr, false);
  if (!value.is_string()) return std::nullopt;
  return value.get<std::string>();
}

// Collects what differs, each thing once however many parts show it.
class Differences {
 public:
  void add(std::string_view part, const std::optional<std::string>& was,
           const std::optional<std::string>& now, bool digest = false) {
    const std::string_view words = words_for(part);
    if (!told_.insert(std::string(words)).second) return;
    said_.push_back(digest ? fmt::format("{}: changed", words)
                           : fmt::format("{}: was {}, now {}", words, shown(was), shown(now)));
  }
  bool told(std::string_view words) const { return told_.contains(std::string(words)); }
  std::string text() const { return fmt::format("{}", fmt::join(said_, "; ")); }

 private:
  std::set<std::string> told_;
  std::vector<std::string> said_;
};

void add_identity_difference(Differences& out, const std::optional<std::string>& kept,
                             const std::optional<std::string>& now) {
  const std::optional<std::string> was_text = text_of(kept);
  const std::optional<std::string> now_text = text_of(now);
  const std::optional<Fields> was = was_text ? identity_fields(*was_text) : std::nullopt;
  const std::optional<Fields> is = now_text ? identity_fields(*now_text) : std::nullopt;
  if (!was || !is) {
    out.add("external", was_text, now_text, /*digest=*/true);
    return;
  }
  std::vector<std::string> names;
  for (const Fields* fields : {&*is, &*was}) {
    for (const auto& [name, value] : *fields) {
      if (std::find(names.begin(), names.end(), name) == names.end()) names.push_back(name);
    }
  }
  for (const std::string& name : names) {
    const std::optional<std::string> before = find_in(*was, name);
    const std::optional<std::string> after = find_in(*is, name);
    if (before != after) out.add("external." + name, before, after);
  }
}

// Where a URL that starts at `from` in `text` ends: at a quotation mark
// that is not escaped, white space or the end.
std::size_t url_end(std::string_view text, std::size_t from) {
  std::size_t i = from;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"' || c == ' ' || c == '\t' || c == '\n' || c == '\r') break;
    i += c == '\\' && i + 1 < text.size() ? 2 : 1;
  }
  return i;
}

// Appends the URL that starts at `from` without its user info, query and
// fragment; returns where it ended. One with a scheme starts at its "://",
// so that a "://" in its path is never taken for the scheme's.
std::size_t append_url_without_secrets(std::string_view text, std::size_t from, std::string& out) {
  const std::size_t end = url_end(text, from);
  out += net::url_without_credentials(text.substr(from, end - from));
  return end;
}

bool scheme_char(char c) { return ascii::is_alnum(c) || c == '+' || c == '-' || c == '.'; }

// `text` with every URL in it stripped of its user info, query and
// fragment: those after a scheme ("https://"), and the values of the
// identity's endpoint fields (`…_url: "…"`), which may have none.
std::string without_url_secrets(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  while (i < text.size()) {
    if (text.substr(i, 3) == "://" && i > 0 && scheme_char(text[i - 1])) {
      i = append_url_without_secrets(text, i, out);
      continue;
    }
    const std::string_view before = text.substr(0, i);
    if (before.ends_with("_url: \"") || before.ends_with("_url: Some(\"")) {
      const std::size_t end = url_end(text, i);
      // One with a scheme is met at its "://".
      if (text.substr(i, end - i).find("://") == std::string_view::npos) {
        i = append_url_without_secrets(text, i, out);
        continue;
      }
    }
    out += text[i++];
  }
  return out;
}

// The identity's part with its URLs' secrets left out; any other as it is.
PolicyParts without_secrets(PolicyParts parts) {
  const auto found = parts.find("external");
  if (found == parts.end()) return parts;
  const nlohmann::json value = nlohmann::json::parse(found->second, nullptr, false);
  if (value.is_string()) {
    found->second = nlohmann::json(without_url_secrets(value.get<std::string>()))
                        .dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  } else {
    found->second = without_url_secrets(found->second);
  }
  return parts;
}

}  // namespace

PolicyParts policy_parts(const Zorid& executor) {
  const auto text = [](const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  };
  PolicyParts parts;
  const nlohmann::json document = policy_identity_document(executor);
  for (const auto& [name, value] : document.items()) {
    if (digested(name)) {
      parts[name] = sha256_hex(text(value));
    } else if (value.is_object()) {
      for (const auto& [member, inner] : value.items()) parts[name + "." + member] = text(inner);
    } else {
      parts[name] = text(value);
    }
  }
  // Parts are written into the checkpoint file: a key given in a URL must
  // not be. The hash still covers the whole document.
  return without_secrets(std::move(parts));
}

std::string policy_difference(const PolicyParts& kept_parts, const PolicyParts& now) {
  if (kept_parts.empty()) return {};
  // A checkpoint of an earlier build may have kept a URL whole; the
  // executor's parts come from policy_parts, already without them.
  const PolicyParts kept = without_secrets(kept_parts);
  Differences out;
  // The identity first: it names the options as the user gave them.
  const std::optional<std::string> kept_identity = find_in(kept, "external");
  const std::optional<std::string> now_identity = find_in(now, "external");
  if (kept_identity != now_identity) add_identity_difference(out, kept_identity, now_identity);
  std::set<std::string> names;
  for (const PolicyParts* parts : {&kept, &now}) {
    for (const auto& [name, value] : *parts) names.insert(name);
  }
  for (const std::string& name : names) {
    if (name == "external") continue;
    // The executor's target is the given one held to --max-steps: where
    // --max-steps changed, a target the user left alone moved with it, and
    // one the user changed is named from the identity.
    if (name == "dudavav.target_steps" && out.told(words_for("dudavav.max_steps"))) continue;
    const std::optional<std::string> before = find_in(kept, name);
    const std::optional<std::string> after = find_in(now, name);
    if (before != after) out.add(name, before, after, digested(name));
  }
  return out.text();
}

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
