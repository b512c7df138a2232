#include "vireton/engine/factory.h"

#include <map>

#include <fmt/core.h>
#include <gtest/gtest.h>

#include "engine/http_engine_test_util.h"
#include "support/env.h"
#include "support/fake_http_server.h"
#include "vireton/engine/anthropic.h"
#include "vireton/engine/ollama.h"
#include "vireton/engine/resilience.h"
#include "vireton/engine/retrieval.h"

namespace vireton::engine {
namespace {

using test::error_of;

using vireton::testing::env_of;

struct Built {
  EnginePtr engine;
  std::vector<std::string> notices;
};

Built build(const EngineSettings& s, std::map<std::string, std::string> vars,
            ProviderEntryPoints providers = {}) {
  Built out;
  FactoryContext context{.env = env_of(std::move(vars)),
                         .providers = std::move(providers),
                         .notice = [&](std::string_view line) { out.notices.emplace_back(line); }};
  out.engine = build_engine(s, context);
  return out;
}

TEST(EngineFactory, AnthropicWithoutAUsableKeySaysItFallsBack) {
  const std::map<std::string, std::string> no_key[] = {
      {}, {{"ANTHROPIC_API_KEY", ""}}, {{"ANTHROPIC_API_KEY", "sk-\xFF"}}};
  for (const auto& vars : no_key) {
    const Built b = build({.engine = EngineKind::anthropic}, vars);
    EXPECT_NE(dynamic_cast<RetrievalEngine*>(b.engine.get()), nullptr);
    EXPECT_EQ(b.engine->name(), "retrieval");
    EXPECT_EQ(b.notices, std::vector<std::string>{std::string(kNoAnthropicKeyNotice)});
  }
}

TEST(EngineFactory, ModelOfTheAnthropicAndOllamaKinds) {
  struct Case {
    EngineKind kind;
    std::optional<std::string> model;
    std::map<std::string, std::string> vars;
    std::string label;
  };
  const std::pair<std::string, std::string> key = {"ANTHROPIC_API_KEY", "sk-x"};
  const Case cases[] = {
      {EngineKind::anthropic, std::nullopt, {key}, "anthropic:claude-opus-5"},
      {EngineKind::anthropic, std::nullopt, {key, {"VIRETON_MODEL", "claude-x"}}, "anthropic:claude-x"},
      {EngineKind::anthropic, "", {key, {"VIRETON_MODEL", "claude-x"}}, "anthropic:"},
      {EngineKind::ollama, std::nullopt, {}, "ollama:qwen3-coder:30b"},
      {EngineKind::ollama, std::nullopt, {{"VIRETON_MODEL", " \t"}, {"SARNOVEL_MODEL", " llama "}}, "ollama: llama "},
      {EngineKind::ollama, "m", {{"VIRETON_MODEL", "other"}}, "ollama:m"},
  };
  for (const Case& c : cases) {
    const Built b = build({.engine = c.kind, .model = c.model}, c.vars);
    EXPECT_EQ(b.engine->name(), c.label);
    EXPECT_TRUE(b.notices.empty());
  }
}

TEST(EngineFactory, ModelFromEnv) {
  struct Case {
    std::map<std::string, std::string> vars;
    std::string want;
  };
  const Case cases[] = {
      {{}, "dflt"},
      {{{"VIRETON_MODEL", "  "}, {"SARNOVEL_MODEL", "s"}}, "s"},
      {{{"VIRETON_MODEL", "\xE3\x80\x80"}}, "dflt"},  // ideographic space is blank
      {{{"VIRETON_MODEL", "\xFFm"}, {"SARNOVEL_MODEL", "s"}}, "s"},
      {{{"VIRETON_MODEL", " v "}, {"SARNOVEL_MODEL", "s"}}, " v "},
  };
  for (const Case& c : cases) EXPECT_EQ(model_from_env("dflt", env_of(c.vars)), c.want);
  EXPECT_EQ(env_var_or_default("X", "d", env_of({{"X", ""}})), "");
  EXPECT_EQ(env_var_or_default("X", "d", env_of({{"X", "\xFF"}})), "d");
  EXPECT_EQ(env_var_or_default("X", "d", env_of({})), "d");
}

TEST(EngineFactory, OllamaTakesItsSettings) {
  const Built b = build({.engine = EngineKind::ollama,
                         .model = "m",
                         .ollama_base_url = "http://h:1",
                         .ollama_native_tools = false,
                         .ollama_num_ctx = std::nullopt,
                         .ollama_think = false},
                        {});
  const auto* o = dynamic_cast<OllamaEngine*>(b.engine.get());
  ASSERT_NE(o, nullptr);
  EXPECT_EQ(o->options().base_url, "http://h:1");
  EXPECT_EQ(o->options().num_ctx, std::nullopt);
  EXPECT_EQ(o->options().think, false);
  EXPECT_FALSE(o->supports_native_tools());
}

TEST(EngineFactory, AnthropicTakesItsBaseUrlAndSendsTheKeyOnlyInItsHeader) {
  vireton::testing::FakeHttpServer server;
  server.enqueue({.body = R"({"content":[{"type":"text","text":"hi"}],"usage":{"input_tokens":1,"output_tokens":2}})"});
  const std::string secret = "sk-ant-api03-secret-value";
  const Built b = build({.engine = EngineKind::anthropic, .model = "c", .anthropic_base_url = server.url()},
                        {{"ANTHROPIC_API_KEY", secret}});
  EngineRequest r;
  r.messages = {Message{Role::user, {Content::Text{"hello"}}}};
  EXPECT_EQ(response_text(b.engine->complete(r)), "hi");
  const auto requests = server.requests();
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0].header("x-api-key"), secret);
  EXPECT_EQ(test::count_of(requests[0].raw, secret), 1u);
  EXPECT_EQ(requests[0].target, "/v1/messages");
}

TEST(EngineFactory, ProviderKindsWithoutEntryPointsAreNotAvailable) {
  for (const EngineKind kind : {EngineKind::groq, EngineKind::together, EngineKind::openai, EngineKind::zelto}) {
    const Error e = error_of([&] { build({.engine = kind}, {}); });
    EXPECT_EQ(e.message(), fmt::format("the {} engine is not available in this build", engine_kind_value(kind)));
  }
}

TEST(EngineFactory, ProviderKindsGoThroughTheEntryPoints) {
  std::vector<std::string> calls;
  ProviderEntryPoints providers{
      .resolve_provider =
          [&](std::string_view provider, const std::optional<std::string>& model,
              const std::optional<std::string>& base, std::uint32_t max_tokens) -> EnginePtr {
        calls.push_back(fmt::format("resolve {} {} {} {}", provider, model.value_or("-"), base.value_or("-"),
                                    max_tokens));
        return std::make_shared<RetrievalEngine>();
      },
      .zelto_engine_new = [&](const std::optional<std::string>& model, const std::optional<std::string>& base,
                              std::uint32_t max_tokens) -> EnginePtr {
        calls.push_back(fmt::format("zelto {} {} {}", model.value_or("-"), base.value_or("-"), max_tokens));
        throw Error("Zelto needs a model name");
      }};
  build({.engine = EngineKind::gemini, .model = "g", .provider = "ignored", .max_tokens = 5}, {}, providers);
  build({.engine = EngineKind::openai, .openai_base_url = "http://b"}, {}, providers);
  build({.engine = EngineKind::openai, .provider = "mistral"}, {}, providers);
  // The model variables are for the native kinds only.
  build({.engine = EngineKind::groq}, {{"VIRETON_MODEL", "env-model"}}, providers);
  const Error zelto = error_of([&] { build({.engine = EngineKind::zelto, .model = "z"}, {}, providers); });
  EXPECT_EQ(zelto.message(), "Zelto needs a model name");
  EXPECT_EQ(calls, (std::vector<std::string>{"resolve gemini g - 5", "resolve groq - http://b 8192",
                                             "resolve mistral - - 8192", "resolve groq - - 8192",
                                             "zelto z - 8192"}));
}

TEST(EngineFactory, NoneAndRetrieval) {
  EXPECT_EQ(error_of([] { build({.engine = EngineKind::none}, {}); }).message(),
            "this command needs an engine; pass --engine");
  EXPECT_EQ(build({.engine = EngineKind::retrieval}, {{"ANTHROPIC_API_KEY", "k"}}).engine->name(), "retrieval");
}

TEST(EngineFactory, ResilientWrapperWithFixedSettings) {
  FactoryContext context{.env = env_of({}), .providers = {}, .notice = [](std::string_view) {}};
  const EnginePtr e = build_resilient_engine({.engine = EngineKind::ollama, .model = "m"}, context);
  const auto* r = dynamic_cast<ResilientEngine*>(e.get());
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->name(), "ollama:m");
  EXPECT_EQ(r->settings().max_attempts, 3u);
  EXPECT_EQ(r->settings().failure_threshold, 3u);
  EXPECT_EQ(r->settings().initial_backoff, std::chrono::milliseconds(500));
  EXPECT_EQ(r->settings().max_backoff, std::chrono::seconds(8));
  EXPECT_EQ(r->settings().cooldown, std::chrono::seconds(30));
  EXPECT_EQ(r->circuit(), CircuitState{});
  EXPECT_EQ(error_of([&] { build_resilient_engine({.engine = EngineKind::none}, context); }).message(),
            "this command needs an engine; pass --engine");
}

}  // namespace
}  // namespace vireton::engine
