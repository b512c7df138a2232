#pragma once
// Files that show whether a reader looked before it leapt: a huge sparse
// file that costs no disk, a device node whose opening is observable, and a
// count of the bytes the process has read.

#include <cstdint>
#include <filesystem>

namespace vireton::testing {

// Bytes this process has read so far through read(2) and its kin
// (/proc/self/io "rchar"), to tell a reader that refused a file from one
// that read a large part of it first.
std::uint64_t bytes_read_so_far();

// A sparse file of `size` bytes (no disk blocks are used).
void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size);

// A character device whose driver is not there (a number from the range
// kept for local use), so opening it fails with "No such device or
// address" while looking at it does not: a reader that opens it before
// checking the file type shows that error. False where device nodes cannot
// be made (not root, or a container without the capability).
bool make_unopenable_device(const std::filesystem::path& path);

}  // namespace vireton::testing
