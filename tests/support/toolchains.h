#pragma once
// Where the real toolchains the verification tests run are found. The
// set-up installs them; a test that needs one fails, naming the set-up,
// when it is missing.

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace vireton::testing {

// The folder holding cargo: the first absolute PATH entry that has it, else
// $HOME/.cargo/bin (where rustup puts it).
std::optional<std::filesystem::path> cargo_folder();

// Go's build cache for the tests' runs of go (a cold one costs seconds):
// this user's own below the build folder, where no other user can have
// made it first (as anyone can in the machine's /tmp).
std::filesystem::path go_build_cache();

// What a test says when cargo is missing.
inline constexpr const char* kNoCargo =
    "cargo is neither on PATH nor in $HOME/.cargo/bin: run scripts/setup";

// Whether the cargo in `folder` has its clippy command (Debian's
// rust-clippy, or rustup's clippy component).
bool cargo_has_clippy(const std::filesystem::path& folder);

// What a test says when clippy is missing.
inline constexpr const char* kNoClippy =
    "cargo has no clippy: run scripts/setup (rust-clippy), or add rustup's clippy component";

// Older rustc (Debian 12's 1.63) reports its closing "aborting due to
// previous error" as an error diagnostic of its own; newer ones only print
// it. The number of error diagnostics a check with `errors` real ones
// yields, judged by whether `text`, the compiler's rendered output, holds
// that summary.
int rustc_error_count(std::string_view text, int errors);

// Debian's interpreter, which the python3-pytest and python3-mypy packages
// serve.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Whether Debian's interpreter finds `module` installed (found, not
// imported: importing pytest alone costs a fifth of a CPU-second, and
// this is asked before each of many tests).
bool system_python_has(const std::string& module);

}  // namespace vireton::testing
