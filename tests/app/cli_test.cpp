#include "vireton/app/cli.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

namespace vireton::app {
namespace {

using engine::EngineKind;

std::variant<Cli, CliExit> parse(std::vector<std::string> words) {
  words.insert(words.begin(), "/usr/local/bin/vireton");
  return parse_cli(words);
}

// Help is wrapped and indented; the tests look for texts in it with every
// run of white space read as one blank.
std::string squash(std::string_view s) {
  std::string out;
  bool blank = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t') {
      blank = true;
      continue;
    }
    if (blank && !out.empty()) out += ' ';
    blank = false;
    out += c;
  }
  return out;
}

std::string words_of(const std::vector<std::string>& words) {
  std::string out;
  for (const std::string& w : words) out += (out.empty() ? "" : " ") + w;
  return out;
}

const std::string kAbout = "The Vireton agentic coding harness";
const std::string kLongAbout =
    "Exact symbol memory (Dededa), an always-on constitution (Rovado), tiered verification "
    "(Vurori) and an explicit halting policy (Dudavav) around a swappable engine.";
const std::string kEngineValues =
    "anthropic, ollama, groq, gemini, openrouter, nvidia, cerebras, qwen, fireworks, mistral, "
    "together, openai, zelto, retrieval, none";

// ---- what ends the process: help, version and usage errors ------------------

struct ExitCase {
  std::vector<std::string> words;
  int status;
  std::vector<std::string> shows;    // texts the printed stream holds
  std::vector<std::string> omits{};  // texts it must not hold
};

const std::vector<ExitCase> kExitCases = {
    // Help and version: stdout, status 0.
    {{"-h"},
     0,
     {kAbout, "Usage: vireton [OPTIONS] <COMMAND>", "Commands:", "Options:",
      "-w, --workspace <WORKSPACE> Workspace root. The agent's file tools are jailed inside it; "
      "its `run` commands start there but may write elsewhere [default: .]",
      "-e, --engine <ENGINE> [default: anthropic] [possible values: " + kEngineValues + "]",
      "-m, --model <MODEL> Model id. Defaults per engine; the anthropic and ollama engines read "
      "VIRETON_MODEL first, zelto reads ZELTO_MODEL",
      "--provider <PROVIDER> OpenAI-compat provider (`groq`, `gemini`, `openrouter`, `qwen`, …). "
      "Used with `--engine openai`; the named `--engine groq` forms set it for you",
      "--base-url <BASE_URL> Override the provider's base URL", "--verbose",
      "-h, --help Print help (see more with '--help')", "-V, --version Print version"},
     {kLongAbout, "Possible values:"}},
    {{"--help"},
     0,
     {kLongAbout, "Usage: vireton [OPTIONS] <COMMAND>", "Possible values: - anthropic - ollama",
      "- together - openai: OpenAI-compatible endpoint. Pair with `--provider` / `--base-url`",
      "- zelto: Zelto node (`vozodo` `/v1`). Default `http://127.0.0.1:9090/v1`",
      "- retrieval: No model. Reports retrieved excerpts and will not edit",
      "- none: No engine. Lets `index` and `verify` run with nothing configured",
      "-h, --help Print help (see a summary with '-h')"},
     {kAbout + "\n"}},
    {{"--version"}, 0, {"vireton 0.1.0"}},
    {{"-V"}, 0, {"vireton 0.1.0"}},
    {{"-e", "groq", "--version", "--bogus"}, 0, {"vireton 0.1.0"}},
    {{"help", "eval"}, 0, {"Point at a JSON list of cases", "Usage: vireton eval [OPTIONS]"}},
    {{"help", "help"}, 0, {"Usage: vireton help [COMMAND]..."}},
    {{"task", "--bogus", "--help"}, 2, {"unexpected argument '--bogus' found"}},
    // Usage errors: stderr, status 2.
    {{"--verbose"},
     2,
     {"error: a subcommand is required but one was not provided",
      "[subcommands: field, chat, index, verify, plan, task, repl, eval, acp, serve, help]",
      "Usage: vireton [OPTIONS] <COMMAND>", "For more information, try '--help'."}},
    {{"task", "x", "--bogus"},
     2,
     {"error: unexpected argument '--bogus' found", "Usage: vireton task [OPTIONS] <TASK>"}},
    {{"-x", "task", "x"}, 2, {"unexpected argument '-x' found"}},
    {{"frobnicate"}, 2, {"error: unrecognized subcommand 'frobnicate'"}},
    {{"help", "frobnicate"}, 2, {"unrecognized subcommand 'frobnicate'", "vireton help"}},
    {{"task", "x", "--trace"},
     2,
     {"error: a value is required for '--trace <TRACE>' but none was supplied"}},
    {{"task", "x", "--trace", "--dry-run"},
     2,
     {"a value is required for '--trace <TRACE>' but none was supplied"}},
    {{"task", "x", "-e"},
     2,
     {"a value is required for '--engine <ENGINE>' but none was supplied",
      "[possible values: " + kEngineValues + "]"}},
    {{"-e", "Groq", "task", "x"},
     2,
     {"error: invalid value 'Groq' for '--engine <ENGINE>'",
      "[possible values: " + kEngineValues + "]"}},
    {{"--model", "a", "--model", "b", "task", "x"},
     2,
     {"error: the argument '--model <MODEL>' cannot be used multiple times"}},
    {{"task", "x", "-w", "a", "--workspace", "b"},
     2,
     {"the argument '--workspace <WORKSPACE>' cannot be used multiple times"}},
    {{"task", "x", "--dry-run", "--dry-run"},
     2,
     {"the argument '--dry-run' cannot be used multiple times"}},
    {{"task", "x", "--dry-run=yes"},
     2,
     {"unexpected value 'yes' for '--dry-run' found; no more were expected"}},
    // Numbers: decimal only, unsigned, in range.
    {{"task", "x", "--max-steps", "-1"},
     2,
     {"error: invalid value '-1' for '--max-steps <MAX_STEPS>': invalid digit found in string",
      "Usage: vireton task [OPTIONS] <TASK>"}},
    {{"task", "x", "--max-steps", ""},
     2,
     {"invalid value '' for '--max-steps <MAX_STEPS>': cannot parse integer from empty string"}},
    {{"task", "x", "--max-steps", "0x10"}, 2, {"invalid digit found in string"}},
    {{"task", "x", "--max-steps", "+"}, 2, {"invalid digit found in string"}},
    {{"task", "x", "--max-steps", " 7"}, 2, {"invalid digit found in string"}},
    {{"task", "x", "--max-steps", "18446744073709551616"},
     2,
     {"number too large to fit in target type"}},
    {{"task", "x", "--max-tokens", "4294967296"},
     2,
     {"invalid value '4294967296' for '--max-tokens <MAX_TOKENS>': 4294967296 is not in "
      "0..=4294967295"}},
    {{"task", "x", "--max-tokens", "-1"}, 2, {"-1 is not in 0..=4294967295"}},
    {{"task", "x", "--num-ctx=99999999999999999999999"},
     2,
     {"99999999999999999999999 is not in 0..=4294967295"}},
    {{"task", "x", "--context-window", "1e3"}, 2, {"invalid digit found in string"}},
    {{"eval", "--limit", "-1"}, 2, {"invalid value '-1' for '--limit <LIMIT>'"}},
    {{"eval", "--limit", "3.5"}, 2, {"invalid digit found in string"}},
    {{"eval", "--limit", "0", "--limit", "1"},
     2,
     {"the argument '--limit <LIMIT>' cannot be used multiple times"}},
    {{"eval", "--limit", "18446744073709551616"}, 2, {"number too large to fit in target type"}},
    // Positionals, requirements and where options belong.
    {{"chat"},
     2,
     {"the following required arguments were not provided: <PROMPT>",
      "Usage: vireton chat [OPTIONS] <PROMPT>"}},
    {{"task", "add", "a", "test"}, 2, {"unexpected argument 'a' found"}},
    {{"chat", "-5"}, 2, {"unexpected argument '-5' found", "use '-- -5'"}},
    {{"eval", "--resume"},
     2,
     {"the following required arguments were not provided: --checkpoint <CHECKPOINT>"}},
    {{"verify", "--dry-run"}, 2, {"unexpected argument '--dry-run' found"}},
    {{"plan", "x", "--resume-mission", "m"}, 2, {"unexpected argument '--resume-mission' found"}},
    {{"--persist-conversation", "task", "x"},
     2,
     {"unexpected argument '--persist-conversation' found"}},
    {{"task", "x", "--version"}, 2, {"unexpected argument '--version' found"}},
    {{"task", "x", "-V"}, 2, {"unexpected argument '-V' found"}},
    {{"index", "--full", "--lookup"}, 2, {"a value is required for '--lookup <LOOKUP>'"}},
    // A task must say something.
    {{"task", ""}, 2, {"error: invalid value '' for '<TASK>': it is empty or only white space"}},
    {{"task", " \t\n"}, 2, {"for '<TASK>': it is empty or only white space"}},
    {{"plan", "  "}, 2, {"for '<TASK>': it is empty or only white space"}},
    {{"repl", ""}, 2, {"for '<TASK>': it is empty or only white space"}},
    {{"chat", ""}, 2, {"error: invalid value '' for '<PROMPT>': it is empty or only white space"}},
    {{"chat", "\u3000"}, 2, {"for '<PROMPT>': it is empty or only white space"}},
    // Text must be UTF-8; a path may hold any bytes.
    {{"task", "bad\xff"}, 2, {"invalid value 'bad\xef\xbf\xbd' for '<TASK>': invalid UTF-8"}},
    {{"-m", "\xc0\x80", "verify"}, 2, {"for '--model <MODEL>': invalid UTF-8"}},
    {{"eval", "--case-id", "\xed\xa0\x80"}, 2, {"for '--case-id <CASE_IDS>': invalid UTF-8"}},
};

TEST(CliParse, HelpVersionAndUsageErrorsEndWithTheirStatusAndStream) {
  for (const ExitCase& c : kExitCases) {
    SCOPED_TRACE(words_of(c.words));
    auto result = parse(c.words);
    const CliExit* exit = std::get_if<CliExit>(&result);
    ASSERT_NE(exit, nullptr) << "parsed instead of ending";
    EXPECT_EQ(exit->status, c.status);
    const std::string& shown = c.status == 0 ? exit->out : exit->err;
    const std::string& silent = c.status == 0 ? exit->err : exit->out;
    EXPECT_EQ(silent, "");
    EXPECT_FALSE(shown.empty());
    EXPECT_TRUE(shown.ends_with("\n"));
    for (const std::string& text : c.shows) {
      EXPECT_NE(squash(shown).find(squash(text)), std::string::npos)
          << "missing: " << text << "\nin:\n" << shown;
    }
    for (const std::string& text : c.omits) {
      EXPECT_EQ(shown.find(text), std::string::npos) << "unexpected: " << text;
    }
  }
}

TEST(CliParse, VersionIsExactlyNameAndNumber) {
  auto result = parse({"--version"});
  EXPECT_EQ(std::get<CliExit>(result).out, "vireton 0.1.0\n");
}

TEST(CliParse, NoArgumentsShowTheSummaryHelpAsAUsageError) {
  const CliExit bare = std::get<CliExit>(parse({}));
  const CliExit asked = std::get<CliExit>(parse({"-h"}));
  EXPECT_EQ(bare.status, 2);
  EXPECT_EQ(bare.out, "");
  EXPECT_EQ(bare.err, asked.out);
}

TEST(CliParse, HelpSubcommandIsTheLongHelp) {
  EXPECT_EQ(std::get<CliExit>(parse({"help"})).out, std::get<CliExit>(parse({"--help"})).out);
  EXPECT_EQ(std::get<CliExit>(parse({"help", "task"})).out,
            std::get<CliExit>(parse({"task", "--help"})).out);
}

TEST(CliParse, TopLevelHelpListsSubcommandsAndOptionsInDeclaredOrder) {
  const std::string out = std::get<CliExit>(parse({"-h"})).out;
  std::size_t at = 0;
  for (const char* line :
       {"  field   Launch Vireton Ruzod, the local multi-agent command surface",
        "  chat    One turn against the configured engine. Smoke test for the engine slot",
        "  index   Build and print Dededa's exact symbol index",
        "  verify  Run Vurori's deterministic tiers over the workspace",
        "  plan    Produce a plan without executing it",
        "  task    Plan and execute a task, verifying as it goes",
        "  repl    Interactive session that keeps context between turns",
        "  eval    Grade coding cases (fail_to_pass / pass_to_pass / restored tests)",
        "  acp     Speak the Agent Client Protocol on stdio, for Zed and other ACP editors",
        "  serve   Long-lived NDJSON server for editor front ends", "  help    ",
        "--workspace", "--engine", "--model", "--provider", "--base-url", "--verbose", "--help",
        "--version"}) {
    const std::size_t found = out.find(line, at);
    ASSERT_NE(found, std::string::npos) << line << "\nin:\n" << out;
    at = found;
  }
}

// ---- every subcommand's help --------------------------------------------------

struct SubHelp {
  std::string name;
  std::string about;       // shown by -h
  std::string long_about;  // shown by --help; empty when the same as about
  std::string usage;
  std::vector<std::string> own;  // own arguments, in order, as -h shows them
  bool recovery;
  bool run_options;
};

const std::vector<SubHelp> kSubHelps = {
    {"field",
     "Launch Vireton Ruzod, the local multi-agent command surface",
     "",
     "vireton field [OPTIONS]",
     {"--dir <DIR> Ruzod installation root. Otherwise use VIRETON_FIELD_DIR or discover a "
      "sibling bundle"},
     false,
     false},
    {"chat",
     "One turn against the configured engine. Smoke test for the engine slot",
     "",
     "vireton chat [OPTIONS] <PROMPT>",
     {"Arguments: <PROMPT>"},
     false,
     false},
    {"index",
     "Build and print Dededa's exact symbol index",
     "",
     "vireton index [OPTIONS]",
     {"--full Print every symbol rather than a summary",
      "--lookup <LOOKUP> Look up one name and print its exact declarations"},
     false,
     false},
    {"verify", "Run Vurori's deterministic tiers over the workspace", "", "vireton verify [OPTIONS]",
     {}, false, false},
    {"plan", "Produce a plan without executing it", "", "vireton plan [OPTIONS] <TASK>",
     {"Arguments: <TASK>"}, false, false},
    {"task", "Plan and execute a task, verifying as it goes", "", "vireton task [OPTIONS] <TASK>",
     {"Arguments: <TASK>"}, true, true},
    {"repl",
     "Interactive session that keeps context between turns",
     "",
     "vireton repl [OPTIONS] [TASK]",
     {"[TASK] Optional first task. Omit it to start at the prompt"},
     true,
     true},
    {"eval",
     "Grade coding cases (fail_to_pass / pass_to_pass / restored tests)",
     "Grade coding cases (fail_to_pass / pass_to_pass / restored tests).\n\nPoint at a JSON list "
     "of cases; each is materialised, run through Zorid, then graded. The agent never sees "
     "held-out tests.",
     "vireton eval [OPTIONS]",
     {"--cases <CASES> JSON file of cases. Omit to run the bundled core suite",
      "--case-id <CASE_IDS> Run only these case ids. Repeat for a deterministic canary subset",
      "--limit <LIMIT> Run only the first N selected cases",
      "--continue-after-agent-error Continue after an engine/agent error. By default eval stops "
      "so a bad key, exhausted quota, or dead provider cannot burn the rest of a suite",
      "--experiment-arm <EXPERIMENT_ARM> Experiment arm written into every trace (for example "
      "`vireton-full` or `vireton-no-context`) [default: unspecified]",
      "--checkpoint <CHECKPOINT> Persist completed cases here after every successful grading "
      "step",
      "--resume Resume from --checkpoint, rejecting a different suite or arm"},
     false,
     true},
    {"acp",
     "Speak the Agent Client Protocol on stdio, for Zed and other ACP editors",
     "Speak the Agent Client Protocol on stdio, for Zed and other ACP editors.\n\nNot meant to be "
     "driven by hand. Point an editor's agent configuration at this — the workspace comes from "
     "the editor in `session/new`, so `--workspace` is ignored here.",
     "vireton acp [OPTIONS]",
     {},
     true,
     true},
    {"serve",
     "Long-lived NDJSON server for editor front ends",
     "Long-lived NDJSON server for editor front ends.\n\nCommands in on stdin, events out on "
     "stdout, one JSON object per line. Not meant to be driven by hand — see the VS Code "
     "extension.\n\nMutating tool calls are allowed without asking until the client sends "
     "{\"cmd\":\"capabilities\",\"permissions\":true}; from then on each one waits for the "
     "client's permission reply.",
     "vireton serve [OPTIONS]",
     {},
     true,
     true},
};

const std::vector<std::string> kRecoveryShort = {
    "--persist-conversation Retain prompts/tool results in an owner-private portable checkpoint",
    "--resume-mission <RESUME_MISSION> Restore a checkpointed mission before accepting the next "
    "turn"};

// The run options as -h shows them, in declared order.
const std::vector<std::string> kRunOptionsShort = {
    "--max-steps <MAX_STEPS> Hard ceiling on engine turns [default: 20]",
    "--target-steps <TARGET_STEPS> Where budget pressure begins [default: 6]",
    "--trace <TRACE> JSONL trajectory log. Defaults to `.vireton/trace-<pid>.jsonl`",
    "--dry-run Stage edits in memory and show diffs instead of writing to disk",
    "--no-judge Skip Vurori tier 4 (model judgement against the constitution)",
    "--no-context Do not offer repository context unasked",
    "--no-memory Disable durable failure/attempt memory for an ablation",
    "--no-compaction Disable conversation compaction for an ablation",
    "--replay-responses <REPLAY_RESPONSES> Replay provider responses from a collected trace as "
    "a script: played in order, whatever each request asks; performs no network I/O",
    "--mcp-config <MCP_CONFIG> MCP server declarations. Defaults to `.vireton/mcp.json`, if "
    "present",
    "--max-tokens <MAX_TOKENS> Output-token ceiling per engine turn [default: 8192]",
    "--context-window <CONTEXT_WINDOW> Assign this agent a context window. Defaults to a safe "
    "fraction of the engine/server window discovered at turn time",
    "--compact-at <COMPACT_AT> Compact the working transcript at this many prompt tokens",
    "--max-requests <MAX_REQUESTS> Maximum logical provider calls for this task or entire eval "
    "run",
    "--max-total-tokens <MAX_TOTAL_TOKENS> Strict input+maximum-output reservation across this "
    "task or eval run",
    "--max-concurrency <MAX_CONCURRENCY> Maximum simultaneous engine calls, including delegated "
    "work [default: 1]",
    "--num-ctx <NUM_CTX> Context window for a local model, in tokens [default: 32768]",
    "--no-think Tell a reasoning model to answer without reasoning first",
    "--delegate Let the agent hand scoped subtasks to child agents",
    "--collect-exchanges Record the full prompt and completion at every engine call",
    "--environment-export <ENVIRONMENT_EXPORT> Write the discovered mission environment and "
    "explicit recipes as JSON. Discovery never runs those commands or installs dependencies",
};

// The paragraphs that --help adds after "{brief}." for seven run options.
const std::vector<std::string> kRunOptionsLong = {
    "--max-steps <MAX_STEPS> Hard ceiling on engine turns. This is the value the binary "
    "actually ships with — it shadows `Config::default()`, so raising the ceiling in one place "
    "and not the other changes nothing for anyone running `vireton`. [default: 20]",
    "--no-context Do not offer repository context unasked. The `search_code` tool still works; "
    "this only turns off the proactive path, which costs an index build at startup and a gate "
    "decision per turn.",
    "--max-tokens <MAX_TOKENS> Output-token ceiling per engine turn. Worth raising for a "
    "reasoning model: thinking is generated before the answer and counts against the same "
    "budget, so a ceiling that looks generous can be spent entirely on reasoning and truncate "
    "the reply mid-sentence — which the front end reports as an output limit rather than as "
    "\"it thought too long\". [default: 8192]",
    "--num-ctx <NUM_CTX> Context window for a local model, in tokens. The ceiling "
    "`--max-tokens` lives inside: prompt and completion share it. Ollama's own default is 4096 "
    "whatever the model declares, which is why this defaults to something usable instead. "
    "Raising it costs VRAM, since the KV cache scales with it — so this is the knob where your "
    "GPU, rather than a configuration value, is what actually stops you. [default: 32768]",
    "--no-think Tell a reasoning model to answer without reasoning first. Reasoning is "
    "generated before the answer and billed as output, so it is paid for on every step. Much of "
    "what it buys — choosing an approach, checking the result — this harness already does with "
    "a plan you can read and a verifier that compiles the code.",
    "--delegate Let the agent hand scoped subtasks to child agents. Off by default because it "
    "spends engine turns: a caller measuring the loop needs to be able to compare with and "
    "without. The win is context, not speed — a child's reading is discarded when it finishes, "
    "so the parent pays for a paragraph instead of ten files it will never reread.",
    "--collect-exchanges Record the full prompt and completion at every engine call. Turns the "
    "trace from an audit log into training data: each step gains the exact request sent and the "
    "exact reply, which together are an SFT example, while the verdict and halt events already "
    "present say whether it worked. Costs a great deal of disk — a trace grows roughly with the "
    "square of the run length — so it is off unless a run exists to produce a corpus.",
};

// Finds each text in order, each after the previous one.
void expect_in_order(const std::string& shown, const std::vector<std::string>& texts) {
  const std::string squashed = squash(shown);
  std::size_t at = 0;
  for (const std::string& text : texts) {
    const std::size_t found = squashed.find(squash(text), at);
    ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << "\nin:\n"
                                        << shown;
    at = found + 1;
  }
}

TEST(CliParse, EverySubcommandHasItsHelp) {
  for (const SubHelp& sub : kSubHelps) {
    SCOPED_TRACE(sub.name);
    const auto summary = std::get<CliExit>(parse({sub.name, "-h"}));
    const auto full = std::get<CliExit>(parse({sub.name, "--help"}));
    for (const CliExit* e : {&summary, &full}) {
      EXPECT_EQ(e->status, 0);
      EXPECT_EQ(e->err, "");
    }
    EXPECT_TRUE(summary.out.starts_with(sub.about + "\n\nUsage: " + sub.usage + "\n"))
        << summary.out;
    const std::string long_about = sub.long_about.empty() ? sub.about : sub.long_about;
    EXPECT_TRUE(squash(full.out).starts_with(squash(long_about + " Usage: " + sub.usage)))
        << full.out;

    // Own arguments, then the recovery and run options, then the global
    // options, then help; no version below the top level.
    std::vector<std::string> expected = sub.own;
    if (sub.recovery) expected.insert(expected.end(), kRecoveryShort.begin(), kRecoveryShort.end());
    if (sub.run_options) {
      expected.insert(expected.end(), kRunOptionsShort.begin(), kRunOptionsShort.end());
    }
    for (const char* global : {"-w, --workspace <WORKSPACE>", "-e, --engine <ENGINE>",
                               "-m, --model <MODEL>", "--provider <PROVIDER>",
                               "--base-url <BASE_URL>", "--verbose",
                               "-h, --help Print help (see more with '--help')"}) {
      expected.push_back(global);
    }
    expect_in_order(summary.out, expected);
    EXPECT_EQ(summary.out.find("--version"), std::string::npos);
    EXPECT_EQ(summary.out.find("Possible values:"), std::string::npos);
    EXPECT_EQ(summary.out.find("--persist-conversation") != std::string::npos, sub.recovery);
    EXPECT_EQ(summary.out.find("--max-steps") != std::string::npos, sub.run_options);

    EXPECT_NE(squash(full.out).find("- zelto: Zelto node"), std::string::npos);
    if (sub.run_options) {
      expect_in_order(full.out, kRunOptionsLong);
      EXPECT_NE(squash(full.out).find("is worth measuring rather than assuming"),
                std::string::npos);
    }
  }
}

// ---- what a successful parse yields ------------------------------------------

struct ParsedCase {
  std::vector<std::string> words;
  std::function<Cli()> expected;
};

Cli cli_with(CliCommand command) {
  Cli cli;
  cli.command = std::move(command);
  cli.workspace = ".";
  return cli;
}

const std::vector<ParsedCase> kParsedCases = {
    {{"task", "fix it"}, [] { return cli_with(TaskCommand{"fix it", {}, {}}); }},
    {{"task", "fix it", "-e", "groq", "-w", "../repo"},
     [] {
       Cli c = cli_with(TaskCommand{"fix it", {}, {}});
       c.engine = EngineKind::groq;
       c.engine_given = true;
       c.workspace = "../repo";
       return c;
     }},
    {{"-e", "groq", "-w", "../repo", "task", "fix it"},
     [] {
       Cli c = cli_with(TaskCommand{"fix it", {}, {}});
       c.engine = EngineKind::groq;
       c.engine_given = true;
       c.workspace = "../repo";
       return c;
     }},
    // Naming the default engine still counts as choosing it.
    {{"--engine", "anthropic", "plan", "p"},
     [] {
       Cli c = cli_with(PlanCommand{"p"});
       c.engine_given = true;
       return c;
     }},
    // A global option given on both levels: the later one counts.
    {{"--model", "a", "--verbose", "task", "x", "--model", "b", "--verbose"},
     [] {
       Cli c = cli_with(TaskCommand{"x", {}, {}});
       c.model = "b";
       c.verbose = true;
       return c;
     }},
    {{"-eopenai", "--workspace=ws", "-m=m1", "--provider", "groq", "--base-url",
      "http://127.0.0.1:1/v1", "verify"},
     [] {
       Cli c = cli_with(VerifyCommand{});
       c.engine = EngineKind::openai;
       c.engine_given = true;
       c.workspace = "ws";
       c.model = "m1";
       c.provider = "groq";
       c.base_url = "http://127.0.0.1:1/v1";
       return c;
     }},
    {{"field"}, [] { return cli_with(FieldCommand{}); }},
    {{"field", "--dir", "ui"}, [] { return cli_with(FieldCommand{"ui"}); }},
    {{"chat", "hello"}, [] { return cli_with(ChatCommand{"hello"}); }},
    {{"chat", "--", "-5"}, [] { return cli_with(ChatCommand{"-5"}); }},
    {{"index"}, [] { return cli_with(IndexCommand{}); }},
    {{"index", "--lookup", "Foo", "--full"},
     [] { return cli_with(IndexCommand{true, "Foo"}); }},
    {{"plan", "do it"}, [] { return cli_with(PlanCommand{"do it"}); }},
    {{"repl"}, [] { return cli_with(ReplCommand{}); }},
    {{"repl", "first"}, [] { return cli_with(ReplCommand{"first", {}, {}}); }},
    {{"task", "x", "--persist-conversation", "--resume-mission", "m-1"},
     [] { return cli_with(TaskCommand{"x", {true, "m-1"}, {}}); }},
    {{"acp", "--persist-conversation"},
     [] { return cli_with(AcpCommand{{true, std::nullopt}, {}}); }},
    {{"acp", "--resume-mission", "m1"}, [] { return cli_with(AcpCommand{{false, "m1"}, {}}); }},
    {{"serve", "--dry-run"},
     [] {
       LoopArgs run;
       run.dry_run = true;
       return cli_with(ServeCommand{{}, run});
     }},
    {{"eval"},
     [] {
       EvalCommand e;
       e.experiment_arm = "unspecified";
       return cli_with(e);
     }},
    {{"eval", "--case-id", "a", "--limit", "+3", "--case-id=b", "--resume", "--checkpoint",
      "cp.json", "--cases", "suite.json", "--experiment-arm", "arm", "--continue-after-agent-error",
      "--max-steps", "9"},
     [] {
       EvalCommand e;
       e.cases = "suite.json";
       e.case_ids = {"a", "b"};
       e.limit = 3;
       e.continue_after_agent_error = true;
       e.experiment_arm = "arm";
       e.checkpoint = "cp.json";
       e.resume = true;
       e.loop_args.max_steps = 9;
       return cli_with(e);
     }},
    {{"eval", "--limit", "18446744073709551615"},
     [] {
       EvalCommand e;
       e.limit = 18446744073709551615u;
       e.experiment_arm = "unspecified";
       return cli_with(e);
     }},
    // Numbers: "+7", leading zeros (decimal, not octal), the limits, zero.
    {{"task", "x", "--max-steps", "+7", "--target-steps", "010", "--max-tokens", "4294967295",
      "--max-concurrency", "0", "--max-requests", "18446744073709551615", "--max-total-tokens",
      "007", "--context-window", "+0", "--compact-at", "-0", "--num-ctx=4096"},
     [] {
       LoopArgs run;
       run.max_steps = 7;
       run.target_steps = 10;
       run.max_tokens = 4294967295u;
       run.max_concurrency = 0;
       run.max_requests = 18446744073709551615u;
       run.max_total_tokens = 7;
       run.context_window = 0;
       run.compact_at = 0;
       run.num_ctx = 4096;
       return cli_with(TaskCommand{"x", {}, run});
     }},
    {{"repl", "--trace", "t.jsonl", "--dry-run", "--no-judge", "--no-context", "--no-memory",
      "--no-compaction", "--replay-responses", "r.jsonl", "--mcp-config", "-", "--no-think",
      "--delegate", "--collect-exchanges", "--environment-export", "env.json"},
     [] {
       LoopArgs run;
       run.trace = "t.jsonl";
       run.dry_run = run.no_judge = run.no_context = run.no_memory = run.no_compaction = true;
       run.replay_responses = "r.jsonl";
       run.mcp_config = "-";
       run.no_think = run.delegate = run.collect_exchanges = true;
       run.environment_export = "env.json";
       return cli_with(ReplCommand{std::nullopt, {}, run});
     }},
    // A path keeps bytes that are not UTF-8.
    {{"-w", "dir\xff", "verify"},
     [] {
       Cli c = cli_with(VerifyCommand{});
       c.workspace = std::filesystem::path(std::string("dir\xff"));
       return c;
     }},
};

TEST(CliParse, ArgumentsBecomeTheRecords) {
  for (const ParsedCase& c : kParsedCases) {
    SCOPED_TRACE(words_of(c.words));
    auto result = parse(c.words);
    const Cli* cli = std::get_if<Cli>(&result);
    ASSERT_NE(cli, nullptr) << std::get<CliExit>(result).err;
    EXPECT_EQ(*cli, c.expected());
  }
}

TEST(CliParse, EachRunFlagSetsItsOwnMember) {
  const std::pair<const char*, bool LoopArgs::*> flags[] = {
      {"--dry-run", &LoopArgs::dry_run},
      {"--no-judge", &LoopArgs::no_judge},
      {"--no-context", &LoopArgs::no_context},
      {"--no-memory", &LoopArgs::no_memory},
      {"--no-compaction", &LoopArgs::no_compaction},
      {"--no-think", &LoopArgs::no_think},
      {"--delegate", &LoopArgs::delegate},
      {"--collect-exchanges", &LoopArgs::collect_exchanges},
  };
  for (const auto& [option, member] : flags) {
    SCOPED_TRACE(option);
    auto result = parse({"acp", option});
    ASSERT_TRUE(std::holds_alternative<Cli>(result));
    LoopArgs expected;
    expected.*member = true;
    EXPECT_EQ(std::get<AcpCommand>(std::get<Cli>(result).command).loop_args, expected);
  }
}

TEST(CliParse, RecordHelpers) {
  const Cli task = std::get<Cli>(parse({"task", "x", "--max-steps", "3", "--persist-conversation"}));
  EXPECT_EQ(command_name(task.command), "task");
  ASSERT_NE(loop_args_of(task.command), nullptr);
  EXPECT_EQ(loop_args_of(task.command)->max_steps, 3u);
  ASSERT_NE(recovery_of(task.command), nullptr);
  EXPECT_TRUE(recovery_requested(*recovery_of(task.command)));

  const Cli eval = std::get<Cli>(parse({"eval"}));
  EXPECT_EQ(command_name(eval.command), "eval");
  EXPECT_NE(loop_args_of(eval.command), nullptr);
  EXPECT_EQ(recovery_of(eval.command), nullptr);

  const Cli verify = std::get<Cli>(parse({"verify"}));
  EXPECT_EQ(loop_args_of(verify.command), nullptr);
  EXPECT_EQ(recovery_of(verify.command), nullptr);

  EXPECT_FALSE(recovery_requested(RecoveryArgs{}));
  EXPECT_TRUE(recovery_requested(RecoveryArgs{false, ""}));
}

// ---- reading back from a definition that has drifted ----------------------------

TEST(CliExtract, MemberWithoutValueIsACommandLineError) {
  CommandDef top;
  top.name = "probe";
  CommandDef drifted = loop_args_define(top);
  for (ArgDef& arg : drifted.args) {
    if (arg.id == "max_steps") arg.default_value.reset();
  }
  auto parsed = parse_command_line(drifted, std::vector<std::string>{"probe"});
  const ArgMatches& matches = std::get<ArgMatches>(parsed);
  try {
    loop_args_extract(matches);
    FAIL() << "extracted without max_steps";
  } catch (const Error& e) {
    const CommandLineError* usage = e.find<CommandLineError>();
    ASSERT_NE(usage, nullptr) << e.alternate();
    EXPECT_EQ(usage->display(), "the following required argument was not provided: max_steps");
  }
  // Reading with another type than declared, or an undeclared id, is a
  // programming error rather than a user error.
  EXPECT_THROW(matches.get_one<std::string>("max_tokens"), std::logic_error);
  EXPECT_THROW(matches.get_one<bool>("no_such_id"), std::logic_error);
  EXPECT_THROW(recovery_args_extract(matches), std::logic_error);
}

TEST(CliExtract, UsageErrorOfAnExtractionCarriesTheUsage) {
  const std::string text = render_usage_error(build_cli_command(), std::vector<std::string>{"task"},
                                              "the following required argument was not "
                                              "provided: task");
  EXPECT_EQ(text,
            "error: the following required argument was not provided: task\n\nUsage: vireton task "
            "[OPTIONS] <TASK>\n\nFor more information, try '--help'.\n");
}

}  // namespace
}  // namespace vireton::app
