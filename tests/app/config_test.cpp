#include "vireton/app/config.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "support/env.h"
#include "support/temp_dir.h"
#include "vireton/app/cli.h"
#include "vireton/app/run_options.h"

namespace vireton::app {
namespace {

using engine::EngineKind;

using testing::env_of;

const EnvLookup kNoEnv = env_of({});

Cli parsed(const std::vector<std::string>& words) {
  std::vector<std::string> args = {"vireton"};
  for (const std::string& w : words) args.push_back(w);
  auto result = parse_cli(args);
  if (auto* exit = std::get_if<CliExit>(&result)) {
    ADD_FAILURE() << exit->err;
    return {};
  }
  return std::get<Cli>(result);
}

struct HostCase {
  std::optional<std::string> value;  // nothing: unset
  std::string expected;
};

TEST(Config, OllamaHostIsNormalised) {
  const std::string fallback = "http://127.0.0.1:11434";
  const std::vector<HostCase> cases = {
      {std::nullopt, fallback},
      {"", fallback},
      {" \t\n ", fallback},
      {"///", fallback},
      {" / ", fallback},
      {"\xff", fallback},  // not UTF-8 counts as unset
      {"gpu-box", "http://gpu-box:11434"},
      {"  gpu-box\t", "http://gpu-box:11434"},
      {"\xe3\x80\x80gpu-box\xc2\xa0", "http://gpu-box:11434"},  // Unicode white space
      {"10.0.0.5", "http://10.0.0.5:11434"},
      {"gpu-box:8080/", "http://gpu-box:8080"},
      {"https://gpu-box", "https://gpu-box:11434"},
      {"ftp://gpu-box/", "ftp://gpu-box:11434"},
      {"http://gpu-box:9999///", "http://gpu-box:9999"},
      {"[::1]", "http://[::1]"},
      {"[::1]:8080", "http://[::1]:8080"},
      {"http://[fe80::1]", "http://[fe80::1]"},
      {"http://[::1]:7000/", "http://[::1]:7000"},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const EnvLookup env = c.value ? env_of({{"OLLAMA_HOST", *c.value}}) : kNoEnv;
    EXPECT_EQ(ollama_base_url_from(env), c.expected);
    EXPECT_EQ(default_config(env).ollama_base_url, c.expected);
  }
}

TEST(Config, AnthropicBaseUrlIsTakenUnchanged) {
  const std::string fallback = "https://api.anthropic.com";
  const std::vector<HostCase> cases = {
      {std::nullopt, fallback},
      {"", ""},
      {" http://127.0.0.1:8080/ ", " http://127.0.0.1:8080/ "},
      {"bad\xc3", fallback},
  };
  for (const HostCase& c : cases) {
    SCOPED_TRACE(c.value.value_or("<unset>"));
    const EnvLookup env = c.value ? env_of({{"ANTHROPIC_BASE_URL", *c.value}}) : kNoEnv;
    EXPECT_EQ(anthropic_base_url_from(env), c.expected);
    EXPECT_EQ(default_config(env).anthropic_base_url, c.expected);
  }
}

struct BuildCase {
  std::vector<std::string> words;
  std::map<std::string, std::string> env;
  std::function<void(Config&)> expected_changes;  // applied to Config{}
};

TEST(Config, BuiltFromOptionsAndEnvironment) {
  const std::vector<BuildCase> cases = {
      // Subcommands without run options keep the defaults.
      {{"chat", "hi"}, {}, [](Config&) {}},
      {{"repl"}, {}, [](Config&) {}},
      {{"-e", "zelto", "-m", "qwen3", "--provider", "groq", "--base-url", "http://n:1/v1", "-w",
        "../repo", "verify"},
       {{"OLLAMA_HOST", "box"}, {"ANTHROPIC_BASE_URL", "http://127.0.0.1:9/"}},
       [](Config& c) {
         c.engine = EngineKind::zelto;
         c.model = "qwen3";
         c.provider = "groq";
         c.openai_base_url = "http://n:1/v1";
         c.workspace = "../repo";
         c.ollama_base_url = "http://box:11434";
         c.anthropic_base_url = "http://127.0.0.1:9/";
       }},
      // The model variables are the engine factory's, not the Config's.
      {{"plan", "x"}, {{"VIRETON_MODEL", "m"}, {"SARNOVEL_MODEL", "s"}}, [](Config&) {}},
      // Run options reach the token and context members; the step limits
      // stay at their defaults.
      {{"task", "x", "--max-steps", "50", "--target-steps", "9", "--max-tokens", "100",
        "--num-ctx", "4096", "--no-think", "--context-window", "9000", "--compact-at", "7000"},
       {},
       [](Config& c) {
         c.max_tokens = 100;
         c.ollama_num_ctx = 4096;
         c.ollama_think = false;
         c.context_window = 9000;
         c.compact_at = 7000;
       }},
      {{"eval", "--num-ctx", "0"}, {}, [](Config& c) { c.ollama_num_ctx = 0; }},
      {{"serve", "--max-tokens", "1"}, {}, [](Config& c) { c.max_tokens = 1; }},
  };
  for (const BuildCase& c : cases) {
    SCOPED_TRACE(c.words.front());
    Config expected;
    c.expected_changes(expected);
    EXPECT_EQ(build_config(parsed(c.words), env_of(c.env)), expected);
  }
}

TEST(Config, DefaultTextForm) {
  EXPECT_EQ(config_text(default_config(kNoEnv)),
            "Config { engine: Anthropic, model: None, anthropic_base_url: "
            "\"https://api.anthropic.com\", ollama_base_url: \"http://127.0.0.1:11434\", "
            "ollama_native_tools: true, ollama_num_ctx: Some(32768), ollama_think: None, "
            "provider: None, openai_base_url: None, workspace: \".\", max_steps: 20, "
            "target_steps: 6, max_tokens: 8192, context_window: None, compact_at: None }");
}

TEST(Config, TextFormEscapesTextAndPath) {
  Config c;
  c.engine = EngineKind::openrouter;
  c.model = std::string("q\"b\\s\tt\rr\nn") + '\0' + "z\x01\x7f" + "\xc2\xad\xe2\x80\x8b" +
            "\xe2\x80\xa8" + "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80";
  c.anthropic_base_url = "";
  c.ollama_base_url = "http://[::1]";
  c.ollama_native_tools = false;
  c.ollama_num_ctx = std::nullopt;
  c.ollama_think = false;
  c.provider = "";
  c.openai_base_url = "http://h/v1";
  c.workspace = std::filesystem::path(std::string("C:\\dir\xff/x"));
  c.max_steps = 18446744073709551615u;
  c.target_steps = 0;
  c.max_tokens = 4294967295u;
  c.context_window = 1;
  c.compact_at = 0;
  EXPECT_EQ(config_text(c),
            "Config { engine: Openrouter, model: Some(\"q\\\"b\\\\s\\tt\\rr\\nn\\0z\\u{1}\\u{7f}"
            "\\u{ad}\\u{200b}\\u{2028}\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80\"), "
            "anthropic_base_url: \"\", ollama_base_url: \"http://[::1]\", "
            "ollama_native_tools: false, ollama_num_ctx: None, ollama_think: Some(false), "
            "provider: Some(\"\"), openai_base_url: Some(\"http://h/v1\"), "
            "workspace: \"C:\\\\dir\\xff/x\", max_steps: 18446744073709551615, target_steps: 0, "
            "max_tokens: 4294967295, context_window: Some(1), compact_at: Some(0) }");
}

TEST(Config, PolicyIdentity) {
  Config here = default_config(kNoEnv);
  here.workspace = std::filesystem::current_path();
  EXPECT_EQ(execution_policy_identity(default_config(kNoEnv), LoopArgs{}),
            config_text(here) +
                ";steps=20;target=6;requests=None;tokens=None;concurrency=1;memory=true;"
                "context=true;compact=true");

  // The step limits show twice: the Config keeps its defaults, the run
  // options carry what was asked.
  const Cli cli = parsed({"-e", "ollama", "-m", "qwen3-coder:30b", "-w", "/src/app", "task", "x",
                          "--max-steps", "50", "--target-steps", "8", "--max-requests", "3",
                          "--max-total-tokens", "100000", "--max-concurrency", "2", "--no-memory",
                          "--no-compaction", "--no-think"});
  const Config config = build_config(cli, env_of({{"OLLAMA_HOST", "gpu:11500"}}));
  EXPECT_EQ(execution_policy_identity(config, *loop_args_of(cli.command)),
            "Config { engine: Ollama, model: Some(\"qwen3-coder:30b\"), anthropic_base_url: "
            "\"https://api.anthropic.com\", ollama_base_url: \"http://gpu:11500\", "
            "ollama_native_tools: true, ollama_num_ctx: Some(32768), ollama_think: Some(false), "
            "provider: None, openai_base_url: None, workspace: \"/src/app\", max_steps: 20, "
            "target_steps: 6, max_tokens: 8192, context_window: None, compact_at: None };"
            "steps=50;target=8;requests=Some(3);tokens=Some(100000);concurrency=2;memory=false;"
            "context=true;compact=false");
}

TEST(Config, PolicyIdentityNamesOneWorkspaceOneWayAndNoCredentials) {
  vireton::testing::TempDir ws;
  std::filesystem::create_directory(ws.path() / "sub");
  Config dotted = default_config(kNoEnv);
  dotted.workspace = ws.path() / "sub" / ".." / ".";
  Config plain = default_config(kNoEnv);
  plain.workspace = std::filesystem::canonical(ws.path());
  EXPECT_EQ(execution_policy_identity(dotted, LoopArgs{}),
            execution_policy_identity(plain, LoopArgs{}));

  Config secret = default_config(env_of({{"ANTHROPIC_BASE_URL", "https://a:s3cret@x.test/?key=k3y"},
                                         {"OLLAMA_HOST", "https://o:s3cret@gpu:1"}}));
  secret.openai_base_url = "https://s3cret@api.test/v1?api_key=k3y";
  const std::string identity = execution_policy_identity(secret, LoopArgs{});
  EXPECT_EQ(identity.find("s3cret"), std::string::npos) << identity;
  EXPECT_EQ(identity.find("k3y"), std::string::npos) << identity;
  EXPECT_NE(identity.find("\"https://api.test/v1\""), std::string::npos) << identity;
}

}  // namespace
}  // namespace vireton::app
