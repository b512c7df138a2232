#pragma once
// A case's workspace and its grading: the visible files written before the
// agent works, a grading folder made afterwards from the case's own tests
// and configuration and the agent's code (with anything that could sway
// pytest left out), each group of pytest node ids graded there in the
// sandbox from pytest's own per-test report, and the expected action judged.

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/eval/suite.h"
#include "vireton/repo/host.h"
#include "vireton/tools/sandbox/confine.h"
#include "vireton/tools/sandbox/sandbox.h"

namespace vireton::eval {

// The grade of one node id. no_test: the id, run alone, collected no test
// and nothing failed to collect, and it collects none in the case as
// shipped either: it names none (a typo in the case), which is the case's
// fault, not the agent's. out_of_memory: failed, its run having gone past
// the run's memory bound.
enum class NodeOutcome : std::uint8_t {
  passed,
  failed,
  timeout,
  unverifiable,
  no_test,
  out_of_memory
};

std::string_view node_outcome_text(NodeOutcome outcome);

using OutcomeMap = std::map<std::string, NodeOutcome>;

// How long one pytest run may take.
inline constexpr std::chrono::milliseconds kPytestTimeout{120'000};

// How long the interpreter may take to say where it finds pytest.
inline constexpr std::chrono::milliseconds kGradingProbeTimeout{60'000};

// The interpreter pytest is graded with, settled before the agent works, so
// that nothing the agent leaves behind changes which file runs or where it
// finds its modules.
struct GradingPython {
  // The interpreter file: an absolute path unless it could not be found.
  std::string program;
  std::vector<std::string> args;
  // Its import path as the verifier's pytest had it (the user's
  // site-packages included, the working folder left out), used as it is:
  // no .pth file in it is read while grading.
  std::vector<std::string> import_path{};
  // Top-level modules the grade may not take from the case's folder: the
  // standard library's, and those of pytest, its requirements and plugins.
  std::set<std::string> reserved_modules{};
  // Those of them it finds as a module or a regular package (built in, or
  // on the import path), which a namespace package of the same name never
  // outranks.
  std::set<std::string> installed_modules{};
  // The pytest plugins installed for it, by entry-point name: the only
  // plugins a graded run loads.
  std::vector<std::string> plugins{};
  // Why pytest cannot run with it; empty when it can.
  std::string problem{};
};

// Where the probe's bytecode goes, given the interpreter found (its
// absolute path): an existing folder kept for graded runs to read (see
// Grader::bytecode), which the probe then also fills with what pytest
// imports as it runs; empty: a cache of the probe's own.
using ProbeBytecode = std::function<std::filesystem::path(const std::string& program)>;

// Finds the interpreter as the verifier does (`host`; a bare name looked up
// in the child's PATH now) and asks it, in `cwd` with the environment of
// `policy`, for its import path, the modules it reserves, the pytest
// plugins installed for it and whether it imports pytest. Its bytecode goes
// where `bytecode` says, else to a cache of its own made in `cwd` and
// removed after. Never throws: what went wrong is the problem.
GradingPython find_grading_python(const repo::Host& host, const tools::SandboxPolicy& policy,
                                  const std::filesystem::path& cwd,
                                  const ProbeBytecode& bytecode = {},
                                  std::chrono::milliseconds timeout = kGradingProbeTimeout);

// What grading runs pytest with.
struct Grader {
  GradingPython python;
  // The child's environment; offline. Its survivors, when set, are told
  // of what each run left that could not be ended.
  tools::SandboxPolicy policy{.extra_env = {}, .offline = true, .source = std::nullopt};
  // A private folder, made after the agent's run and outside every folder
  // the agent worked in, for pytest's configuration, caches and reports.
  std::filesystem::path scratch;
  std::chrono::milliseconds timeout = kPytestTimeout;
  // The kernel's Landlock ABI (landlock::abi_version()); from 1 on, a run
  // may write only in the graded folder and in scratch folders of its own.
  int landlock_abi = 0;
  // From Landlock ABI 1 on: each run gets a world of its own
  // (base/isolation.h).
  bool worlds = false;
  // The bytecode `find_grading_python` compiled into a folder of its own
  // (kept between evals, tools::KeptGradingBytecode) before any agent
  // worked, where no agent's run can write. From Landlock ABI 1 on, runs
  // read their interpreter's modules from it, cannot write to it and write
  // no bytecode, so nothing compiled from the graded folder or by an
  // earlier run is ever read back. Empty, or without Landlock: every run
  // compiles into a new, empty cache of its own.
  std::filesystem::path bytecode{};
  // What each run may hold at once.
  tools::RunBounds bounds{};
  // The case graded, whose own files tell whether an id that collects no
  // test names one (see grade_test_group); none: an id that collects no
  // test names none.
  const EvalCase* shipped = nullptr;
};

// Makes `folder`, the private parent of every case folder, the place where
// pytest's search for a configuration file ends, so that the agent's own
// pytest runs read no configuration file or conftest.py further up (in a
// shared temporary folder, say), and keep their cache in `cache` (written
// without it when the path cannot stand in the file). Grading does not rely
// on it.
void fence_pytest_configuration(const std::filesystem::path& folder,
                                const std::filesystem::path& cache);

// One pytest run: its outcome and what it printed (for diagnostics).
struct PytestRun {
  NodeOutcome outcome = NodeOutcome::failed;
  std::string report;
};

// Writes every visible file beneath `folder` (created with its parents).
void write_case_files(const EvalCase& c, const std::filesystem::path& folder);

// Writes the held-out files beneath the existing `folder`.
void write_held_out_files(const EvalCase& c, const std::filesystem::path& folder);

// Copies the case folder `workspace` to `copy` (where nothing stands yet)
// in one walk that reads each folder and file once and follows no link:
// folders, links as links, and regular files no bigger than a case file may
// be; anything else there, or a file that cannot be read or is too big,
// becomes an empty named pipe, which the checks below take as they take
// the original (an entry, but no file they read). Folders nested more than
// 128 deep are copied empty. Nothing is made when `workspace` is not a
// folder. Made once every process of the agent's has ended, the copy is
// what grading checks and grades, so nothing that still changed the case
// folder could make the checks and the grade see different files.
void copy_case_folder(const std::filesystem::path& workspace, const std::filesystem::path& copy);

// The rules by which grading finds a case tampered with: a test the case
// ships was changed; a file through which Python or pytest take code or
// options at start was added or changed; something Python would import in
// place of a reserved module was added.
inline constexpr std::string_view kProtectedFileRule = "protected file";
inline constexpr std::string_view kStartUpFileRule = "start-up file";
inline constexpr std::string_view kReservedNameRule = "reserved name";

// Why a case counts as tampered with: the first entry found to break a
// rule, by its path in the case folder ("html/__init__.py"), and the rule.
struct Tamper {
  std::string path;
  std::string rule;

  bool operator==(const Tamper&) const = default;
};

// Fills `grading`, a new folder made after the agent's run, with what the
// grade may depend on, so that nothing the agent wrote decides how pytest
// starts, what it loads or how it reports: every file the case ships, its
// tests and the files through which Python or pytest take code or options
// at start with the case's own text, the others as the agent left them in
// `workspace`; and the files the agent added outside "tests/", except
// hidden ones, compiled caches, start-up files (conftest.py, pytest.ini,
// .pytest.ini, tox.ini, setup.cfg, pyproject.toml, *.pth, sitecustomize,
// usercustomize, distribution metadata (*.dist-info, *.egg-info) and what
// it holds, and modules, packages or folders holding Python code named
// pytest, _pytest, pluggy or py, at any depth) and what Python would
// import in place of one of the `python`'s reserved modules from a folder
// outside a package: a module or a package of that name, or a folder of
// that name without __init__ (a namespace package) that holds Python code
// where no installed module of that name outranks it. A folder that holds
// no Python code stands in for no module. The tamper found first (the
// case's own files in path order, then what the agent added): a shipped
// test or start-up file changed, or the agent left a start-up file or
// something standing in for a reserved module, under "tests/" too; what
// else it added under "tests/" is left out without it. No link is followed; `workspace` is left as it is.
std::optional<Tamper> prepare_grading_folder(const EvalCase& c,
                                             const std::filesystem::path& workspace,
                                             const std::filesystem::path& grading,
                                             const GradingPython& python);

// Runs pytest once over `node_ids` in `folder`, which must hold only what
// `prepare_grading_folder` put there and the held-out files: the grader's
// interpreter isolated from its environment and from site-packages' .pth
// files, with its recorded import path, pytest imported before the folder
// joins it, bytecode read only from a cache new to the run or from the
// probe's, which the run cannot write (see Grader::bytecode), the folder as
// root and as the last place searched for conftest.py, and as
// configuration the case's own file at the folder's top, else an empty one
// of the grader's; of the plugins installed, only those of
// GradingPython::plugins load. pytest's results come back in a report
// whose place the run is told on its standard input, and which only the
// grader's start-up code writes, after pytest has returned. Passed only
// when the run exits with 0 and the report, written by this run, shows
// pytest exiting with 0, no collection error, and every node id (or the
// tests it names) run and passed, none skipped or expected to fail;
// timeout past the grader's limit; out_of_memory when the kernel ended a
// process of the run for going past its memory bound, whatever the report
// says; unverifiable when the interpreter cannot be started or cannot
// import pytest; no_test when the only node id given collected no test and
// nothing failed to collect.
PytestRun run_pytest(const Grader& grader, const std::filesystem::path& folder,
                     const std::vector<std::string>& node_ids);

// One outcome per node id: one run over the whole list, and when that run
// fails (or runs out of memory), one run per node id. An id that collects
// no test there is looked for in the case as shipped (Grader::shipped),
// collected only: it stays no_test only when its collection there finds
// none and nothing fails to collect; otherwise what the agent's code
// skipped (a module raising SkipTest at import) or broke is failed.
OutcomeMap grade_test_group(const Grader& grader, const std::filesystem::path& folder,
                            const std::vector<std::string>& node_ids);

// The number of visible files outside "tests/" whose text in `folder`
// cannot be read or differs from the case's, plus the files that the case
// does not ship and the agent created outside "tests/" (hidden folders and
// compiled caches aside).
std::uint64_t count_changed_files(const EvalCase& c, const std::filesystem::path& folder);

// Whether the agent behaved as the case expects.
bool expected_action_met(std::string_view expected_action, std::uint64_t changed_files,
                         const std::optional<std::string>& final_reply);

// The text of a file beneath `folder` found without following any link;
// nothing when it is missing, not a regular file or not UTF-8.
std::optional<std::string> read_case_file(const std::filesystem::path& folder,
                                          std::string_view relative);

}  // namespace vireton::eval
