#!/usr/bin/env python3
"""What scripts/check-unit-names finds, file pair by file pair: each row is
two files of one group and the complaint they must draw, or none."""

import os
import runpy
import types
import unittest

SCRIPT = os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "..", "scripts",
                      "check-unit-names")
check = types.SimpleNamespace(**runpy.run_path(SCRIPT, run_name="check_unit_names"))

ALSO = "is also declared at a.cpp"


def anon(body, ns="vireton::x"):
    return f"namespace {ns} {{\nnamespace {{\n{body}\n}}  // namespace\n}}  // namespace {ns}\n"


def named(body, ns="vireton::x"):
    return f"namespace {ns} {{\n{body}\n}}  // namespace {ns}\n"


# (what, a.cpp, b.cpp, the complaint's text or None)
PAIRS = [
    ("a helper of the same parameters, named apart",
     anon("std::string read_text(const stdfs::path& file) { return {}; }"),
     anon("std::string read_text(const stdfs::path& p) {\n  return \"}\";\n}"), ALSO),
    ("overloads", anon("int twice(int x) { return 2 * x; }"),
     anon("std::string twice(const std::string& s) { return s + s; }"), None),
    ("helpers differing only in what they return",
     anon("bool non_empty(const Value* v) { return v; }"),
     anon("const std::string* non_empty(const Value* v) { return nullptr; }"), ALSO),
    ("a helper with a default argument",
     anon("std::string ascii(std::size_t n, char c = 'x') { return std::string(n, c); }"),
     anon("std::string ascii(std::size_t count, char fill) { return {}; }"), ALSO),
    ("parameters named or not", anon("void take(const Widget, int) {}"),
     anon("void take(const Widget w, int count = 3) {}"), ALSO),
    ("types", anon("struct Fixture {\n  int a = 0;\n};"),
     anon("class Fixture : public ::testing::Test {};"), ALSO),
    ("a type declared in one and defined in the other", named("struct Plan;"),
     named("struct Plan {\n  int flags = 0;\n};"), None),
    ("the same namespace alias", anon("namespace stdfs = std::filesystem;"),
     anon("namespace stdfs = std::filesystem;"), None),
    ("type aliases of other types", anon("using Clock = std::chrono::steady_clock;"),
     anon("using Clock = std::chrono::system_clock;"), ALSO),
    ("one name in two namespaces", anon("int kLimit = 3;", "vireton::a"),
     anon("int kLimit = 4;", "vireton::b"), None),
    ("a namespace and its unnamed one", named("const int kLimit = 3;"),
     anon("constexpr int kLimit = 4;"), ALSO),
    ("functions the linker keeps apart", named("int answer() { return 42; }"),
     named("int answer() { return 41; }"), None),
    ("static functions", named("static int answer() { return 42; }"),
     named("static int answer() { return 41; }"), ALSO),
    ("template functions", named("template <typename T>\nT first(const std::vector<T>& v) "
                                 "{ return v[0]; }"),
     named("template <typename T>\nT first(const std::vector<T>& items) { return {}; }"),
     ALSO),
    ("a variable built from arguments", anon("const std::string kName(\"a\");"),
     anon("int kName = 1;"), ALSO),
    ("prototypes", named("int answer();"), named("int answer();"), None),
    ("test macros", anon("TEST(Suite, Name) {\n  int helper = 1;\n}"),
     anon("TEST(Suite, Other) {\n  int helper = 2;\n}"), None),
    ("matchers", anon("MATCHER_P(HasCode, code, \"\") { return arg.code == code; }"),
     anon("MATCHER_P(HasCode, c, \"\") { return true; }"), ALSO),
    ("what comments, literals and directives hold",
     anon("// int helper() {}\n/* struct Box {}; */\n"
          "const char* kText = R\"py(namespace { int helper() {} } struct Box {};)py\";\n"
          "#define MAKE struct Box { \\\n  int helper; }\n"
          "const char kBrace = '{';\nconstexpr int kBig = 1'000'000;"),
     anon("int helper() { return 1; }\nstruct Box {};"), None),
    ("a constructor's initialisers and locals",
     named("Box::Box() : a_{1}, b_(2) {\n  int helper = 0;\n  struct Inner {};\n}"),
     anon("int helper(int x) { return x; }\nstruct Inner {};"), None),
    ("a lambda held by a variable",
     anon("const auto pick = [](int x) {\n  return x;\n};"),
     anon("int pick(int x) { return x; }"), ALSO),
    ("a function returning a function type",
     anon("std::function<int(int)> make(int n) {\n  return [n](int x) { return x + n; };\n}"),
     anon("int make(int count) { return count; }"), ALSO),
    ("a helper after digit separators",
     anon("constexpr int kBig = 1'000'000;\nint next(int x) { return x + 1; }"),
     anon("int next(int y) { return y; }"), ALSO),
    ("nested namespaces written two ways", named("namespace b {\nint kLimit = 1;\n}", "a"),
     named("int kLimit = 2;", "a::b"), ALSO),
    ("enumerations", anon("enum class Mode { fast, slow };"),
     anon("enum class Mode : int { on, off };"), ALSO),
    ("one thing brought in by two spellings", anon("using testing::env_of;"),
     anon("using vireton::testing::env_of;"), None),
    ("a name brought in and one defined", anon("using support::write_script;"),
     anon("std::filesystem::path write_script(const TempDir& d, const std::string& r) "
          "{ return {}; }"), ALSO),
    ("nlohmann's json, which the build places",
     named("using nlohmann::json;", "vireton::acp"), named("using nlohmann::json;", "vireton::acp"),
     None),
    ("an enumerator and a variable", anon("enum Shade { light, dark };"),
     anon("constexpr int dark = 1;"), ALSO),
    ("enumerators of two enumerations", anon("enum Mode : int { on = 1 << 2, off = on | 1 };"),
     anon("typedef enum { standby, off } Power;"), ALSO),
    ("a scoped enumeration's", anon("enum class Shade { light, dark };"),
     anon("constexpr int dark = 1;"), None),
    ("names in enumerators' values", anon("enum Mask { low = (kBase << 1), high = sizeof(kBase) };"),
     anon("constexpr int kBase = 2;"), None),
    ("one macro as two texts", "#define LIMIT 3\n" + named("int f() { return LIMIT; }"),
     "#ifndef LIMIT\n#define LIMIT 4\n#endif\n" + named("int g() { return LIMIT; }"),
     "macro 'LIMIT' is also defined at a.cpp:1 as another text"),
    ("one macro as one text", "#define LIMIT (1ULL  <<  3)\n",
     "#ifndef LIMIT\n#define LIMIT (1ULL << 3)\n#endif\n", None),
    ("a macro undefined where its file ends", "#define LIMIT 3\n#undef LIMIT\n",
     "#define LIMIT 4\n", None),
    ("a macro that only the later file leaves", "#define LIMIT 3\n#undef LIMIT\n",
     "#define LIMIT 4\n" + anon("int LIMIT_OF = 1;"), None),
    ("a name a macro before it takes", "#define MAKE_BOX(x) \\\n  Box{x}\n",
     anon("MAKE_BOX<int> MAKE_BOX(int x) { return {}; }"),
     "b.cpp:3: 'MAKE_BOX' is named like the macro that a.cpp:1 leaves defined"),
    ("a local a macro before it takes", "#define kSteps 3\n",
     named("int run() {\n  const int kSteps = 5;\n  return kSteps;\n}"),
     "b.cpp:3: 'kSteps' is named like the macro that a.cpp:1 leaves defined"),
    ("a member a macro before it takes", "#define limit 3\n",
     named("struct Plan {\n  int limit = 0;\n};"),
     "b.cpp:3: 'limit' is named like the macro that a.cpp:1 leaves defined"),
    ("a name like a macro with parameters, never called", "#define check(x) assert(x)\n",
     named("bool run(bool check) { return check; }"), None),
    ("a macro the later file defines again alike", "#define LIMIT 3\n",
     "#ifndef LIMIT\n#define LIMIT 3\n#endif\n" + named("int f() { return LIMIT; }"), None),
    ("a macro named only in comments and literals", "#define limit 3\n",
     named("// the limit\nconst char* kText = \"limit\";"), None),
    ("an enumeration's enumerators brought in and a variable",
     anon("enum class Shade { light, dark };\nusing enum Shade;"),
     anon("constexpr int dark = 1;"), ALSO),
    ("enumerators brought in within a function",
     anon("enum class Shade { light, dark };\nint f() {\n  using enum Shade;\n  return 0;\n}"),
     anon("constexpr int dark = 1;"), None),
]

HEADERS = {"vireton::fs": {"TempDir": [("vireton/base/temp_dir.h", "type", None)],
                           "entries": [("vireton/base/fs.h", "prototype",
                                        "(const std :: filesystem :: path &)")]}}
NAMESPACES = {"fs", "ascii", "json"}

# (what, a.cpp, the complaint's text or None), against HEADERS and NAMESPACES.
ALONE = [
    ("a test's own TempDir in the unnamed namespace",
     anon("using vireton::testing::TempDir;", "vireton::fs"),
     "'vireton::fs::TempDir' hides the one vireton/base/temp_dir.h declares"),
    ("an alias of its own name", anon("using TestDir = vireton::testing::TempDir;", "vireton::fs"),
     None),
    ("a helper of the header's parameters",
     anon("std::vector<std::string> entries(const std::filesystem::path& dir) { return {}; }",
          "vireton::fs"),
     "'vireton::fs::entries' hides the one vireton/base/fs.h declares"),
    ("a helper of other parameters",
     anon("std::vector<std::string> entries(int fd) { return {}; }", "vireton::fs"), None),
    ("the header's own function defined", named(
        "std::vector<std::string> entries(const std::filesystem::path& dir) { return {}; }",
        "vireton::fs"), None),
    ("an alias named like one of our namespaces", anon("namespace fs = std::filesystem;"),
     "'fs' hides our namespace vireton::fs"),
    ("a type named like one", anon("struct ascii {};"), "'ascii' hides our namespace"),
    ("a function named like one, which hides no namespace",
     anon("std::string ascii(std::size_t n) { return std::string(n, 'x'); }"), None),
    ("a using-directive", anon("using namespace testing;", "vireton::fs"),
     "'using namespace testing' reaches the files after it"),
    ("a using-directive in a named namespace", named("using namespace ::vireton::testing;"),
     "'using namespace ::vireton::testing' reaches"),
    ("a using-directive of literals", anon("using namespace std::chrono_literals;\n"
                                           "using namespace std::literals::string_literals;"),
     None),
    ("a using-directive within a function",
     anon("void f() {\n  using namespace std::chrono;\n}"), None),
    ("enumerators brought in named like the header's",
     anon("enum class Listing { entries, none };\nusing enum Listing;", "vireton::fs"),
     "'vireton::fs::entries' hides the one vireton/base/fs.h declares"),
    ("an enumeration the check cannot see", anon("using enum std::errc;"),
     "'using enum std::errc' brings names this check cannot see"),
]


class UnitNames(unittest.TestCase):
    def test_pairs(self):
        for what, a, b, complaint in PAIRS:
            with self.subTest(what):
                said = check.complaints_for([("a.cpp", a), ("b.cpp", b)], {}, set())
                if complaint is None:
                    self.assertEqual(said, [])
                else:
                    self.assertEqual(len(said), 1, said)
                    self.assertTrue(said[0].startswith("b.cpp:"), said)
                    self.assertIn(complaint, said[0])

    def test_against_headers_and_namespaces(self):
        for what, a, complaint in ALONE:
            with self.subTest(what):
                said = check.complaints_for([("a.cpp", a)], HEADERS, NAMESPACES)
                if complaint is None:
                    self.assertEqual(said, [])
                else:
                    self.assertEqual(len(said), 1, said)
                    self.assertIn(complaint, said[0])

    def test_line_numbers(self):
        text = anon("/* two\nlines */\nint one(int x) { return x; }\n"
                    "const char* kRaw = R\"(\n\n)\";\nint two(int x) { return x; }")
        found = {d[3]: d[5] for d in check.declarations(text)}
        self.assertEqual(found, {"one": 5, "kRaw": 6, "two": 9})
        defined, left = check.macros("#define JOINED(x) \\\n  (x)\n#define LATER 2\n#undef JOINED\n")
        self.assertEqual(dict(defined), {"JOINED": [(1, "(x)=(x)")], "LATER": [(3, "=2")]})
        self.assertEqual(left, {"LATER": (3, "=2")})


if __name__ == "__main__":
    unittest.main()
