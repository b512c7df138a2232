#pragma once
// The run configuration: which engine to reach and where, the model, the
// workspace and the step and token limits. Built once from the command line
// and the environment; copied freely after that.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "vireton/base/env.h"
#include "vireton/engine/engine_kind.h"

namespace vireton::app {

struct Cli;
struct LoopArgs;

// Members keep the order of the text form. A plain Config{} holds the
// built-in defaults without looking at the environment.
struct Config {
  engine::EngineKind engine = engine::EngineKind::anthropic;
  std::optional<std::string> model;
  std::string anthropic_base_url{engine::kDefaultAnthropicBaseUrl};
  std::string ollama_base_url{engine::kDefaultOllamaBaseUrl};
  bool ollama_native_tools = true;
  std::optional<std::uint32_t> ollama_num_ctx = 32768;
  std::optional<bool> ollama_think;
  std::optional<std::string> provider;
  std::optional<std::string> openai_base_url;
  std::filesystem::path workspace = ".";
  std::uint64_t max_steps = 20;
  std::uint64_t target_steps = 6;
  std::uint32_t max_tokens = 8192;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> compact_at;

  bool operator==(const Config&) const = default;
};

// `ANTHROPIC_BASE_URL` unchanged when set and valid UTF-8, else the default.
std::string anthropic_base_url_from(const EnvLookup& env);

// `OLLAMA_HOST` trimmed, without trailing slashes, given "http://" when it
// holds no "://" and ":11434" when it then holds fewer than two colons; the
// default when unset, not valid UTF-8 or empty after trimming.
std::string ollama_base_url_from(const EnvLookup& env);

// The defaults with the two endpoints read from the environment. Never fails.
Config default_config(const EnvLookup& env);

// The Config of a run: the defaults, then the global options and, for the
// subcommands with run options, the token and context settings among them.
// The step limits stay at their defaults: a run's steps travel in LoopArgs.
Config build_config(const Cli& cli, const EnvLookup& env);

// An independent copy for a longer-lived owner.
inline Config clone_config(const Config& config) { return config; }

// The text form ("Config { engine: Anthropic, model: None, ... }"). Equal
// configurations give equal bytes: runs compare it.
std::string config_text(const Config& config);

// The text that binds conversation checkpoints to a run's settings: the
// text form of `config` with its workspace made canonical and its URLs
// without credentials, then the run options.
std::string execution_policy_identity(const Config& config, const LoopArgs& run);

}  // namespace vireton::app
