#pragma once
// Helpers for the walker tests: running git and ripgrep as oracles with a
// private home, and collecting what a walk yields.

#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "vireton/repo/walker.h"

namespace vireton::testing {

struct RunResult {
  int exit_code = -1;
  std::string out;
  std::string err;
};

// Runs argv[0] (looked up on /usr/bin:/bin) in `cwd` with exactly `env`,
// feeding `input` on stdin.
RunResult run_program(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                      const std::vector<std::string>& env, const std::string& input = {});

struct Walked {
  std::string rel;  // relative to the walk's root
  repo::EntryType type;
  bool operator==(const Walked&) const = default;
};

// Every entry of a walk, in walk order; errors are collected apart.
std::vector<Walked> walk_all(const std::filesystem::path& root, repo::WalkOptions options = {},
                             std::vector<repo::WalkError>* errors = nullptr);

std::vector<std::string> rels(const std::vector<Walked>& walked);
std::vector<std::string> file_rels(const std::vector<Walked>& walked);

void make_fifo(const std::filesystem::path& p);
void make_symlink(const std::filesystem::path& target, const std::filesystem::path& link);

}  // namespace vireton::testing
