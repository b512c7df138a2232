// A test of vireton::fs that calls the tests' own TempDir by that name,
// which would stand for vireton::fs::TempDir in the files after it.
namespace vireton::fs {
namespace {
using vireton::testing::TempDir;
}  // namespace
}  // namespace vireton::fs
