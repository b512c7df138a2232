// The gitignore glob matcher under libFuzzer. Input: one byte of flags, the
// pattern, a NUL, the path. Besides crashes and time-outs it checks that a
// pattern which only escapes every byte of a text matches that text alone,
// and that a leading "**/" keeps every match and adds it one folder down.
//
//   cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ \
//     -DCMAKE_C_COMPILER=clang -DVIRETON_FUZZ=ON -DVIRETON_TESTS=OFF -DVIRETON_BENCH=OFF
//   ninja -C build-fuzz glob_fuzz && build-fuzz/fuzz/glob_fuzz -max_total_time=600 corpus/

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "vireton/repo/ignore.h"

namespace {

void check(bool ok) {
  if (!ok) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size == 0) return 0;
  const bool path_pattern = (data[0] & 1) != 0;
  const std::string_view rest(reinterpret_cast<const char*>(data + 1), size - 1);
  const std::size_t nul = rest.find('\0');
  const std::string_view pattern = rest.substr(0, nul);
  const std::string_view path = nul == std::string_view::npos ? "" : rest.substr(nul + 1);

  std::string error;
  if (auto glob = vireton::repo::Glob::compile(pattern, path_pattern, &error)) {
    const bool matched = glob->matches(path);
    // Without a "**" of its own the pattern keeps its meaning behind "**/".
    if (path_pattern && pattern.find("**") == std::string_view::npos) {
      auto anywhere = vireton::repo::Glob::compile("**/" + std::string(pattern), true, &error);
      check(anywhere.has_value());
      if (matched) {
        check(anywhere->matches(path));
        check(anywhere->matches("d/" + std::string(path)));
      }
    }
  }

  std::string escaped;
  for (char c : path) {
    escaped.push_back('\\');
    escaped.push_back(c);
  }
  if (auto exact = vireton::repo::Glob::compile(escaped, path_pattern, &error)) {
    check(exact->matches(path));
    check(!exact->matches(std::string(path) + "x"));
    check(path.empty() || !exact->matches(path.substr(1)));
  }

  // The ignore-file reader on the same bytes: lines, negation, folders.
  const auto rules = vireton::repo::IgnoreRules::parse(pattern);
  const std::size_t slash = path.rfind('/');
  const std::string_view base = slash == std::string_view::npos ? path : path.substr(slash + 1);
  (void)rules.match(path, base, (data[0] & 2) != 0);
  return 0;
}
