/*
 * Runs outside programs to completion and flattens workspace walks into lists of root-relative
 * paths, so that the two can be compared. A walk is drained into one list first, and the path
 * lists are then drawn from it in the same order. Setup failures and timeouts throw, while a
 * program's own exit code is returned as data.
 */
#include "oracle.h"

#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <stdexcept>

#include "vireton/base/process.h"

namespace vireton::testing {

RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::vector<std::string>& env, const std::string& input) {
  std::string program;
  // The first executable match wins, and a PATH in `env` plays no part in this lookup.
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((dir + argv[0]).c_str(), X_OK) == 0) {
      program = dir + argv[0];
      break;
    }
  }
  if (program.empty()) throw std::runtime_error("not installed: " + argv[0]);

  process::Command command;
  command.program = program;
  command.args.assign(argv.begin() + 1, argv.end());
  command.cwd = cwd;
  for (const std::string& entry : env) {
    // Only the first '=' splits: "A=b=c" gives A and "b=c", and an entry without one gets an empty
    // value.
    const std::size_t eq = entry.find('=');
    command.env.emplace_back(entry.substr(0, eq),
                             eq == std::string::npos ? std::string() : entry.substr(eq + 1));
  }
  command.stdin_data = input;
  command.timeout = std::chrono::milliseconds(120'000);
  const process::Outcome outcome = process::run(command);
  if (outcome.timed_out) throw std::runtime_error(program + " did not finish within 120 s");
  RunResult r;
  // Without an exit code the result is -1, which no normal exit reports.
  r.exit_code = outcome.exit_code.value_or(-1);
  r.out = outcome.out;
  r.err = outcome.err;
  return r;
}

std::vector<Walked> walk_all(const std::filesystem::path& root, repo::WalkOptions options,
                             std::vector<repo::WalkError>* errors) {
  std::vector<Walked> out;
  repo::WorkspaceWalk walk(root, std::move(options));
  std::string prefix = root.string();
  // The closing slash keeps siblings out: with root /t/a, /t/a/x gives "x" but /t/ab/x throws.
  if (prefix.back() != '/') prefix += '/';
  while (auto item = repo::next_workspace_entry(walk)) {
    if (auto* e = std::get_if<repo::WalkEntry>(&*item)) {
      std::string p = e->path.string();
      if (p.rfind(prefix, 0) != 0) throw std::runtime_error("path outside the root: " + p);
      out.push_back({p.substr(prefix.size()), e->type});
    } else if (errors != nullptr) {
      errors->push_back(std::get<repo::WalkError>(*item));
    }
  }
  return out;
}

std::vector<std::string> rels(const std::vector<Walked>& walked) {
  std::vector<std::string> out;
  for (const auto& w : walked) out.push_back(w.rel);
  return out;
}

std::vector<std::string> file_rels(const std::vector<Walked>& walked) {
  std::vector<std::string> out;
  for (const auto& w : walked) {
    if (w.type == repo::EntryType::File) out.push_back(w.rel);
  }
  return out;
}

void make_fifo(const std::filesystem::path& p) {
  std::filesystem::create_directories(p.parent_path());
  if (::mkfifo(p.c_str(), 0600) != 0) throw std::runtime_error("mkfifo " + p.string());
}

void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link) {
  std::filesystem::create_directories(link.parent_path());
  // The target is stored as given, so it may dangle, and a relative one resolves from the link's
  // directory.
  std::filesystem::create_symlink(target, link);
}

}  // namespace vireton::testing
