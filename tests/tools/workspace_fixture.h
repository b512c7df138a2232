#pragma once
// A temporary workspace with the links the jail must judge, beside a
// folder outside it:
//   src/main.rs, src/lib.rs, .git/config, .git/HEAD, notes.txt
//   in_rel   -> src                 (relative link, stays inside)
//   in_abs   -> <root>/src          (absolute link, stays inside)
//   file_link -> src/main.rs
//   out_link -> <outside>           (leaves the workspace)
//   rel_out  -> ../<outside name>   (leaves it through "..")
//   git_link -> .git                (into the repository metadata)
//   dangling -> missing             (target does not exist)
//   dangling_out -> <outside>/nothing-here
//   <outside>/secret.txt

#include <filesystem>
#include <string>

#include "support/temp_dir.h"

namespace vireton::testing {

class LinkedWorkspace {
 public:
  LinkedWorkspace() {
    root_ = std::filesystem::canonical(ws_.path());
    outside_ = std::filesystem::canonical(out_.path());
    ws_.write("src/main.rs", "fn main() {}\n");
    ws_.write("src/lib.rs", "pub fn lib() {}\n");
    ws_.write(".git/config", "[core]\n");
    ws_.write(".git/HEAD", "ref: refs/heads/main\n");
    ws_.write("notes.txt", "notes\n");
    out_.write("secret.txt", "secret\n");
    namespace fs = std::filesystem;
    fs::create_directory_symlink("src", root_ / "in_rel");
    fs::create_directory_symlink(root_ / "src", root_ / "in_abs");
    fs::create_symlink("src/main.rs", root_ / "file_link");
    fs::create_directory_symlink(outside_, root_ / "out_link");
    fs::create_directory_symlink(fs::path("..") / outside_.filename(), root_ / "rel_out");
    fs::create_directory_symlink(".git", root_ / "git_link");
    fs::create_symlink("missing", root_ / "dangling");
    fs::create_symlink(outside_ / "nothing-here", root_ / "dangling_out");
  }

  const std::filesystem::path& root() const { return root_; }
  const std::filesystem::path& outside() const { return outside_; }
  const TempDir& dir() const { return ws_; }
  const TempDir& outside_dir() const { return out_; }
  std::string read(std::string_view rel) const { return ws_.read(rel); }
  std::filesystem::path write(std::string_view rel, std::string_view content) const {
    return ws_.write(rel, content);
  }

 private:
  TempDir ws_;
  TempDir out_;
  std::filesystem::path root_;
  std::filesystem::path outside_;
};

}  // namespace vireton::testing
