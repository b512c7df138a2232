#include "oracle.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "support/temp_dir.h"

namespace vireton::testing {

namespace {

std::string slurp(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

}  // namespace

RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::vector<std::string>& env, const std::string& input) {
  TempDir io;
  auto in_path = io.write("stdin", input);
  auto out_path = io.path() / "stdout";
  auto err_path = io.path() / "stderr";

  std::string program;
  for (const char* dir : {"/usr/bin/", "/bin/"}) {
    if (::access((dir + argv[0]).c_str(), X_OK) == 0) {
      program = dir + argv[0];
      break;
    }
  }
  if (program.empty()) throw std::runtime_error("not installed: " + argv[0]);

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, 0, in_path.c_str(), O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&fa, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&fa, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addchdir_np(&fa, cwd.c_str());

  std::vector<char*> args;
  for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = 0;
  int rc = posix_spawn(&pid, program.c_str(), &fa, nullptr, args.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  if (rc != 0) throw std::runtime_error("cannot start " + program);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw std::runtime_error("waiting for " + program + ": " + std::strerror(errno));
  }
  RunResult r;
  r.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  r.out = slurp(out_path);
  r.err = slurp(err_path);
  return r;
}

std::vector<Walked> walk_all(const std::filesystem::path& root, repo::WalkOptions options,
                             std::vector<repo::WalkError>* errors) {
  std::vector<Walked> out;
  repo::WorkspaceWalk walk(root, std::move(options));
  std::string prefix = root.string();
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
  std::filesystem::create_symlink(target, link);
}

}  // namespace vireton::testing
