/*
 * Asks Linux about this process's own memory, through the text of /proc/self/smaps for one
 * mapping's flags and through mincore for the pages present.
 */
#include "support/huge_pages.h"

#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace vireton::testing {

std::optional<bool> advised_huge(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  if (!smaps) return std::nullopt;
  const auto address = reinterpret_cast<std::uintptr_t>(at);
  bool inside = false;
  std::string line;
  while (std::getline(smaps, line)) {
    unsigned long long from = 0, to = 0;
    // Only a mapping's first line parses as two hex numbers joined by a dash; the detail lines
    // below it fail here and belong to the range last seen.
    if (std::sscanf(line.c_str(), "%llx-%llx ", &from, &to) == 2) {
      inside = from <= address && address < to;
      continue;
    }
    if (inside && line.rfind("VmFlags:", 0) == 0) {
      std::istringstream flags(line.substr(8));
      std::string flag;
      while (flags >> flag) {
        if (flag == "hg") return true;
      }
      return false;
    }
  }
  return std::nullopt;
}

std::optional<std::size_t> resident_pages(const void* from, std::size_t bytes) {
  const auto page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
  // Rounds up, since mincore writes one byte per page touched: with 4096-byte pages, 4097 bytes
  // need 2 entries.
  std::vector<unsigned char> in_memory((bytes + page - 1) / page);
  if (::mincore(const_cast<void*>(from), bytes, in_memory.data()) != 0) return std::nullopt;
  std::size_t resident = 0;
  // Only the lowest bit says whether the page is resident.
  for (const unsigned char p : in_memory) resident += p & 1u;
  return resident;
}

}  // namespace vireton::testing
