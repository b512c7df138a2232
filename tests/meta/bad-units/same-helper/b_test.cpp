// The same helper's name and parameters as in a_test.cpp.
namespace vireton::x {
namespace {
int helper(int y) { return y - 1; }
}  // namespace
}  // namespace vireton::x
