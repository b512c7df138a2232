// Lays out a case in FOLDER/workspace with files of the agent's beside it,
// and makes grading's copies of it: FOLDER/left, the copy of the case
// folder, and FOLDER/grading, the grading folder with the held-out files.
// The tests trace what it syncs.
//
//   vireton_eval_grading_copies FOLDER

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>

#include "vireton/eval/grading.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fputs("usage: grading_copies FOLDER\n", stderr);
    return 2;
  }
  namespace fsys = std::filesystem;
  const fsys::path folder = argv[1];
  vireton::eval::EvalCase c;
  c.files = {{"stats.py", "def mean(xs):\n    return sum(xs) / len(xs)\n"},
             {"tests/test_stats.py",
              "from stats import mean\n\ndef test_empty():\n    assert mean([]) == 0\n"}};
  c.held_out = {{"checks/test_more.py", "def test_more():\n    pass\n"}};
  vireton::eval::write_case_files(c, folder / "workspace");
  fsys::create_directories(folder / "workspace/notes");
  for (int i = 0; i < 20; ++i) {
    std::ofstream(folder / "workspace/notes" / ("note" + std::to_string(i) + ".txt")) << i;
  }
  vireton::eval::copy_case_folder(folder / "workspace", folder / "left");
  vireton::eval::prepare_grading_folder(c, folder / "left", folder / "grading", {});
  vireton::eval::write_held_out_files(c, folder / "grading");
  return 0;
}
