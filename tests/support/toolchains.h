#pragma once
// Where the real toolchains the verification tests run are found. The
// set-up installs them; a test that needs one fails, naming the set-up,
// when it is missing.

#include <filesystem>
#include <optional>

namespace vireton::testing {

// The folder holding cargo: the first absolute PATH entry that has it, else
// $HOME/.cargo/bin (where rustup puts it).
std::optional<std::filesystem::path> cargo_folder();

// What a test says when cargo is missing.
inline constexpr const char* kNoCargo =
    "cargo is neither on PATH nor in $HOME/.cargo/bin: run scripts/setup";

}  // namespace vireton::testing
