// The tests that a crashed go package or cargo target declared, read from
// its source as it stood when the baseline was taken.

#include "vireton/tools/vurori/declared_tests.h"

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <string_view>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace vireton::tools {
namespace {

namespace stdfs = std::filesystem;
using vireton::testing::TempDir;
using Declared = std::map<std::string, std::set<std::string>>;

OriginalFile text_before(std::string_view text) {
  return OriginalFile{.existed = true, .sha256 = {}, .text = std::string(text)};
}
const OriginalFile kMadeByTheMission{.existed = false, .sha256 = {}, .text = {}};

// A go module whose root package and square package both crashed.
void write_go_module(const TempDir& ws) {
  ws.write("go.mod", "// geometry\nmodule \"example.com/geo\" // its path\n\ngo 1.19\n");
  ws.write("geo.go", "package geo\n\nfunc TestLooksLikeOne() {}\n");
  ws.write("geo_test.go",
           "package geo\n\nimport \"testing\"\n\nfunc TestArea(t *testing.T) {}\n\n"
           "func ExampleArea() {}\n\nfunc FuzzArea(f *testing.F) {}\n\n"
           "func helper(t *testing.T) {}\n\nfunc (s suite) TestMethod(t *testing.T) "
           "{}\n"
           "\n// func TestInAComment(t *testing.T) {}\n");
  ws.write("_left_out_test.go", "package geo\n\nfunc TestLeftOut(t *testing.T) {}\n");
  ws.write("sub/deeper_test.go", "package sub\n\nfunc TestOfAnotherPackage(t *testing.T) {}\n");
  ws.write("square/square_test.go", "package square\n\nfunc TestSquare(t *testing.T) {}\n");
}

// A go package's tests are its folder's _test.go files' top-level Test,
// Example and Fuzz functions; the go command leaves out files whose names
// begin with "_", and another package's folder is its own.
TEST(DeclaredTests, AGoPackageDeclaresItsTestFilesTopLevelTests) {
  TempDir ws;
  write_go_module(ws);
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::go,
                           {"example.com/geo", "example.com/geo/square", "example.org/other",
                            "example.com/geo/missing"}),
            (Declared{{"example.com/geo", {"ExampleArea", "FuzzArea", "TestArea"}},
                      {"example.com/geo/square", {"TestSquare"}}}));
  // Without a module nothing tells where a package lies.
  stdfs::remove(ws.path() / "go.mod");
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::go, {"example.com/geo"}), Declared{});
}

// The tests are read as they were before the mission: a file it made is
// not there, one it changed or removed is as it was.
TEST(DeclaredTests, AreReadAsTheyStoodBeforeTheMission) {
  TempDir ws;
  write_go_module(ws);
  ws.write("new_test.go", "package geo\n\nfunc TestNew(t *testing.T) {}\n");
  const OriginalFiles undone = {
      {"new_test.go", kMadeByTheMission},
      {"geo_test.go", text_before("package geo\n\nfunc TestOld(t *testing.T) {}\n")},
      {"gone_test.go", text_before("package geo\n\nfunc TestGone(t *testing.T) {}\n")},
      {"sub/gone_test.go", text_before("package sub\n\nfunc TestElsewhere(t *testing.T) {}\n")}};
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::go, {"example.com/geo"}, undone),
            (Declared{{"example.com/geo", {"TestGone", "TestOld"}}}));
}

// A test file that is a link is never read: it may lead out of the
// workspace, and nothing of it is declared.
TEST(DeclaredTests, ALinkIsNeverFollowed) {
  TempDir ws;
  TempDir elsewhere;
  write_go_module(ws);
  elsewhere.write("far_test.go", "package geo\n\nfunc TestFar(t *testing.T) {}\n");
  stdfs::create_symlink(elsewhere.path() / "far_test.go", ws.path() / "far_test.go");
  stdfs::create_directory_symlink(elsewhere.path(), ws.path() / "far");
  EXPECT_EQ(
      declared_tests(ws.path(), repo::TestOutput::go, {"example.com/geo", "example.com/geo/far"}),
      (Declared{{"example.com/geo", {"ExampleArea", "FuzzArea", "TestArea"}}}));
}

// A cargo target's tests are the functions under a test attribute in the
// .rs files of its source's folder, in every package that has that
// source; a doctest target declares none.
TEST(DeclaredTests, ACargoTargetDeclaresItsSourceFoldersTestFunctions) {
  TempDir ws;
  ws.write("Cargo.toml", "[workspace]\nmembers = [\"a\", \"b\"]\n");
  ws.write("a/Cargo.toml", "[package]\nname = \"a\"\n");
  ws.write("a/src/lib.rs",
           "mod shapes;\n\n#[cfg(test)]\nmod tests {\n    #[test]\n    fn area() "
           "{}\n\n"
           "    #[test]\n    #[should_panic(expected = \"x\")]\n    fn panics() "
           "{}\n\n"
           "    #[tokio::test]\n    async fn waits() {}\n\n    fn helper() {}\n}\n");
  ws.write("a/src/shapes/square.rs", "#[test]\nfn square() {}\n");
  ws.write("a/tests/it.rs", "#[test]\nfn integration() {}\n");
  ws.write("b/Cargo.toml", "[package]\nname = \"b\"\n");
  ws.write("b/src/lib.rs", "#[test]\nfn of_b() {}\n");
  // cargo's build folder beside a package is passed over.
  ws.write("a/target/debug/build/out.rs", "#[test]\nfn built() {}\n");
  ws.write("a/target/Cargo.toml", "[package]\nname = \"built\"\n");
  ws.write("a/target/src/lib.rs", "#[test]\nfn built_too() {}\n");
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::cargo,
                           {"a src/lib.rs", "it tests/it.rs (2)", "a doctests", "c src/main.rs"}),
            (Declared{{"a src/lib.rs", {"area", "of_b", "panics", "square", "waits"}},
                      {"it tests/it.rs (2)", {"integration"}}}));
  // As they stood before a mission: a module it made is not there, one it
  // removed is.
  ws.write("a/src/made.rs", "#[test]\nfn made() {}\n");
  const OriginalFiles undone = {{"a/src/made.rs", kMadeByTheMission},
                                {"a/src/gone/deep.rs", text_before("#[test]\nfn gone() {}\n")}};
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::cargo, {"a src/lib.rs"}, undone),
            (Declared{{"a src/lib.rs", {"area", "gone", "of_b", "panics", "square", "waits"}}}));
}

// Other tiers' runs declare nothing they are told of.
TEST(DeclaredTests, OtherTiersDeclareNothing) {
  TempDir ws;
  write_go_module(ws);
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::none, {"example.com/geo"}), Declared{});
  EXPECT_EQ(declared_tests(ws.path(), repo::TestOutput::go, {}), Declared{});
}

}  // namespace
}  // namespace vireton::tools
