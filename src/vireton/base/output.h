#pragma once
// Standard output, shared by every part of the program that writes to it
// (the one-shot subcommands, the serve protocol, the trace echo).

#include <cstdio>
#include <mutex>
#include <string_view>

namespace vireton {

// Held for the whole of each text written to standard output, so that the
// lines of different writers never interleave within a line.
std::mutex& stdout_lock();

// Writes and flushes `text` under stdout_lock(); a failed write is an error
// ("writing standard output"), never silently lost output.
void write_out(std::FILE* out, std::string_view text);

}  // namespace vireton
