/*
 * Defines the grammar of `vireton` as a tree of CommandDef and turns a successful parse into a
 * Cli. parse_cli hands a fresh tree to the generic parser, then extract_cli reads the matches back
 * by id: the global options from the top-level matches and the rest from the subcommand's own. The
 * ids are plain strings, so each one used when reading must be spelled as it was when defined.
 * Usage faults found while reading back become a CliExit with status 2, like those the parser
 * finds itself. The variant order of CliCommand and the table of command names must also stay in
 * step.
 */
#include "vireton/app/cli.h"

#include <array>
#include <utility>

#include <fmt/core.h>

namespace vireton::app {

namespace {

using engine::EngineKind;
using std::filesystem::path;

// The id is the key that the matches are read back by, while long_name is what the user types
// after `--`. The two may differ, as in `base_url` and `base-url`.
ArgDef option(std::string id, std::string long_name, char short_name, std::string value_name,
               ValueKind kind, std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.long_name = std::move(long_name);
  arg.short_name = short_name;
  arg.value_name = std::move(value_name);
  arg.kind = kind;
  arg.help = std::move(help);
  return arg;
}

// A short name of 0 means that the option has no one-letter form. A flag takes no value: the
// parser stores true when it is typed and fills in false otherwise.
ArgDef flag(std::string id, std::string long_name, std::string help) {
  return option(std::move(id), std::move(long_name), 0, "", ValueKind::flag, std::move(help));
}

// A positional has no long name. The parser assigns bare words to positionals in the order of
// definition, so the order in which a command adds them matters.
ArgDef positional(std::string id, std::string value_name, bool required, std::string help) {
  ArgDef arg;
  arg.id = std::move(id);
  arg.value_name = std::move(value_name);
  arg.kind = ValueKind::text;
  arg.positional = true;
  arg.required = required;
  arg.help = std::move(help);
  return arg;
}

// A task costs a model call before anything else could notice that it
// asks for nothing.
ArgDef task_positional(bool required, std::string help) {
  // The check for blank text happens in the parser's conversion step, so a task of only spaces
  // ends as a usage error before any command runs.
  ArgDef arg = positional("task", "TASK", required, std::move(help));
  arg.not_blank = true;
  return arg;
}

// A global option may be typed before or after the subcommand name. Either way its value lands in
// the top-level matches, which is where extract_cli looks for it.
ArgDef global(ArgDef arg) {
  arg.global = true;
  return arg;
}

CommandDef command(std::string name, std::string about, std::string long_about = {}) {
  CommandDef c;
  c.name = std::move(name);
  c.about = std::move(about);
  c.long_about = std::move(long_about);
  return c;
}

// The order here is the order in which the help lists the options, under the top command and again
// under each subcommand.
std::vector<ArgDef> global_options() {
  std::vector<ArgDef> out;
  ArgDef workspace = option("workspace", "workspace", 'w', "WORKSPACE", ValueKind::path,
                             "Workspace root. The agent's file tools are jailed inside it; its "
                             "`run` commands start there but may write elsewhere");
  workspace.default_value = ".";
  out.push_back(global(std::move(workspace)));

  ArgDef engine = option("engine", "engine", 'e', "ENGINE", ValueKind::engine_kind, "");
  // A default is written as text and goes through the same conversion as a typed word, so it must
  // be a name that engine::parse_engine_kind accepts. Otherwise a parse that relies on it throws
  // std::logic_error.
  engine.default_value = "anthropic";
  // These names feed the help and the error messages. Whether a typed value is accepted is decided
  // by engine::parse_engine_kind, not by this list.
  for (EngineKind kind : engine::kAllEngineKinds) {
    engine.possible_values.push_back(
        {std::string(engine::engine_kind_value(kind)), engine::engine_kind_help(kind).value_or("")});
  }
  out.push_back(global(std::move(engine)));

  out.push_back(global(option("model", "model", 'm', "MODEL", ValueKind::text,
                              "Model id. Defaults per engine; the anthropic and ollama engines "
                              "read VIRETON_MODEL first, zelto reads ZELTO_MODEL")));
  out.push_back(global(option(
      "provider", "provider", 0, "PROVIDER", ValueKind::text,
      "OpenAI-compat provider (`groq`, `gemini`, `openrouter`, `qwen`, …). Used with `--engine "
      "openai`; the named `--engine groq` forms set it for you")));
  out.push_back(global(option("base_url", "base-url", 0, "BASE_URL", ValueKind::text,
                              "Override the provider's base URL")));
  out.push_back(global(flag("verbose", "verbose", "")));
  return out;
}

CommandDef field_command() {
  CommandDef c = command("field", "Launch Vireton Ruzod, the local multi-agent command surface");
  c.args.push_back(option(
      "dir", "dir", 0, "DIR", ValueKind::path,
      "Ruzod installation root. Otherwise use VIRETON_FIELD_DIR or discover a sibling bundle"));
  return c;
}

CommandDef eval_command() {
  CommandDef c = command(
      "eval", "Grade coding cases (fail_to_pass / pass_to_pass / restored tests)",
      "Grade coding cases (fail_to_pass / pass_to_pass / restored tests).\n\nPoint at a JSON "
      "list of cases; each is materialised, run through Zorid, then graded. The agent never "
      "sees held-out tests.");
  c.args.push_back(option("cases", "cases", 0, "CASES", ValueKind::path,
                          "JSON file of cases. Omit to run the bundled core suite"));
  ArgDef case_ids = option("case_ids", "case-id", 0, "CASE_IDS", ValueKind::text,
                            "Run only these case ids. Repeat for a deterministic canary subset");
  // Each `--case-id` adds one value, and extract_command reads them all with get_many. Without
  // this a second use would be refused as a duplicate.
  case_ids.repeatable = true;
  c.args.push_back(std::move(case_ids));
  c.args.push_back(option("limit", "limit", 0, "LIMIT", ValueKind::u64,
                          "Run only the first N selected cases"));
  c.args.push_back(flag("continue_after_agent_error", "continue-after-agent-error",
                        "Continue after an engine/agent error. By default eval stops so a bad "
                        "key, exhausted quota, or dead provider cannot burn the rest of a suite"));
  ArgDef arm = option("experiment_arm", "experiment-arm", 0, "EXPERIMENT_ARM", ValueKind::text,
                       "Experiment arm written into every trace (for example `vireton-full` or "
                       "`vireton-no-context`)");
  // With a default the value is present after every successful parse, which lets extract_command
  // read it as required.
  arm.default_value = "unspecified";
  c.args.push_back(std::move(arm));
  c.args.push_back(option("checkpoint", "checkpoint", 0, "CHECKPOINT", ValueKind::path,
                          "Persist completed cases here after every successful grading step"));
  ArgDef resume =
      flag("resume", "resume", "Resume from --checkpoint, rejecting a different suite or arm");
  // This names an id, not the typed option, and it must belong to the same command. `eval
  // --resume` alone is refused with a message that lists `--checkpoint <CHECKPOINT>`.
  resume.requires_id = "checkpoint";
  c.args.push_back(std::move(resume));
  return loop_args_define(std::move(c));
}

// Commands built through here must be read back with both recovery_args_extract and
// loop_args_extract. The recovery options come first in the help because they are added first.
CommandDef with_groups(CommandDef c) {
  return loop_args_define(recovery_args_define(std::move(c)));
}

// ---- reading the matches back ----------------------------------------------

constexpr std::array<std::string_view, 10> kCommandNames = {
    "field", "chat", "index", "verify", "plan", "task", "repl", "eval", "acp", "serve"};

// Here `m` holds the subcommand's own matches. Values read with required are present after a
// successful parse: required positionals, flags, and options with a default. Whatever the user may
// leave out is read with get_one and stays an empty optional.
CliCommand extract_command(std::string_view name, const ArgMatches& m) {
  if (name == "field") return FieldCommand{m.get_one<path>("dir")};
  if (name == "chat") return ChatCommand{m.required<std::string>("prompt")};
  if (name == "index") {
    IndexCommand c;
    c.full = m.required<bool>("full");
    c.lookup = m.get_one<std::string>("lookup");
    return c;
  }
  if (name == "verify") return VerifyCommand{};
  if (name == "plan") return PlanCommand{m.required<std::string>("task")};
  if (name == "task") {
    TaskCommand c;
    c.task = m.required<std::string>("task");
    c.recovery = recovery_args_extract(m);
    c.loop_args = loop_args_extract(m);
    return c;
  }
  if (name == "repl") {
    ReplCommand c;
    c.task = m.get_one<std::string>("task");
    c.recovery = recovery_args_extract(m);
    c.loop_args = loop_args_extract(m);
    return c;
  }
  if (name == "eval") {
    EvalCommand c;
    c.cases = m.get_one<path>("cases");
    c.case_ids = m.get_many<std::string>("case_ids");
    c.limit = m.get_one<std::uint64_t>("limit");
    c.continue_after_agent_error = m.required<bool>("continue_after_agent_error");
    c.experiment_arm = m.required<std::string>("experiment_arm");
    c.checkpoint = m.get_one<path>("checkpoint");
    c.resume = m.required<bool>("resume");
    c.loop_args = loop_args_extract(m);
    return c;
  }
  if (name == "acp") {
    AcpCommand c;
    c.recovery = recovery_args_extract(m);
    c.loop_args = loop_args_extract(m);
    return c;
  }
  // Reached by elimination, as extract_cli has already refused names outside kCommandNames. A name
  // added to that table without a branch above would be read as `serve`.
  ServeCommand c;
  c.recovery = recovery_args_extract(m);
  c.loop_args = loop_args_extract(m);
  return c;
}

Cli extract_cli(const ArgMatches& m) {
  const ArgMatches* sub = m.subcommand();
  // The top definition requires a subcommand, so the parser refuses a line without one before this
  // point. The check keeps the dereference of `sub` below sound if the definition changes.
  if (sub == nullptr) {
    throw typed_error<CommandLineError>("a subcommand is required but one was not provided");
  }
  const std::string& name = m.subcommand_name();
  bool known = false;
  for (std::string_view candidate : kCommandNames) known = known || candidate == name;
  if (!known) {
    throw typed_error<CommandLineError>(fmt::format("the subcommand '{}' wasn't recognized", name));
  }

  Cli cli;
  cli.command = extract_command(name, *sub);
  cli.workspace = m.required<path>("workspace");
  cli.engine = m.required<EngineKind>("engine");
  // Tells `--engine anthropic` from an omitted `--engine`: both yield the same kind, but only the
  // first counts as given.
  cli.engine_given = m.given("engine");
  cli.model = m.get_one<std::string>("model");
  cli.provider = m.get_one<std::string>("provider");
  cli.base_url = m.get_one<std::string>("base_url");
  cli.verbose = m.required<bool>("verbose");
  return cli;
}

}  // namespace

// The variant index picks the name, so kCommandNames must follow the order of the CliCommand
// alternatives. TaskCommand, for example, is the sixth alternative, so its index 5 selects "task".
std::string_view command_name(const CliCommand& command) {
  return kCommandNames.at(command.index());
}

// Each alternative is tested at compile time for a loop_args member, so a new command struct that
// has one is picked up without a change here. The pointer refers into `command` and is valid only
// while that object lives and keeps the same alternative.
const LoopArgs* loop_args_of(const CliCommand& command) {
  return std::visit(
      [](const auto& c) -> const LoopArgs* {
        if constexpr (requires { c.loop_args; }) {
          return &c.loop_args;
        } else {
          return nullptr;
        }
      },
      command);
}

// Works like loop_args_of, with the same limit on the pointer's life. An EvalCommand yields null
// here although it has run options, because it has no recovery member.
const RecoveryArgs* recovery_of(const CliCommand& command) {
  return std::visit(
      [](const auto& c) -> const RecoveryArgs* {
        if constexpr (requires { c.recovery; }) {
          return &c.recovery;
        } else {
          return nullptr;
        }
      },
      command);
}

CommandDef recovery_args_define(CommandDef cmd) {
  cmd.args.push_back(flag("persist_conversation", "persist-conversation",
                          "Retain prompts/tool results in an owner-private portable checkpoint"));
  cmd.args.push_back(option("resume_mission", "resume-mission", 0, "RESUME_MISSION",
                            ValueKind::text,
                            "Restore a checkpointed mission before accepting the next turn"));
  return cmd;
}

// Only for commands that went through recovery_args_define, which registers the two ids read here.
RecoveryArgs recovery_args_extract(const ArgMatches& m) {
  RecoveryArgs r;
  r.persist_conversation = m.required<bool>("persist_conversation");
  r.resume_mission = m.get_one<std::string>("resume_mission");
  return r;
}

CommandDef build_cli_command() {
  CommandDef top = command(
      "vireton", "The Vireton agentic coding harness",
      "Exact symbol memory (Dededa), an always-on constitution (Rovado), tiered verification "
      "(Vurori) and an explicit halting policy (Dudavav) around a swappable engine.");
  // A version that is not empty is what makes the parser accept `--version` and `-V`, and only
  // before a subcommand name.
  top.version = "0.1.0";
  top.subcommand_required = true;
  // With no arguments at all the parser gives the short help on the error stream with status 2,
  // instead of the message about a missing subcommand.
  top.help_when_empty = true;
  top.args = global_options();

  auto& subs = top.subcommands;
  subs.push_back(field_command());

  CommandDef chat =
      command("chat", "One turn against the configured engine. Smoke test for the engine slot");
  ArgDef prompt = positional("prompt", "PROMPT", true, "");
  prompt.not_blank = true;  // an empty turn would still cost a model call
  chat.args.push_back(std::move(prompt));
  subs.push_back(std::move(chat));

  CommandDef index = command("index", "Build and print Dededa's exact symbol index");
  index.args.push_back(flag("full", "full", "Print every symbol rather than a summary"));
  index.args.push_back(option("lookup", "lookup", 0, "LOOKUP", ValueKind::text,
                              "Look up one name and print its exact declarations"));
  subs.push_back(std::move(index));

  subs.push_back(command("verify", "Run Vurori's deterministic tiers over the workspace"));

  CommandDef plan = command("plan", "Produce a plan without executing it");
  plan.args.push_back(task_positional(true, ""));
  subs.push_back(std::move(plan));

  CommandDef task = command("task", "Plan and execute a task, verifying as it goes");
  task.args.push_back(task_positional(true, ""));
  subs.push_back(with_groups(std::move(task)));

  CommandDef repl = command("repl", "Interactive session that keeps context between turns");
  // Optional, yet still not allowed to be blank: `repl` alone is accepted and leaves the task
  // unset, while `repl " "` is a usage error.
  repl.args.push_back(
      task_positional(false, "Optional first task. Omit it to start at the prompt"));
  subs.push_back(with_groups(std::move(repl)));

  subs.push_back(eval_command());

  subs.push_back(with_groups(command(
      "acp", "Speak the Agent Client Protocol on stdio, for Zed and other ACP editors",
      "Speak the Agent Client Protocol on stdio, for Zed and other ACP editors.\n\nNot meant to "
      "be driven by hand. Point an editor's agent configuration at this — the workspace comes "
      "from the editor in `session/new`, so `--workspace` is ignored here.")));

  subs.push_back(with_groups(command(
      "serve", "Long-lived NDJSON server for editor front ends",
      "Long-lived NDJSON server for editor front ends.\n\nCommands in on stdin, events out on "
      "stdout, one JSON object per line. Not meant to be driven by hand — see the VS Code "
      "extension.\n\nMutating tool calls are allowed without asking until the client sends "
      "{\"cmd\":\"capabilities\",\"permissions\":true}; from then on each one waits for the "
      "client's permission reply.")));
  return top;
}

// There are two ways to a CliExit: the parser ends the parse itself, or extract_cli throws a
// CommandLineError that is rendered here in the same form.
std::variant<Cli, CliExit> parse_cli(std::span<const std::string> args) {
  auto parsed = parse_command_line(build_cli_command(), args);
  if (auto* exit = std::get_if<ParseExit>(&parsed)) {
    return CliExit{exit->status, std::move(exit->out), std::move(exit->err)};
  }
  const ArgMatches& matches = std::get<ArgMatches>(parsed);
  try {
    return extract_cli(matches);
  } catch (const Error& e) {
    const CommandLineError* usage = e.find<CommandLineError>();
    // An error that carries no CommandLineError is not the user's mistake in typing, so it goes on
    // to the caller.
    if (usage == nullptr) throw;
    // Rendered against a fresh definition so that it carries the usage text.
    const CommandDef fresh = build_cli_command();
    std::vector<std::string> path;
    // render_usage_error throws on a path it cannot resolve, so the name is added only if the
    // definition has it. Otherwise the path stays empty and the usage line is that of the top
    // command.
    for (const CommandDef& sub : fresh.subcommands) {
      if (sub.name == matches.subcommand_name()) path.push_back(sub.name);
    }
    return CliExit{2, "", render_usage_error(fresh, path, usage->display())};
  }
}

}  // namespace vireton::app
