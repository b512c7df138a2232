/*
 * Turns a provider name into a ready chat-completions engine. The name picks a row of a fixed
 * table, and that row supplies the address, the default model and the key variable wherever the
 * caller gives nothing better. The address is settled first, then the key, then the model, and a
 * failure at the name, key or model step throws before an engine is built. The entry points wrap
 * the same resolution, and the Zelto engine's creation, in closures that carry their own copy of
 * the environment lookup.
 */
#include "vireton/providers/presets.h"

#include <fmt/core.h>

#include <algorithm>
#include <array>

#include "vireton/base/utf8.h"
#include "vireton/providers/openai_compat.h"
#include "vireton/providers/zelto_engine.h"

namespace vireton::providers {

namespace {

// Rows hold views of string literals, so pointers and spans into the table stay good for the whole
// run. Keep the array size equal to the number of rows: a size too large leaves blank rows, and an
// empty provider name would then match one.
constexpr std::array<ProviderPreset, 13> kPresets = {{
    {"anthropic", "https://api.anthropic.com/v1", "claude-sonnet-5", "ANTHROPIC_API_KEY"},
    {"groq", "https://api.groq.com/openai/v1", "qwen/qwen3.6-27b", "GROQ_API_KEY"},
    {"nvidia", "https://integrate.api.nvidia.com/v1", "qwen/qwen3-coder-480b-a35b-instruct",
     "NVIDIA_API_KEY"},
    {"gemini", "https://generativelanguage.googleapis.com/v1beta/openai", "gemini-3.6-flash",
     "GEMINI_API_KEY"},
    {"cerebras", "https://api.cerebras.ai/v1", "gpt-oss-120b", "CEREBRAS_API_KEY"},
    {"openrouter", "https://openrouter.ai/api/v1", "meta-llama/llama-3.3-70b-instruct:free",
     "OPENROUTER_API_KEY"},
    {"qwen", "https://dashscope-intl.aliyuncs.com/compatible-mode/v1", "qwen3-coder-flash",
     "DASHSCOPE_API_KEY"},
    {"fireworks", "https://api.fireworks.ai/inference/v1",
     "accounts/fireworks/models/deepseek-v4-flash", "FIREWORKS_API_KEY"},
    {"mistral", "https://api.mistral.ai/v1", "mistral-small-latest", "MISTRAL_API_KEY"},
    {"together", "https://api.together.xyz/v1", "meta-llama/Llama-3.3-70B-Instruct-Turbo",
     "TOGETHER_API_KEY"},
    {"ollama", "http://localhost:11434/v1", "qwen2.5-coder:7b", std::nullopt},
    {"openwebui", "http://localhost:3000/api", "", "OPENWEBUI_API_KEY"},
    {"local", "http://localhost:8000/v1", "local-model", std::nullopt},
}};

// Ties a local preset to the variable that can move it to another host. The preset text must equal
// a name in kPresets, or the row is never used.
struct LocalHost {
  std::string_view preset;
  std::string_view variable;
  std::uint16_t default_port;
  std::string_view suffix;
};
constexpr std::array<LocalHost, 3> kLocalHosts = {{
    {"ollama", "OLLAMA_HOST", 11434, "/v1"},
    {"openwebui", "OPENWEBUI_HOST", 3000, "/api"},
    {"local", "LOCAL_LLM_HOST", 8000, "/v1"},
}};

// The base URL a local server's host variable names, when it names one.
std::optional<std::string> local_base_url(const LocalHost& host, const EnvLookup& env) {
  const std::optional<std::string> raw = env(host.variable);
  // An unset variable and one that is not UTF-8 both name nothing, so the preset's own address
  // stays in force.
  if (!raw || !utf8::is_valid(*raw)) return std::nullopt;
  std::string url(utf8::trim_white_space(*raw));
  if (url.empty()) return std::nullopt;
  // The scheme has to be in place before the colons are counted below, because that count includes
  // the scheme's own colon.
  if (url.find("://") == std::string::npos) url = fmt::format("http://{}", url);
  while (!url.empty() && url.back() == '/') url.pop_back();
  if (std::count(url.begin(), url.end(), ':') <= 1) {
    url = fmt::format("{}:{}", url, host.default_port);
  }
  if (!url.ends_with(host.suffix)) url = fmt::format("{}{}", url, host.suffix);
  return url;
}

std::string preset_names() {
  std::string out;
  for (const ProviderPreset& p : kPresets) {
    if (!out.empty()) out += ", ";
    out += p.name;
  }
  return out;
}

}  // namespace

std::span<const ProviderPreset> provider_presets() { return kPresets; }

const ProviderPreset* find_provider_preset(std::string_view name) {
  for (const ProviderPreset& p : kPresets) {
    if (p.name == name) return &p;
  }
  return nullptr;
}

engine::EnginePtr resolve_provider(std::string_view provider,
                                   const std::optional<std::string>& model,
                                   const std::optional<std::string>& base_url,
                                   std::uint32_t max_tokens, const EnvLookup& env) {
  const ProviderPreset* preset = find_provider_preset(provider);
  if (preset == nullptr) {
    throw Error::format("unknown provider {}; pick one of: {}", provider, preset_names());
  }
  std::string url(preset->base_url);
  // An explicit address wins outright: the host variables are not even read.
  if (base_url) {
    url = *base_url;
  } else {
    for (const LocalHost& host : kLocalHosts) {
      if (host.preset != preset->name) continue;
      if (auto from_env = local_base_url(host, env)) url = std::move(*from_env);
    }
  }
  std::optional<std::string> key;
  // Presets without a key variable, such as ollama, go on with no key. A variable that is set but
  // empty passes this check.
  if (preset->key_var) {
    key = env(*preset->key_var);
    if (!key || !utf8::is_valid(*key)) {
      const char* cause = key ? "environment variable was not valid unicode"
                              : "environment variable not found";
      throw Error(cause).context(fmt::format("{} is not set (needed for --engine / --provider {})",
                                             *preset->key_var, preset->name));
    }
  }
  // An empty model counts as absent. The openwebui row has an empty default, so it needs a model
  // from the caller.
  std::string chosen = model && !model->empty() ? *model : std::string(preset->default_model);
  if (chosen.empty()) {
    throw Error::format("provider {} has no default model; pass --model", preset->name);
  }
  return OpenAiCompatEngine::create(std::string(preset->name), std::move(chosen), std::move(url),
                                    std::move(key), max_tokens, env);
}

engine::ProviderEntryPoints provider_entry_points(EnvLookup env) {
  engine::ProviderEntryPoints points;
  // Captured by value, since the hooks are called after this function has returned and its
  // parameter is gone.
  points.resolve_provider = [env](std::string_view provider,
                                  const std::optional<std::string>& model,
                                  const std::optional<std::string>& base_url,
                                  std::uint32_t max_tokens) {
    return resolve_provider(provider, model, base_url, max_tokens, env);
  };
  points.zelto_engine_new = [env](const std::optional<std::string>& model,
                                  const std::optional<std::string>& base_url,
                                  std::uint32_t max_tokens) -> engine::EnginePtr {
    return ZeltoEngine::create(model, base_url, max_tokens, env);
  };
  return points;
}

}  // namespace vireton::providers
