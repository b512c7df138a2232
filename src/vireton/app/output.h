#pragma once
// Output of the one-shot subcommands.

#include <cstdio>
#include <string_view>

namespace vireton::app {

// Writes and flushes `text`; a failed write is an error ("writing standard
// output"), never silently lost output.
void write_out(std::FILE* out, std::string_view text);

}  // namespace vireton::app
