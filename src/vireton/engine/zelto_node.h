#pragma once
// What the program reads of a Zelto node's two model documents: the engine
// descriptor (GET /api/engines) with its validation, and the OpenAI-style
// models list (GET /v1/models). None of these makes a request.

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/base/env.h"
#include "vireton/engine/engine_kind.h"

namespace vireton::engine {

// The node's address when none is configured.
inline constexpr std::string_view kDefaultZeltoNodeUrl = "http://127.0.0.1:9090";

// Trimmed, trailing "/" removed, one trailing "/v1" removed, trailing "/"
// removed again; the default node address when nothing is left.
std::string normalize_zelto_base_url(std::string_view text);

// The settings the engine and the board share, read the same way by both.
// ZELTO_BASE_URL trimmed of white space; none when unset, not UTF-8 or
// empty after trimming.
std::optional<std::string> zelto_base_url_setting(const EnvLookup& env);
// ZELTO_CONSOLE_KEY trimmed of white space; none when unset, not UTF-8 or
// empty after trimming (an empty key would only be refused by the node).
std::optional<std::string> zelto_console_key(const EnvLookup& env);

// The name trimmed of white space, then every trailing ".gguf" removed.
std::string zelto_model_stem(std::string_view name);

// Throws the first fault of the descriptor, labelled "Zelto".
void validate_engine_descriptor(std::string_view body);

// The string elements of the top-level "models" array; empty when there
// is none.
std::vector<std::string> engine_descriptor_model_ids(std::string_view body);

// The "id" strings of the objects in the top-level "data" array; empty
// when there is none.
std::vector<std::string> parse_v1_models_reply(std::string_view body);

}  // namespace vireton::engine
