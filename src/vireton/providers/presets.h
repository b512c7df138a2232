#pragma once
// The provider presets: endpoint, default model and key variable of every
// chat-completions service the engine kinds name, and their resolution into
// a ready OpenAiCompatEngine.
//
//   EnginePtr e = resolve_provider("groq", std::nullopt, std::nullopt, 8192, env);
//   FactoryContext ctx{.env = env, .providers = provider_entry_points(env)};

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "vireton/base/env.h"
#include "vireton/engine/factory.h"

namespace vireton::providers {

struct ProviderPreset {
  std::string_view name;
  std::string_view base_url;
  std::string_view default_model;  // empty: none, --model is needed
  std::optional<std::string_view> key_var;
};

// The thirteen presets, in the order the unknown-provider message lists them.
std::span<const ProviderPreset> provider_presets();
// Exact, case-sensitive.
const ProviderPreset* find_provider_preset(std::string_view name);

// The engine of a preset: an absent or empty model takes the preset's
// default, an absent base URL the preset's (or, for the local servers,
// their host variable's). Throws "unknown provider …", "{VAR} is not set
// (needed for --engine / --provider {name})" or "provider {} has no
// default model; pass --model".
engine::EnginePtr resolve_provider(std::string_view provider,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& base_url,
                                   std::uint32_t max_tokens, const EnvLookup& env);

// The factory's hooks for the provider kinds and the Zelto node, reading `env`.
engine::ProviderEntryPoints provider_entry_points(EnvLookup env);

}  // namespace vireton::providers
