#pragma once
// The engine factory: turns the run's engine settings into the engine every
// model call goes through.
//
//   EngineSettings s{.engine = EngineKind::ollama, .model = "qwen3"};
//   EnginePtr engine = build_resilient_engine(s);   // retrying wrapper
//
// The OpenAI-compatible providers and the Zelto node engine are built by a
// room above this one; `main` hands their entry points in through the
// FactoryContext. Without them those engine kinds fail with a plain "not
// available in this build" error.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "vireton/base/env.h"
#include "vireton/engine/engine.h"
#include "vireton/engine/engine_kind.h"

namespace vireton::engine {

// What the factory reads of the run's configuration; the command line
// fills it. Nothing of it is kept after a build.
struct EngineSettings {
  EngineKind engine = EngineKind::anthropic;
  std::optional<std::string> model{};  // `--model` only; no environment fallback here
  std::optional<std::string> provider{};
  std::string anthropic_base_url{kDefaultAnthropicBaseUrl};
  std::string ollama_base_url{kDefaultOllamaBaseUrl};
  bool ollama_native_tools = true;
  std::optional<std::uint32_t> ollama_num_ctx = 32768;
  std::optional<bool> ollama_think{};
  std::optional<std::string> openai_base_url{};
  std::uint32_t max_tokens = 8192;
};

// `resolve_provider`: the OpenAI-compatible engine of a provider preset,
// given the provider name, the model (absent or empty: the preset's), the
// base URL (absent: the preset's) and max_tokens; throws its own errors.
using ResolveProvider =
    std::function<EnginePtr(std::string_view provider, const std::optional<std::string>& model,
                            const std::optional<std::string>& base_url, std::uint32_t max_tokens)>;
// `ZeltoEngine::new`: the Zelto node engine, given the model, the base URL
// and max_tokens; reads the ZELTO_ variables and throws its own errors.
using ZeltoEngineNew =
    std::function<EnginePtr(const std::optional<std::string>& model,
                            const std::optional<std::string>& base_url, std::uint32_t max_tokens)>;

struct ProviderEntryPoints {
  ResolveProvider resolve_provider;
  ZeltoEngineNew zelto_engine_new;
};

// Tells the user something once on standard error (one line, no line feed).
using FactoryNotice = std::function<void(std::string_view line)>;

// Where a build looks things up. The defaults give no environment and no
// provider entry points; `main` passes the process's own.
struct FactoryContext {
  EnvLookup env = no_env();
  ProviderEntryPoints providers;
  // Told when `--engine anthropic` falls back to the retrieval engine; by
  // default written to stderr once per process.
  FactoryNotice notice;
};

// The line written when the anthropic kind has no usable key.
inline constexpr std::string_view kNoAnthropicKeyNotice =
    "ANTHROPIC_API_KEY is missing or empty; using the retrieval engine, which answers "
    "without a language model";

// One engine chosen by the settings' kind. Opens no connection.
EnginePtr build_engine(const EngineSettings& settings, const FactoryContext& context = {});
// The same inside a ResilientEngine (3 attempts, circuit opens after 3
// failed calls, back-off 0.5 s doubling to 8 s, 30 s cool-down). Errors
// pass through unchanged and build no wrapper.
EnginePtr build_resilient_engine(const EngineSettings& settings,
                                 const FactoryContext& context = {});

// VIRETON_MODEL, else SARNOVEL_MODEL, each only when set, valid UTF-8 and
// not blank (returned untrimmed); else the default.
std::string model_from_env(std::string_view default_model, const EnvLookup& env);
// The variable's value when set and valid UTF-8 (empty counts), else the
// default.
std::string env_var_or_default(std::string_view name, std::string_view default_value,
                               const EnvLookup& env);

}  // namespace vireton::engine
