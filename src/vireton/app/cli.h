#pragma once
// The parsed command line: the grammar of `vireton` and the records a parse
// yields. The command line is parsed once; everything after works from Cli.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "vireton/app/cli_grammar.h"
#include "vireton/app/run_options.h"
#include "vireton/engine/engine_kind.h"

namespace vireton::app {

struct RecoveryArgs {
  bool persist_conversation = false;
  std::optional<std::string> resume_mission;

  bool operator==(const RecoveryArgs&) const = default;
};

// Recovery is requested when either option is given.
inline bool recovery_requested(const RecoveryArgs& r) {
  return r.persist_conversation || r.resume_mission.has_value();
}

struct FieldCommand {
  std::optional<std::filesystem::path> dir;
  bool operator==(const FieldCommand&) const = default;
};
struct ChatCommand {
  std::string prompt;
  bool operator==(const ChatCommand&) const = default;
};
struct IndexCommand {
  bool full = false;
  std::optional<std::string> lookup;
  bool operator==(const IndexCommand&) const = default;
};
struct VerifyCommand {
  bool operator==(const VerifyCommand&) const = default;
};
struct PlanCommand {
  std::string task;
  bool operator==(const PlanCommand&) const = default;
};
struct TaskCommand {
  std::string task;
  RecoveryArgs recovery;
  LoopArgs loop_args;
  bool operator==(const TaskCommand&) const = default;
};
struct ReplCommand {
  std::optional<std::string> task;
  RecoveryArgs recovery;
  LoopArgs loop_args;
  bool operator==(const ReplCommand&) const = default;
};
struct EvalCommand {
  std::optional<std::filesystem::path> cases;
  std::vector<std::string> case_ids;
  std::optional<std::uint64_t> limit;
  bool continue_after_agent_error = false;
  std::string experiment_arm;
  std::optional<std::filesystem::path> checkpoint;
  bool resume = false;
  LoopArgs loop_args;
  bool operator==(const EvalCommand&) const = default;
};
struct AcpCommand {
  RecoveryArgs recovery;
  LoopArgs loop_args;
  bool operator==(const AcpCommand&) const = default;
};
struct ServeCommand {
  RecoveryArgs recovery;
  LoopArgs loop_args;
  bool operator==(const ServeCommand&) const = default;
};

// One variant per subcommand, in the order of matching and of dispatch.
using CliCommand = std::variant<FieldCommand, ChatCommand, IndexCommand, VerifyCommand,
                                PlanCommand, TaskCommand, ReplCommand, EvalCommand, AcpCommand,
                                ServeCommand>;

struct Cli {
  CliCommand command;
  std::filesystem::path workspace;
  engine::EngineKind engine = engine::EngineKind::anthropic;
  // `--engine` was given (even as its default value).
  bool engine_given = false;
  std::optional<std::string> model;
  std::optional<std::string> provider;
  std::optional<std::string> base_url;
  bool verbose = false;

  bool operator==(const Cli&) const = default;
};

// The subcommand's name ("task", "eval", ...).
std::string_view command_name(const CliCommand& command);
// The run options of the subcommands that carry them, else null.
const LoopArgs* loop_args_of(const CliCommand& command);
// The recovery options of the subcommands that carry them, else null.
const RecoveryArgs* recovery_of(const CliCommand& command);

// Adds the "RecoveryArgs" options after the command's own arguments.
CommandDef recovery_args_define(CommandDef cmd);
RecoveryArgs recovery_args_extract(const ArgMatches& matches);

// The complete grammar of `vireton`, built afresh on every call.
CommandDef build_cli_command();

// What the command line ends with when it yields no Cli: help or version on
// stdout with status 0, or a usage error on stderr with status 2.
struct CliExit {
  int status = 0;
  std::string out;
  std::string err;
};

// Parses the process arguments (args[0] is the program path) and reads the
// matches back into Cli. Nothing is printed here; the caller writes a
// CliExit's texts and ends the process with its status.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args);

}  // namespace vireton::app
