#pragma once
// The Python every pytest run of the verifier starts with, kept as a file
// of its own beside this header (so that it can be read, linted and run
// alone) and built in.

#include <string_view>

namespace vireton::tools {

// pytest_report.py: runs pytest as "-m pytest" would, with the report
// plugin, and writes the report.
std::string_view pytest_report_script();

}  // namespace vireton::tools
