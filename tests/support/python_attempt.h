#pragma once
// A Python function for scripts that try several operations in a confined
// run and report each: attempt(name, act) prints "NAME: done", or the name
// of the error the call failed with ("NAME: EACCES").

#include <string_view>

namespace vireton::testing {

inline constexpr std::string_view kPythonAttempt = R"(import errno

def attempt(name, act):
    try:
        act()
        print(name + ": done")
    except OSError as e:
        print(name + ": " + errno.errorcode.get(e.errno, str(e.errno)))

)";

}  // namespace vireton::testing
