#pragma once
// The small geometry project the resumed-mission tests run a mission on,
// with Debian's real pytest: `area` adds where it should multiply, so
// test_area fails; perimeter is right. And the agent's side of a mission
// that runs over more than one process.

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_anthropic.h"
#include "support/temp_dir.h"

namespace vireton::testing {

inline constexpr std::string_view kGeoAreaAdds =
    "def area(w, h):\n    return w + h\n\n\ndef perimeter(w, h):\n    return 2 * (w + h)\n";
inline constexpr std::string_view kGeoAreaMultiplies =
    "def area(w, h):\n    return w * h\n\n\ndef perimeter(w, h):\n    return 2 * (w + h)\n";
inline constexpr std::string_view kGeoSuite =
    "from geometry import area, perimeter\n\n\ndef test_area():\n    assert area(2, 3) == 6\n"
    "\n\ndef test_perimeter():\n    assert perimeter(2, 3) == 10\n";
// The suite with test_area gone.
inline constexpr std::string_view kGeoSuiteWithoutArea =
    "from geometry import perimeter\n\n\ndef test_perimeter():\n    assert perimeter(2, 3) == 10\n";
// A test that fails whatever geometry.py says.
inline constexpr std::string_view kGeoOldFailure = "def test_other():\n    assert 1 == 2\n";
inline constexpr const char* kGeoOldFailureId = "tests/test_z.py::test_other";

enum class GeometryBefore : std::uint8_t {
  area_failing,   // area wrong
  other_failing,  // area right, tests/test_z.py failing
  all_passing,    // area right
};

inline void write_geometry_project(const TempDir& ws, GeometryBefore before) {
  ws.write("pyproject.toml", "[project]\nname = \"geometry\"\nversion = \"0.1\"\n");
  ws.write("geometry.py", std::string(before == GeometryBefore::area_failing ? kGeoAreaAdds
                                                                            : kGeoAreaMultiplies));
  ws.write("tests/test_geometry.py", std::string(kGeoSuite));
  if (before == GeometryBefore::other_failing) {
    ws.write("tests/test_z.py", std::string(kGeoOldFailure));
  }
}

inline Turn geometry_edit(std::string from, std::string to) {
  return Turn{"Editing geometry.py.", {{"edit_file", {{"path", "geometry.py"},
                                                      {"old_string", std::move(from)},
                                                      {"new_string", std::move(to)}}}}};
}

// A change that leaves every test as it was.
inline Turn geometry_comment() {
  return geometry_edit("def area(w, h):\n", "# Plane figures.\ndef area(w, h):\n");
}

inline Turn geometry_docstring() {
  return geometry_edit(
      "def perimeter(w, h):\n",
      "def perimeter(w, h):\n    \"\"\"The length around a w by h rectangle.\"\"\"\n");
}

inline Turn drop_area_test() {
  return Turn{"Dropping test_area.",
              {{"write_file",
                {{"path", "tests/test_geometry.py"},
                 {"content", std::string(kGeoSuiteWithoutArea)}}}}};
}

// The agent of one run of a mission: after `earlier` tool results from the
// runs before (the conversation holds them), it takes `turns`, one call
// each, then a full verify, then answers.
inline ScriptedAgent run_of_mission(int earlier, std::vector<Turn> turns) {
  turns.push_back(Turn{"Checking.", {{"verify", {{"full", true}}}}});
  return [earlier, turns](int done, bool) {
    const int at = done - earlier;
    if (at >= 0 && static_cast<std::size_t>(at) < turns.size()) {
      return turns[static_cast<std::size_t>(at)];
    }
    return Turn{"Done.", {}};
  };
}

}  // namespace vireton::testing
