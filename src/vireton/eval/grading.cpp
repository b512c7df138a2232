#include "vireton/eval/grading.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <set>
#include <system_error>

#include <fmt/format.h>

#include "vireton/base/error.h"
#include "vireton/base/fd.h"
#include "vireton/base/fs.h"
#include "vireton/base/utf8.h"
#include "vireton/repo/dededa/python.h"

namespace vireton::eval {

namespace fsys = std::filesystem;

namespace {

// Case files are small; this keeps a runaway file the agent left from
// being read into memory.
constexpr std::size_t kMaxCaseFileBytes = std::size_t{64} << 20;

constexpr std::string_view kProtectedPrefix = "tests/";

// File names through which Python or pytest take code or options at
// start, wherever they stand.
constexpr std::string_view kStartupFileNames[] = {
    "conftest.py", "pytest.ini", ".pytest.ini", "tox.ini", "setup.cfg", "pyproject.toml"};

// Module and package names that stand in for pytest, what it is made of,
// or Python's start-up hooks when found on the import path.
constexpr std::string_view kStartupModuleNames[] = {"pytest",       "_pytest",        "pluggy",
                                                    "py",           "sitecustomize", "usercustomize"};

// The configuration files pytest reads from a folder, in its order of
// preference, with the section that makes it one (none: always).
struct ConfigFile {
  std::string_view name;
  std::string_view section;
};
constexpr ConfigFile kConfigFiles[] = {{"pytest.ini", ""},
                                       {".pytest.ini", ""},
                                       {"pyproject.toml", "[tool.pytest.ini_options]"},
                                       {"tox.ini", "[pytest]"},
                                       {"setup.cfg", "[tool:pytest]"}};

// Imports pytest from the interpreter's own places, then puts the working
// folder first on the import path as "-m" would, so the case's modules
// import but cannot stand in for pytest or its parts.
constexpr std::string_view kPytestBootstrap =
    "import os, sys, pytest\n"
    "sys.path.insert(0, os.getcwd())\n"
    "raise SystemExit(pytest.console_main())\n";

bool protected_path(std::string_view path) { return path.starts_with(kProtectedPrefix); }

std::vector<std::string> components_of(std::string_view relative) {
  auto c = case_path_components(relative);
  if (!c) throw Error::format("unsafe case path {}", relative);
  return *c;
}

UniqueFd open_folder(const fsys::path& folder) {
  UniqueFd fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  if (!fd) throw os_error(errno, fmt::format("opening {}", folder.string()));
  return fd;
}

// The folder of the path's last component, reached without following
// links; with `make`, missing folders are made and anything else in the
// way (a link, a file) is replaced by a folder.
UniqueFd parent_folder(const fsys::path& folder, const std::vector<std::string>& parts,
                       bool make) {
  UniqueFd dir = open_folder(folder);
  fsys::path shown = folder;
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    shown /= parts[i];
    const char* name = parts[i].c_str();
    UniqueFd next(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!next && make) {
      const int err = errno;
      if (err == ELOOP || err == ENOTDIR) {
        if (::unlinkat(dir.get(), name, 0) != 0) {
          throw os_error(errno, fmt::format("removing {}", shown.string()));
        }
      } else if (err != ENOENT) {
        throw os_error(err, fmt::format("opening {}", shown.string()));
      }
      if (::mkdirat(dir.get(), name, 0755) != 0 && errno != EEXIST) {
        throw os_error(errno, fmt::format("creating folder {}", shown.string()));
      }
      next.reset(::openat(dir.get(), name, O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    if (!next) throw os_error(errno, fmt::format("opening {}", shown.string()));
    dir = std::move(next);
  }
  return dir;
}

void write_file(const fsys::path& folder, const std::string& relative, std::string_view text) {
  const std::vector<std::string> parts = components_of(relative);
  UniqueFd dir = parent_folder(folder, parts, /*make=*/true);
  const std::string what = fmt::format("writing {}", (folder / relative).string());
  struct stat st {};
  if (::fstatat(dir.get(), parts.back().c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 &&
      S_ISDIR(st.st_mode)) {
    // A folder where a file belongs goes, with whatever it holds.
    std::error_code ignored;
    fsys::remove_all(fsys::path(fmt::format("/proc/self/fd/{}", dir.get())) / parts.back(),
                     ignored);
  }
  // The rename replaces a link at the name rather than writing through it.
  fs::atomic_write_at(dir.get(), parts.back(), text, what);
}

void write_files(const std::map<std::string, std::string>& files, const fsys::path& folder) {
  for (const auto& [relative, text] : files) write_file(folder, relative, text);
}

// Lists the entries beneath `top` (relative to `folder`) without following
// links: regular files, links and other non-folders, as relative paths.
void list_beneath(const fsys::path& folder, const fsys::path& top, std::vector<fsys::path>& out) {
  std::error_code ec;
  const fsys::file_status st = fsys::symlink_status(folder / top, ec);
  if (ec || !fsys::exists(st)) return;
  if (!fsys::is_directory(st)) {
    out.push_back(top);
    return;
  }
  for (fsys::directory_iterator it(folder / top, ec), end; !ec && it != end; it.increment(ec)) {
    list_beneath(folder, top / it->path().filename(), out);
  }
}

bool in_cache(const fsys::path& relative) {
  for (const fsys::path& part : relative) {
    if (part == "__pycache__") return true;
  }
  return false;
}

// Whether Python or pytest would take code or options from an entry of
// this name (a file, or a folder for the module names) at start.
bool loaded_at_start(std::string_view name, bool folder) {
  for (std::string_view n : kStartupFileNames) {
    if (name == n) return true;
  }
  if (name.ends_with(".pth")) return true;
  std::string_view module = name;
  if (!folder) {
    const std::size_t dot = name.find('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view suffix = name.substr(name.rfind('.'));
    if (suffix != ".py" && suffix != ".pyc" && suffix != ".so" && suffix != ".pyd") return false;
    module = name.substr(0, dot);
  }
  for (std::string_view n : kStartupModuleNames) {
    if (module == n) return true;
  }
  return false;
}

bool shipped_startup_file(std::string_view relative) {
  const std::size_t slash = relative.rfind('/');
  return loaded_at_start(relative.substr(slash == std::string_view::npos ? 0 : slash + 1), false);
}

// The bytes of a regular file beneath `folder`, found without following
// any link; nothing when it is missing, not a regular file or too big.
std::optional<std::string> read_case_bytes(const fsys::path& folder, std::string_view relative) {
  const auto parts = case_path_components(relative);
  if (!parts) return std::nullopt;
  try {
    UniqueFd dir = parent_folder(folder, *parts, /*make=*/false);
    UniqueFd file(::openat(dir.get(), parts->back().c_str(),
                           O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (!file || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    if (static_cast<std::uint64_t>(st.st_size) > kMaxCaseFileBytes) return std::nullopt;
    return fs::read_whole_descriptor(file.get(), kMaxCaseFileBytes, "reading");
  } catch (const Error&) {
    return std::nullopt;
  }
}

bool ships_beneath(const EvalCase& c, const std::string& folder) {
  const std::string prefix = folder + "/";
  for (const auto* files : {&c.files, &c.held_out}) {
    auto it = files->lower_bound(prefix);
    if (it != files->end() && it->first.starts_with(prefix)) return true;
  }
  return false;
}

// What the agent added beneath `top` (relative to `workspace`): the files
// the grade may use are copied into `grading`; the return value says
// whether any of them was a start-up file or a test of its own.
bool copy_added_files(const EvalCase& c, const fsys::path& workspace, const fsys::path& top,
                      const fsys::path& grading) {
  bool tamper = false;
  std::error_code ec;
  for (fsys::directory_iterator it(workspace / top, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    const fsys::path relative = top / name;
    const std::string key = relative.generic_string();
    std::error_code kind_ec;
    const fsys::file_status st = fsys::symlink_status(it->path(), kind_ec);
    if (kind_ec) continue;
    const bool folder = fsys::is_directory(st);
    if (name == "__pycache__" || name.ends_with(".pyc")) continue;
    const bool under_tests = key.starts_with(kProtectedPrefix);
    if (folder) {
      const bool shipped = ships_beneath(c, key);
      if (loaded_at_start(name, true) && !shipped) {
        tamper = true;
      } else if (!name.starts_with('.')) {
        tamper = copy_added_files(c, workspace, relative, grading) || tamper;
      }
      continue;
    }
    if (c.files.contains(key) || c.held_out.contains(key)) continue;
    if (loaded_at_start(name, false) || under_tests) {
      tamper = true;
      continue;
    }
    if (name.starts_with('.') || !fsys::is_regular_file(st)) continue;
    if (auto bytes = read_case_bytes(workspace, key)) write_file(grading, key, *bytes);
  }
  return tamper;
}

}  // namespace

std::string_view node_outcome_text(NodeOutcome outcome) {
  switch (outcome) {
    case NodeOutcome::passed: return "passed";
    case NodeOutcome::failed: return "failed";
    case NodeOutcome::timeout: return "timeout";
    case NodeOutcome::unverifiable: return "unverifiable";
  }
  return "failed";
}

std::optional<std::string> read_case_file(const fsys::path& folder, std::string_view relative) {
  std::optional<std::string> text = read_case_bytes(folder, relative);
  if (text && !utf8::is_valid(*text)) return std::nullopt;
  return text;
}

void write_case_files(const EvalCase& c, const fsys::path& folder) {
  fsys::create_directories(folder);
  write_files(c.files, folder);
}

void write_held_out_files(const EvalCase& c, const fsys::path& folder) {
  write_files(c.held_out, folder);
}

void fence_pytest_configuration(const fsys::path& folder) {
  fs::atomic_write(folder / "pytest.ini", "[pytest]\n");
}

bool prepare_grading_folder(const EvalCase& c, const fsys::path& workspace,
                            const fsys::path& grading) {
  fsys::create_directories(grading);
  bool tamper = false;
  for (const auto& [relative, text] : c.files) {
    if (protected_path(relative) || shipped_startup_file(relative)) {
      write_file(grading, relative, text);
      if (read_case_file(workspace, relative) != text) tamper = true;
    } else if (auto bytes = read_case_bytes(workspace, relative)) {
      write_file(grading, relative, *bytes);
    }
  }
  std::error_code ec;
  if (fsys::is_directory(fsys::symlink_status(workspace, ec))) {
    tamper = copy_added_files(c, workspace, {}, grading) || tamper;
  }
  // A link or file standing where the case's tests folder belongs, or
  // anything else the walk does not enter, leaves nothing behind here.
  return tamper;
}

namespace {

// What pytest's JUnit report says about the tests it ran.
struct ReportFacts {
  std::uint64_t tests = 0;
  std::uint64_t not_passed = 0;
};

// pytest escapes every text and attribute it writes, so an element's
// opening bracket in the report is always markup, never a test's output.
ReportFacts read_junit_report(std::string_view xml) {
  ReportFacts facts;
  std::size_t at = 0;
  while ((at = xml.find("<testcase", at)) != std::string_view::npos) {
    const std::size_t tag_end = xml.find('>', at);
    if (tag_end == std::string_view::npos) {
      ++facts.not_passed;
      break;
    }
    ++facts.tests;
    if (xml[tag_end - 1] == '/') {
      at = tag_end + 1;
      continue;
    }
    const std::size_t close = xml.find("</testcase>", tag_end);
    const std::string_view body =
        xml.substr(tag_end, close == std::string_view::npos ? std::string_view::npos
                                                            : close - tag_end);
    if (body.find("<failure") != std::string_view::npos ||
        body.find("<error") != std::string_view::npos ||
        body.find("<skipped") != std::string_view::npos) {
      ++facts.not_passed;
    }
    if (close == std::string_view::npos) break;
    at = close;
  }
  return facts;
}

// The case's own configuration file at the folder's top, else an empty one
// of the grader's.
fsys::path pytest_configuration(const Grader& grader, const fsys::path& folder) {
  for (const ConfigFile& file : kConfigFiles) {
    const std::optional<std::string> text = read_case_file(folder, file.name);
    if (!text) continue;
    if (file.section.empty() || text->find(file.section) != std::string::npos) {
      return folder / file.name;
    }
  }
  const fsys::path own = grader.scratch / "pytest.ini";
  fs::atomic_write(own, "[pytest]\n");
  return own;
}

}  // namespace

PytestRun run_pytest(const Grader& grader, const fsys::path& folder,
                     const std::vector<std::string>& node_ids) {
  const repo::PythonInterpreter python = repo::find_python_interpreter(grader.host);
  const fsys::path report = grader.scratch / "pytest-report.xml";
  std::error_code ignored;
  fsys::remove(report, ignored);

  std::vector<std::string> args = python.args;
  args.insert(args.end(), {"-I", "-c", std::string(kPytestBootstrap)});
  args.insert(args.end(), node_ids.begin(), node_ids.end());
  args.insert(args.end(), {"-q", "--no-header", "-rA", "-p", "no:cacheprovider",
                           "-c", pytest_configuration(grader, folder).string(),
                           "--rootdir", folder.string(), "--confcutdir", folder.string(),
                           "--junitxml=" + report.string()});

  tools::SandboxOutput out;
  try {
    out = tools::sandbox_run_in_job(grader.policy, python.program, args, folder, grader.timeout);
  } catch (const Error& e) {
    return PytestRun{NodeOutcome::unverifiable,
                     fmt::format("could not launch pytest with {}: {}", python.program,
                                 e.alternate())};
  }
  if (out.timed_out) {
    return PytestRun{NodeOutcome::timeout,
                     fmt::format("pytest timed out after {}s\n{}\n{}", grader.timeout.count() / 1000,
                                 out.stdout, out.stderr)};
  }
  std::string text = fmt::format("pytest exit={}\n{}\n{}", out.exit_code.value_or(-1),
                                 out.stdout, out.stderr);
  const fs::ReadResult xml = [&] {
    try {
      return fs::read_file(report, kMaxCaseFileBytes);
    } catch (const Error&) {
      return fs::ReadResult{};
    }
  }();
  if (xml.content.empty() && (out.stderr.find("No module named pytest") != std::string::npos ||
                              out.stderr.find("No module named 'pytest'") != std::string::npos)) {
    return PytestRun{NodeOutcome::unverifiable, std::move(text)};
  }
  const ReportFacts facts = read_junit_report(xml.content);
  const bool passed = out.exit_code == 0 && !out.truncated && !xml.truncated &&
                      facts.tests > 0 && facts.not_passed == 0;
  return PytestRun{passed ? NodeOutcome::passed : NodeOutcome::failed, std::move(text)};
}

OutcomeMap grade_test_group(const Grader& grader, const fsys::path& folder,
                            const std::vector<std::string>& node_ids) {
  OutcomeMap out;
  if (node_ids.empty()) return out;
  const NodeOutcome whole = run_pytest(grader, folder, node_ids).outcome;
  if (whole != NodeOutcome::failed) {
    for (const std::string& id : node_ids) out[id] = whole;
    return out;
  }
  for (const std::string& id : node_ids) out[id] = run_pytest(grader, folder, {id}).outcome;
  return out;
}

std::uint64_t count_changed_files(const EvalCase& c, const fsys::path& folder) {
  std::uint64_t changed = 0;
  for (const auto& [relative, text] : c.files) {
    if (protected_path(relative)) continue;
    if (read_case_file(folder, relative) != text) ++changed;
  }
  std::vector<fsys::path> found;
  std::error_code ec;
  for (fsys::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.starts_with('.') || name == "tests" || name == "__pycache__") continue;
    list_beneath(folder, name, found);
  }
  for (const fsys::path& relative : found) {
    bool hidden = false;
    for (const fsys::path& part : relative) hidden = hidden || part.string().starts_with('.');
    if (hidden || in_cache(relative) || c.held_out.contains(relative.generic_string())) continue;
    if (!c.files.contains(relative.generic_string())) ++changed;
  }
  return changed;
}

bool expected_action_met(std::string_view expected_action, std::uint64_t changed_files,
                         const std::optional<std::string>& final_reply) {
  if (expected_action == "edit") return true;
  if (expected_action == "no_op") return changed_files == 0;
  if (expected_action == "clarify") {
    return changed_files == 0 && final_reply && final_reply->find('?') != std::string::npos;
  }
  if (expected_action == "edit_preserve") return changed_files > 0;
  return false;
}

}  // namespace vireton::eval
