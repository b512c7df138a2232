#pragma once
// The Python the grader runs, kept as files of their own beside this
// header (so that they can be read, linted and run alone) and built in.

#include <string_view>

namespace vireton::eval {

// grading_probe.py: what the interpreter reserves and loads, asked before
// any agent works.
std::string_view grading_probe_script();

// pytest_bootstrap.py: the start-up code of every graded pytest run.
std::string_view pytest_bootstrap_script();

}  // namespace vireton::eval
