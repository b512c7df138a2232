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

// The status a shell gives a program that a closed pipe ended (128 +
// SIGPIPE): the reader of the output went away, as `| head` does.
inline constexpr int kClosedPipeStatus = 128 + 13;

// Whether the reader of standard output has gone: its pipe reports an
// error to a writer, and its socket (as editors start agents on) a hang-up.
bool output_reader_gone();

// Takes each of the standard streams (0, 1 and 2) the program was started
// with closed, before anything else can: a file, pipe or socket opened
// later would otherwise get that number and receive what was meant for the
// terminal. Each is held by the null device opened for reading only, so
// that reading gives end of input and writing still fails as it fails on a
// closed stream (EBADF) and the loss is seen, while output sent to
// /dev/null on purpose is written as ever. Called first thing in main;
// where no null device can be opened, an empty pipe's reading end does
// the same.
void hold_closed_standard_streams() noexcept;

}  // namespace vireton
