#pragma once
// The run options shared by the subcommands that run the agent (`task`,
// `repl`, `eval`, `acp`, `serve`): their grammar and the record that holds
// their values.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>

#include "vireton/app/cli_grammar.h"

namespace vireton::app {

struct LoopArgs {
  std::uint64_t max_steps = 20;
  std::uint64_t target_steps = 6;
  std::optional<std::filesystem::path> trace;
  bool dry_run = false;
  bool no_judge = false;
  bool no_context = false;
  bool no_memory = false;
  bool no_compaction = false;
  std::optional<std::filesystem::path> replay_responses;
  std::optional<std::filesystem::path> mcp_config;
  std::uint32_t max_tokens = 8192;
  std::optional<std::uint32_t> context_window;
  std::optional<std::uint32_t> compact_at;
  std::optional<std::uint64_t> max_requests;
  std::optional<std::uint64_t> max_total_tokens;
  std::uint64_t max_concurrency = 1;
  std::uint32_t num_ctx = 32768;
  bool no_think = false;
  bool delegate = false;
  bool collect_exchanges = false;
  std::optional<std::filesystem::path> environment_export;

  bool operator==(const LoopArgs&) const = default;
};

// Adds the "LoopArgs" options, in their declared order, after the
// command's own arguments.
CommandDef loop_args_define(CommandDef cmd);

// Reads the run options back from a subcommand's matches; a member without
// a value is an error carrying a CommandLineError.
LoopArgs loop_args_extract(const ArgMatches& matches);

// An independent copy for a longer-lived owner (a session, an eval case).
inline LoopArgs clone_run_options(const LoopArgs& args) { return args; }

}  // namespace vireton::app
