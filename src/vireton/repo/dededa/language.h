#pragma once
// The interface every language is reached through, and the verification
// command record its ladder is made of.

#include <cstdint>
#include <filesystem>
#include <initializer_list>
#include <iosfwd>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "vireton/repo/dededa/symbol.h"

namespace vireton::repo {

// How a test tier's output names the tests that failed, so that failures
// are attributed test by test rather than by the exit status. `node` is
// node's own test runner (TAP) where the tier's output holds it: a script
// that prints none is judged as a tier without tests.
enum class TestOutput : std::uint8_t { none, cargo, go, node };

// One verification command of a language's ladder.
struct LadderTier {
  std::string label;    // the name in reports ("cargo check")
  std::string program;  // a bare name looked up on the search path, or a path
  std::vector<std::string> args;
  // Dotted extensions (".py"). Empty: the tier always runs; otherwise it runs
  // only when changed files have one of them, and those files are appended.
  std::vector<std::string> scope_extensions;
  bool json_diagnostics = false;  // output is cargo's JSON message stream
  bool fails_on_exit = true;      // an unsuccessful exit fails the tier
  bool python_isolated = true;    // the verifier puts "-P" before "-m"
  bool required = false;          // a program that cannot start fails the tier
  TestOutput test_output = TestOutput::none;
  std::uint8_t tier = 0;          // position in its ladder, from 1

  LadderTier(std::uint8_t tier_number, std::string tier_label, std::string tier_program,
             std::vector<std::string> tier_args)
      : label(std::move(tier_label)),
        program(std::move(tier_program)),
        args(std::move(tier_args)),
        tier(tier_number) {}

  bool operator==(const LadderTier&) const = default;
};

std::ostream& operator<<(std::ostream& os, const LadderTier& t);

// Adapters are immutable and shared between threads.
class LanguageAdapter {
 public:
  virtual ~LanguageAdapter() = default;

  virtual std::string name() const = 0;
  // Extensions without the dot.
  virtual std::vector<std::string> extensions() const = 0;
  // The root holds one of the language's project markers.
  virtual bool detect(const std::filesystem::path& root) const = 0;
  // Declarations of one source text, in the adapter's order; `path` is
  // copied into each symbol.
  virtual std::vector<Symbol> symbols(std::string_view text,
                                      const std::filesystem::path& path) const = 0;
  virtual bool syntax_ok(std::string_view text, const std::filesystem::path& path) const = 0;
  virtual std::vector<LadderTier> ladder() const = 0;
  virtual bool handles(const std::filesystem::path& path) const = 0;
};

using SharedLanguageAdapter = std::shared_ptr<const LanguageAdapter>;

// The rule every language adapter's `handles` follows: the last extension of
// the file name, compared byte for byte; dot-files and ".." are no match.
bool handles_extension(const std::filesystem::path& path,
                       std::initializer_list<std::string_view> extensions);

// True as soon as one marker, joined to the root, exists (file or folder).
bool detect_markers(const std::filesystem::path& root,
                    std::initializer_list<std::string_view> markers);

}  // namespace vireton::repo
