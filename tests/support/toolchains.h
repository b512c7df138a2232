#pragma once
// Where the real toolchains the verification tests run are found. The
// set-up installs them; a test that needs one fails, naming the set-up,
// when it is missing.

#include <filesystem>
#include <optional>
#include <string>

namespace vireton::testing {

// The folder holding cargo: the first absolute PATH entry that has it, else
// $HOME/.cargo/bin (where rustup puts it).
std::optional<std::filesystem::path> cargo_folder();

// What a test says when cargo is missing.
inline constexpr const char* kNoCargo =
    "cargo is neither on PATH nor in $HOME/.cargo/bin: run scripts/setup";

// Debian's interpreter, which the python3-pytest and python3-mypy packages
// serve.
inline constexpr const char* kSystemPython = "/usr/bin/python3";

// Whether Debian's interpreter can import `module`.
bool system_python_has(const std::string& module);

}  // namespace vireton::testing
