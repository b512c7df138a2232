// A test file that takes every name of a namespace into its own, which the
// files after it in a unit would find too; indented, where the build does
// not look for it.
namespace vireton::testing {
int answer();
}  // namespace vireton::testing
namespace vireton::x {
namespace {
  using namespace vireton::testing;
int asked() { return answer(); }
}  // namespace
}  // namespace vireton::x
