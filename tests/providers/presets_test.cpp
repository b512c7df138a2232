/*
 * Turns a provider name, an optional model and base URL, and an environment into an engine, and
 * checks what comes out. Most tests go through `resolve`, which hands the environment over as a
 * map; the last one takes the route through `provider_entry_points` and `build_engine`. One test
 * sends a real request to a loopback server to see which URL and header the resolved settings lead
 * to.
 */
#include "vireton/providers/presets.h"

#include <gtest/gtest.h>

#include "engine/http_engine_test_util.h"
#include "support/env.h"
#include "support/fake_http_server.h"
#include "vireton/providers/openai_compat.h"

namespace vireton::providers {
namespace {

using engine::test::error_of;
using vireton::testing::env_of;

// The cast back to the concrete type gives access to `base_url()`; it yields null if another
// engine type comes back. Errors from `resolve_provider` pass through, so callers wrap the call in
// `error_of`.
std::shared_ptr<OpenAiCompatEngine> resolve(std::string_view provider,
                                            std::map<std::string, std::string> env,
                                            std::optional<std::string> model = std::nullopt,
                                            std::optional<std::string> base = std::nullopt) {
  auto engine = resolve_provider(provider, model, base, 8192, env_of(std::move(env)));
  return std::dynamic_pointer_cast<OpenAiCompatEngine>(engine);
}

// The order is part of the contract, because the unknown-provider message lists the names in the
// same order.
TEST(Presets, ThirteenInOrderFoundExactly) {
  std::vector<std::string_view> names;
  for (const ProviderPreset& p : provider_presets()) names.push_back(p.name);
  EXPECT_EQ(names, (std::vector<std::string_view>{"anthropic", "groq", "nvidia", "gemini",
                                                  "cerebras", "openrouter", "qwen", "fireworks",
                                                  "mistral", "together", "ollama", "openwebui",
                                                  "local"}));
  for (const ProviderPreset& p : provider_presets()) {
    EXPECT_TRUE(p.base_url.starts_with("https://") || p.base_url.starts_with("http://localhost:"))
        << p.name;
    EXPECT_FALSE(p.base_url.ends_with("/")) << p.name;
  }
  EXPECT_EQ(find_provider_preset("Groq"), nullptr);
  EXPECT_EQ(find_provider_preset(" groq"), nullptr);
  EXPECT_EQ(error_of([] { resolve("Groq", {}); }).message(),
            "unknown provider Groq; pick one of: anthropic, groq, nvidia, gemini, cerebras, "
            "openrouter, qwen, fireworks, mistral, together, ollama, openwebui, local");
}

TEST(Presets, BaseUrlFromHostVariables) {
  struct Case {
    const char* provider;
    std::map<std::string, std::string> env;
    std::optional<std::string> base;
    std::string want;
  };
  const Case cases[] = {
      {"ollama", {{"OLLAMA_HOST", "gpu-box"}}, std::nullopt, "http://gpu-box:11434/v1"},
      {"ollama", {{"OLLAMA_HOST", " gpu-box:9000 "}}, std::nullopt, "http://gpu-box:9000/v1"},
      {"local", {{"LOCAL_LLM_HOST", "https://h:8443/v1/"}}, std::nullopt, "https://h:8443/v1"},
      {"openwebui", {{"OPENWEBUI_HOST", "   "}, {"OPENWEBUI_API_KEY", "k"}}, "",
       "http://localhost:3000/api"},
      {"openwebui", {{"OPENWEBUI_API_KEY", "k"}}, std::nullopt, "http://localhost:3000/api"},
      {"ollama", {{"OLLAMA_HOST", "gpu-box"}}, "http://other:1/v1", "http://other:1/v1"},
      {"ollama", {{"OLLAMA_HOST", "\xff"}}, std::nullopt, "http://localhost:11434/v1"},
      {"groq", {{"GROQ_API_KEY", ""}, {"OLLAMA_HOST", "x"}}, std::nullopt,
       "https://api.groq.com/openai/v1"},
  };
  for (const Case& c : cases) {
    std::optional<std::string> base = c.base;
    // An empty base in the table means none was given.
    if (base && base->empty()) base.reset();
    // The model is passed because openwebui has no default one and would fail before its URL could
    // be checked.
    auto engine = resolve(c.provider, c.env, "m", base);
    ASSERT_NE(engine, nullptr);
    EXPECT_EQ(engine->base_url(), c.want) << c.provider;
  }
}

TEST(Presets, KeyBeforeModelAndDefaults) {
  // Key and model are both missing here, and the key is the one reported.
  const Error no_key = error_of([] { resolve("openwebui", {}); });
  EXPECT_EQ(no_key.message(), "OPENWEBUI_API_KEY is not set (needed for --engine / --provider openwebui)");
  EXPECT_EQ(no_key.chain().size(), 2U);
  // The byte 0xFE cannot occur in UTF-8, so the key counts as unset. An empty key, as in the
  // `groq` case further down, is accepted.
  EXPECT_EQ(error_of([] { resolve("groq", {{"GROQ_API_KEY", "\xfe"}}); }).message(),
            "GROQ_API_KEY is not set (needed for --engine / --provider groq)");
  EXPECT_EQ(error_of([] { resolve("openwebui", {{"OPENWEBUI_API_KEY", "k"}}); }).message(),
            "provider openwebui has no default model; pass --model");
  EXPECT_EQ(resolve("groq", {{"GROQ_API_KEY", ""}}, "")->name(), "groq:qwen/qwen3.6-27b");
  EXPECT_EQ(resolve("local", {})->name(), "local:local-model");
  EXPECT_EQ(resolve("ollama", {}, "mine")->name(), "ollama:mine");
}

// The key goes in the Authorization header, unchanged, to the chosen URL.
TEST(Presets, KeyReachesTheServerAsBearer) {
  vireton::testing::FakeHttpServer server;
  server.enqueue({.body = R"({"choices":[{"message":{"content":"x"}}]})"});
  auto engine = resolve("mistral", {{"MISTRAL_API_KEY", " k 1 "}}, std::nullopt, server.url("/v1/"));
  engine::EngineRequest r;
  r.max_tokens = 1;
  engine->complete(r);
  // Two blanks: one belongs to the scheme, the other is the key's own first character.
  EXPECT_EQ(server.requests().at(0).header("authorization"), "Bearer  k 1 ");
  EXPECT_EQ(server.requests().at(0).target, "/v1/chat/completions");
}

TEST(Presets, EntryPointsServeTheFactory) {
  const EnvLookup env = env_of({{"CEREBRAS_API_KEY", "k"}});
  engine::FactoryContext context{.env = env, .providers = provider_entry_points(env), .notice = {}};
  engine::EngineSettings settings{.engine = engine::EngineKind::cerebras};
  EXPECT_EQ(engine::build_engine(settings, context)->name(), "cerebras:gpt-oss-120b");
  // With the `openai` kind, `settings.provider` picks the preset, so the name starts with `local`.
  settings.engine = engine::EngineKind::openai;
  settings.provider = "local";
  settings.model = "q";
  EXPECT_EQ(engine::build_engine(settings, context)->name(), "local:q");
}

}  // namespace
}  // namespace vireton::providers
