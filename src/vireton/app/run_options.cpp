/*
 * Declares the shared run options and reads them back into LoopArgs. The two halves meet only
 * through string ids: run_option derives an id from the long name, and loop_args_extract asks for
 * that id with a matching type. A new option therefore needs a LoopArgs member, an entry in the
 * table and a line in the extraction. Options with a default, and flags, are read as required
 * values, while the others stay empty optionals when not given.
 */
#include "vireton/app/run_options.h"

#include <string>
#include <utility>

namespace vireton::app {

namespace {

// Builds one grammar entry. The id is the long name with each hyphen turned into an underscore, so
// "max-steps" is looked up as "max_steps"; a lookup spelled with the hyphen would not match.
ArgDef run_option(std::string name, std::string value_name, ValueKind kind,
                   std::optional<std::string> default_value, std::string help,
                   std::string more = {}) {
  ArgDef arg;
  arg.id = name;
  for (char& c : arg.id) {
    if (c == '-') c = '_';
  }
  // Moved only now, because the id above was copied from it.
  arg.long_name = std::move(name);
  arg.value_name = std::move(value_name);
  arg.kind = kind;
  arg.default_value = std::move(default_value);
  // Has to come before `help` is moved from on the next line. The full stop is added here, so a
  // help text that comes with `more` should not end in one. Without `more`, long_help keeps its
  // initial state.
  if (!more.empty()) arg.long_help = help + ".\n\n" + more;
  arg.help = std::move(help);
  return arg;
}

// A flag has no value name and no declared default. Extraction still reads it with required<bool>,
// so the grammar must yield a value even when the flag is absent from the command line.
ArgDef run_flag(std::string name, std::string help, std::string more = {}) {
  return run_option(std::move(name), "", ValueKind::flag, std::nullopt, std::move(help),
                    std::move(more));
}

}  // namespace

// Takes the command by value and appends to its arguments, so what the subcommand declared earlier
// keeps its place in front.
CommandDef loop_args_define(CommandDef cmd) {
  using K = ValueKind;
  auto& a = cmd.args;
  // The same 20 is the initial value of LoopArgs::max_steps. Code that makes a LoopArgs without
  // parsing, as build_child_executor does, takes that one and never sees this table, so the two
  // should change together. The same holds for the other defaults given here as text.
  a.push_back(run_option(
      "max-steps", "MAX_STEPS", K::u64, "20", "Hard ceiling on engine turns",
      "This is the value the binary actually ships with — it shadows `Config::default()`, so "
      "raising the ceiling in one place and not the other changes nothing for anyone running "
      "`vireton`."));
  // Neither the table nor the extraction compares this with max-steps; a target above the ceiling
  // passes through both unchanged.
  a.push_back(
      run_option("target-steps", "TARGET_STEPS", K::u64, "6", "Where budget pressure begins"));
  // No default can be declared, since the path depends on the workspace root. build_session fills
  // it in once the root is known.
  a.push_back(run_option("trace", "TRACE", K::path, std::nullopt,
                         "JSONL trajectory log. Defaults to `.vireton/trace-<pid>.jsonl`"));
  a.push_back(run_flag("dry-run", "Stage edits in memory and show diffs instead of writing to disk"));
  a.push_back(run_flag("no-judge", "Skip Vurori tier 4 (model judgement against the constitution)"));
  a.push_back(run_flag(
      "no-context", "Do not offer repository context unasked",
      "The `search_code` tool still works; this only turns off the proactive path, which costs "
      "an index build at startup and a gate decision per turn."));
  a.push_back(run_flag("no-memory", "Disable durable failure/attempt memory for an ablation"));
  a.push_back(run_flag("no-compaction", "Disable conversation compaction for an ablation"));
  a.push_back(run_option("replay-responses", "REPLAY_RESPONSES", K::path, std::nullopt,
                         "Replay provider responses from a collected trace as a script: played in "
                         "order, whatever each request asks; performs no network I/O"));
  // Left empty when not given, so that restore_setup can tell a path named on the command line
  // from the default file.
  a.push_back(run_option("mcp-config", "MCP_CONFIG", K::path, std::nullopt,
                         "MCP server declarations. Defaults to `.vireton/mcp.json`, if present"));
  // The kind is u32 and the extraction reads std::uint32_t; the two must stay paired, as for the
  // u64 options and std::uint64_t.
  a.push_back(run_option(
      "max-tokens", "MAX_TOKENS", K::u32, "8192", "Output-token ceiling per engine turn",
      "Worth raising for a reasoning model: thinking is generated before the answer and counts "
      "against the same budget, so a ceiling that looks generous can be spent entirely on "
      "reasoning and truncate the reply mid-sentence — which the front end reports as an output "
      "limit rather than as \"it thought too long\"."));
  a.push_back(run_option("context-window", "CONTEXT_WINDOW", K::u32, std::nullopt,
                         "Assign this agent a context window. Defaults to a safe fraction of the "
                         "engine/server window discovered at turn time"));
  a.push_back(run_option("compact-at", "COMPACT_AT", K::u32, std::nullopt,
                         "Compact the working transcript at this many prompt tokens"));
  // Without a value this reaches EngineQuota::create as an empty optional, as does
  // max-total-tokens.
  a.push_back(run_option("max-requests", "MAX_REQUESTS", K::u64, std::nullopt,
                         "Maximum logical provider calls for this task or entire eval run"));
  a.push_back(run_option("max-total-tokens", "MAX_TOTAL_TOKENS", K::u64, std::nullopt,
                         "Strict input+maximum-output reservation across this task or eval run"));
  // Unlike the two limits above it has a default, so the quota is always given a concrete number:
  // 1 unless the user says otherwise.
  a.push_back(run_option("max-concurrency", "MAX_CONCURRENCY", K::u64, "1",
                         "Maximum simultaneous engine calls, including delegated work"));
  a.push_back(run_option(
      "num-ctx", "NUM_CTX", K::u32, "32768", "Context window for a local model, in tokens",
      "The ceiling `--max-tokens` lives inside: prompt and completion share it. Ollama's own "
      "default is 4096 whatever the model declares, which is why this defaults to something "
      "usable instead. Raising it costs VRAM, since the KV cache scales with it — so this is the "
      "knob where your GPU, rather than a configuration value, is what actually stops you."));
  a.push_back(run_flag(
      "no-think", "Tell a reasoning model to answer without reasoning first",
      "Reasoning is generated before the answer and billed as output, so it is paid for on "
      "every step. Much of what it buys — choosing an approach, checking the result — this "
      "harness already does with a plan you can read and a verifier that compiles the code. "
      "Whether the quality it adds is worth the wall-clock time is worth measuring rather than "
      "assuming: an evaluation run settles it."));
  a.push_back(run_flag(
      "delegate", "Let the agent hand scoped subtasks to child agents",
      "Off by default because it spends engine turns: a caller measuring the loop needs to be "
      "able to compare with and without. The win is context, not speed — a child's reading is "
      "discarded when it finishes, so the parent pays for a paragraph instead of ten files it "
      "will never reread."));
  a.push_back(run_flag(
      "collect-exchanges", "Record the full prompt and completion at every engine call",
      "Turns the trace from an audit log into training data: each step gains the exact request "
      "sent and the exact reply, which together are an SFT example, while the verdict and halt "
      "events already present say whether it worked. Costs a great deal of disk — a trace grows "
      "roughly with the square of the run length — so it is off unless a run exists to produce "
      "a corpus."));
  a.push_back(run_option("environment-export", "ENVIRONMENT_EXPORT", K::path, std::nullopt,
                         "Write the discovered mission environment and explicit recipes as JSON. "
                         "Discovery never runs those commands or installs dependencies"));
  return cmd;
}

// Reads each value under the id that run_option derived. A misspelled id or a wrong type is not
// caught by the compiler, because the ids are plain strings and the type is chosen at each call.
LoopArgs loop_args_extract(const ArgMatches& m) {
  using std::filesystem::path;
  LoopArgs a;
  // For an option with a declared default, required gives that default when the user typed
  // nothing: 20 here.
  a.max_steps = m.required<std::uint64_t>("max_steps");
  a.target_steps = m.required<std::uint64_t>("target_steps");
  // get_one leaves the member empty when the option was not given, and it is up to the later
  // reader to decide what that means.
  a.trace = m.get_one<path>("trace");
  a.dry_run = m.required<bool>("dry_run");
  a.no_judge = m.required<bool>("no_judge");
  a.no_context = m.required<bool>("no_context");
  a.no_memory = m.required<bool>("no_memory");
  a.no_compaction = m.required<bool>("no_compaction");
  a.replay_responses = m.get_one<path>("replay_responses");
  a.mcp_config = m.get_one<path>("mcp_config");
  a.max_tokens = m.required<std::uint32_t>("max_tokens");
  a.context_window = m.get_one<std::uint32_t>("context_window");
  a.compact_at = m.get_one<std::uint32_t>("compact_at");
  a.max_requests = m.get_one<std::uint64_t>("max_requests");
  a.max_total_tokens = m.get_one<std::uint64_t>("max_total_tokens");
  a.max_concurrency = m.required<std::uint64_t>("max_concurrency");
  a.num_ctx = m.required<std::uint32_t>("num_ctx");
  a.no_think = m.required<bool>("no_think");
  a.delegate = m.required<bool>("delegate");
  a.collect_exchanges = m.required<bool>("collect_exchanges");
  a.environment_export = m.get_one<path>("environment_export");
  return a;
}

}  // namespace vireton::app
