/*
 * Chooses and builds one engine from the run's settings, and can wrap it so that failed calls are
 * retried. build_engine takes a different path per kind: some engines are constructed here, others
 * come from functions the caller supplies in the context, and the anthropic kind turns into the
 * retrieval engine when it has no key. Environment values are read through the context's lookup
 * rather than from the process directly, and text that is not UTF-8 counts as unset.
 */
#include "vireton/engine/factory.h"

#include <fmt/core.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <utility>

#include "vireton/base/error.h"
#include "vireton/base/utf8.h"
#include "vireton/engine/anthropic.h"
#include "vireton/engine/ollama.h"
#include "vireton/engine/resilience.h"
#include "vireton/engine/retrieval.h"

namespace vireton::engine {

namespace {

// A variable's value when it is set and valid UTF-8.
std::optional<std::string> unicode_var(const EnvLookup& env, std::string_view name) {
  std::optional<std::string> value = env(name);
  if (value && !utf8::is_valid(*value)) return std::nullopt;
  return value;
}

void notice_once_on_stderr(std::string_view line) {
  static std::atomic<bool> told{false};
  // exchange returns the old flag, so of several threads arriving together one prints. Later calls
  // are silent even when their line differs.
  if (told.exchange(true)) return;
  fmt::print(stderr, "{}\n", line);
  std::fflush(stderr);
}

Error not_available(EngineKind kind) {
  return Error::format("the {} engine is not available in this build", engine_kind_value(kind));
}

// The model of the anthropic and ollama kinds: `--model` when given (an
// empty one too), else the environment's, else the default.
std::string model_or_env(const EngineSettings& s, std::string_view default_model,
                         const EnvLookup& env) {
  if (s.model) return *s.model;
  return model_from_env(default_model, env);
}

// Forwards the model and base URL still optional, so an absent one reaches the resolver as absent;
// the environment's model names are not consulted here.
EnginePtr openai_compatible(const EngineSettings& s, std::string_view provider,
                            const FactoryContext& context) {
  // Calling an empty std::function would throw std::bad_function_call, which tells the user
  // nothing about the engine.
  if (!context.providers.resolve_provider) throw not_available(s.engine);
  return context.providers.resolve_provider(provider, s.model, s.openai_base_url, s.max_tokens);
}

}  // namespace

std::string model_from_env(std::string_view default_model, const EnvLookup& env) {
  for (const std::string_view name : {"VIRETON_MODEL", "SARNOVEL_MODEL"}) {
    std::optional<std::string> value = unicode_var(env, name);
    // Blankness is tested on the trimmed text but the raw value is returned: with VIRETON_MODEL="
    // " and SARNOVEL_MODEL=" qwen " the result is " qwen ", spaces included.
    if (value && !utf8::trim_white_space(*value).empty()) return *value;
  }
  return std::string(default_model);
}

std::string env_var_or_default(std::string_view name, std::string_view default_value,
                               const EnvLookup& env) {
  std::optional<std::string> value = unicode_var(env, name);
  // An empty value is kept here, where model_from_env would pass over it.
  return value ? *value : std::string(default_value);
}

EnginePtr build_engine(const EngineSettings& s, const FactoryContext& context) {
  switch (s.engine) {
    case EngineKind::anthropic: {
      std::optional<std::string> key = unicode_var(context.env, "ANTHROPIC_API_KEY");
      if (!key || key->empty()) {
        // Say so, so that a run without a model is never taken for one with.
        if (context.notice) {
          context.notice(kNoAnthropicKeyNotice);
        } else {
          notice_once_on_stderr(kNoAnthropicKeyNotice);
        }
        return std::make_shared<RetrievalEngine>();
      }
      return std::make_shared<AnthropicEngine>(std::make_shared<net::HttpClient>(), std::move(*key),
                                               model_or_env(s, "claude-opus-5", context.env),
                                               s.anthropic_base_url);
    }
    case EngineKind::ollama:
      return std::make_shared<OllamaEngine>(model_or_env(s, "qwen3-coder:30b", context.env),
                                            std::make_shared<net::HttpClient>(),
                                            OllamaOptions{s.ollama_base_url, s.ollama_num_ctx,
                                                          s.ollama_native_tools, s.ollama_think});
    case EngineKind::groq:
    case EngineKind::gemini:
    case EngineKind::openrouter:
    case EngineKind::nvidia:
    case EngineKind::cerebras:
    case EngineKind::qwen:
    case EngineKind::fireworks:
    case EngineKind::mistral:
    case EngineKind::together:
      // The kind's own value serves as the provider name, so the provider setting has no effect
      // for these kinds.
      return openai_compatible(s, engine_kind_value(s.engine), context);
    case EngineKind::openai:
      return openai_compatible(s, s.provider ? std::string_view(*s.provider) : "groq", context);
    case EngineKind::zelto:
      if (!context.providers.zelto_engine_new) throw not_available(s.engine);
      return context.providers.zelto_engine_new(s.model, s.openai_base_url, s.max_tokens);
    case EngineKind::retrieval:
      return std::make_shared<RetrievalEngine>();
    case EngineKind::none:
      // Leaves the switch for the throw below, which a number outside the enumeration would reach
      // too.
      break;
  }
  throw Error("this command needs an engine; pass --engine");
}

EnginePtr build_resilient_engine(const EngineSettings& settings, const FactoryContext& context) {
  using std::chrono::milliseconds;
  using std::chrono::seconds;
  // Three attempts leave two gaps; doubling from 500 ms gives 500 ms and 1 s, under the 8 s
  // ceiling.
  const ResilienceSettings fixed{.max_attempts = 3,
                                 .failure_threshold = 3,
                                 .initial_backoff = milliseconds(500),
                                 .max_backoff = seconds(8),
                                 .cooldown = seconds(30)};
  return std::make_shared<ResilientEngine>(build_engine(settings, context), fixed);
}

}  // namespace vireton::engine
