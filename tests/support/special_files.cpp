/*
 * Makes unusual files and reads the kernel's I/O counter, so tests can tell how a reader treated a
 * file.
 */
#include "support/special_files.h"

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <fstream>
#include <stdexcept>
#include <string>

namespace vireton::testing {

// The counter covers the whole process and only grows, so compare two readings.
std::uint64_t bytes_read_so_far() {
  std::ifstream io("/proc/self/io");
  for (std::string key; io >> key;) {
    std::uint64_t value = 0;
    io >> value;
    if (key == "rchar:") return value;
  }
  throw std::runtime_error("/proc/self/io has no rchar line");
}

void make_sparse_file(const std::filesystem::path& path, std::uintmax_t size) {
  // resize_file needs an existing file; growing the empty one leaves a hole.
  std::ofstream(path).close();
  std::filesystem::resize_file(path, size);
}

bool make_unopenable_device(const std::filesystem::path& path) {
  return ::mknod(path.c_str(), S_IFCHR | 0644, makedev(240, 0)) == 0;
}

}  // namespace vireton::testing
