/*
 * Cleans up the node's settings and reads its two model documents from text already in hand.
 * validate_engine_descriptor is strict and throws at the first fault, while the two ID readers
 * parse quietly and return an empty list for a body that is not JSON or lacks the array. No state
 * is shared and neither reader validates, so a caller that needs a checked descriptor runs the
 * validation itself.
 */
#include "vireton/engine/zelto_node.h"

#include <set>

#include "vireton/base/error.h"
#include "vireton/base/json/parse.h"
#include "vireton/base/json/write.h"
#include "vireton/base/utf8.h"

namespace vireton::engine {

namespace {

constexpr std::string_view kLabel = "Zelto";

bool ends_with(std::string_view s, std::string_view tail) {
  return s.size() >= tail.size() && s.substr(s.size() - tail.size()) == tail;
}

std::string_view strip_slashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return s;
}

// Takes the pointer that find() returns, so a missing member fails just as zero or another kind
// does.
bool positive_integer(const json::Value* v) {
  return v != nullptr && v->kind() == json::Kind::unsigned_integer && v->as_unsigned() != 0;
}

bool is_nonempty_string(const json::Value* v) {
  return v != nullptr && v->is_string() && !v->as_string().empty();
}

// The member as compact JSON text, for the messages that quote it.
std::string compact(const json::Value& v) {
  std::string out;
  json::Writer(out).value(v);
  return out;
}

// Never returns, which is what lets the checks below use a pointer right after the line that
// faults on null.
[[noreturn]] void fault(std::string_view text) { throw Error::format("{} {}", kLabel, text); }

std::optional<json::Value> parse_quietly(std::string_view body) {
  try {
    return json::parse(body);
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

std::string normalize_zelto_base_url(std::string_view text) {
  std::string_view s = strip_slashes(utf8::trim_white_space(text));
  // Slashes go first so that "node/v1/" ends in "/v1" here; the second strip then turns what is
  // left of "node//v1" into "node". Only one "/v1" goes: "node/v1/v1" keeps the first.
  if (ends_with(s, "/v1")) s.remove_suffix(3);
  s = strip_slashes(s);
  if (s.empty()) return std::string(kDefaultZeltoNodeUrl);
  return std::string(s);
}

namespace {
std::optional<std::string> trimmed_setting(const EnvLookup& env, std::string_view name) {
  const std::optional<std::string> raw = env(name);
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  const std::string_view value = utf8::trim_white_space(*raw);
  if (value.empty()) return std::nullopt;
  // The view points into `raw`, which ends with this call, so the value is copied out.
  return std::string(value);
}
}  // namespace

std::optional<std::string> zelto_base_url_setting(const EnvLookup& env) {
  return trimmed_setting(env, "ZELTO_BASE_URL");
}

std::optional<std::string> zelto_console_key(const EnvLookup& env) {
  return trimmed_setting(env, "ZELTO_CONSOLE_KEY");
}

// "m.gguf.gguf" gives "m" and ".gguf" alone gives an empty string. The match is case-sensitive,
// and white space uncovered by removing a suffix stays.
std::string zelto_model_stem(std::string_view name) {
  std::string_view s = utf8::trim_white_space(name);
  while (ends_with(s, ".gguf")) s.remove_suffix(5);
  return std::string(s);
}

// Works in two stages: the base path, if present, and the models array are checked for every
// descriptor, the remaining fields only when contract_version is present. A body such as "[]"
// parses but has no members, so it fails at the models array.
void validate_engine_descriptor(std::string_view body) {
  json::Value doc;
  try {
    doc = json::parse(body);
  } catch (...) {
    throw Error::format("{} engine descriptor is not JSON: {}", kLabel, current_error().message());
  }
  const json::Value* version = doc.find("contract_version");
  // Absence is accepted, but a present member of another type is refused like a wrong string.
  if (version != nullptr && !(version->is_string() && version->as_string() == "zelto-engine/v1")) {
    throw Error::format("{} engine contract '{}' is unsupported; expected zelto-engine/v1", kLabel,
                        compact(*version));
  }
  const json::Value* base_path = doc.find("openai_base_path");
  if (base_path != nullptr && !(base_path->is_string() && base_path->as_string() == "/v1")) {
    throw Error::format("{} engine descriptor advertises unsupported base path '{}'", kLabel,
                        compact(*base_path));
  }
  const json::Value* models = doc.find("models");
  if (models == nullptr || !models->is_array()) fault("engine descriptor is missing the models array");
  std::set<std::string> seen;
  for (const json::Value& m : models->as_array()) {
    if (!is_nonempty_string(&m)) fault("engine model IDs must be nonempty strings");
    // insert() reports false in `second` when the ID is already in the set; IDs are compared
    // exactly, without trimming.
    if (!seen.insert(m.as_string()).second) fault("engine descriptor contains duplicate model IDs");
  }
  // A descriptor that names no contract version is done here; what follows is required only of v1.
  if (version == nullptr) return;
  const json::Value* auth = doc.find("auth_required");
  const json::Value* state = doc.find("engine_state");
  // The base path was optional above and becomes required here; its value needs no second look,
  // since anything but "/v1" has already thrown.
  if (!is_nonempty_string(doc.find("node")) || base_path == nullptr || auth == nullptr ||
      !auth->is_bool() || state == nullptr || !state->is_string() ||
      (state->as_string() != "idle" && state->as_string() != "ready")) {
    fault("engine descriptor has invalid v1 identity, route, auth or state fields");
  }
  const json::Value* caps = doc.find("capabilities");
  if (caps == nullptr || !caps->is_object()) fault("engine descriptor is missing v1 capabilities");
  const json::Value* chat = caps->find("chat_completions");
  if (chat == nullptr || !chat->is_bool() || !chat->as_bool()) {
    fault("engine does not advertise chat completions required by Vireton");
  }
  const json::Value* profiles = doc.find("model_profiles");
  if (profiles == nullptr || !profiles->is_array()) fault("engine descriptor is missing model profiles");
  for (const json::Value& p : profiles->as_array()) {
    // An empty profiles array passes, as the loop then has nothing to refuse.
    if (!p.is_object() || !is_nonempty_string(p.find("model")) ||
        !positive_integer(p.find("context_tokens"))) {
      fault("engine descriptor contains an invalid model profile");
    }
  }
  const json::Value* limits = doc.find("limits");
  if (limits == nullptr || !limits->is_object()) fault("engine descriptor is missing limits");
  const json::Value* completion = limits->find("max_completion_tokens");
  // The request limit is required, while the completion limit may be absent or null; a completion
  // limit of 0 is still a fault.
  if (!positive_integer(limits->find("max_request_bytes")) ||
      (completion != nullptr && !completion->is_null() && !positive_integer(completion))) {
    fault("engine descriptor contains invalid limits");
  }
}

std::vector<std::string> engine_descriptor_model_ids(std::string_view body) {
  std::vector<std::string> ids;
  const auto doc = parse_quietly(body);
  if (!doc) return ids;
  const json::Value* models = doc->find("models");
  if (models == nullptr || !models->is_array()) return ids;
  for (const json::Value& m : models->as_array()) {
    // Other elements are skipped rather than refused, and empty or repeated strings are kept in
    // document order.
    if (m.is_string()) ids.push_back(m.as_string());
  }
  return ids;
}

std::vector<std::string> parse_v1_models_reply(std::string_view body) {
  std::vector<std::string> ids;
  const auto doc = parse_quietly(body);
  if (!doc) return ids;
  const json::Value* data = doc->find("data");
  if (data == nullptr || !data->is_array()) return ids;
  for (const json::Value& e : data->as_array()) {
    // find() gives null for an element that is not an object, so such entries are skipped like
    // those without an "id".
    const json::Value* id = e.find("id");
    if (id != nullptr && id->is_string()) ids.push_back(id->as_string());
  }
  return ids;
}

}  // namespace vireton::engine
