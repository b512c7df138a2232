// Two test files of one room, each with a helper of its own under one name.
namespace vireton::x {
namespace {
int helper(int x) { return x + 1; }
}  // namespace
}  // namespace vireton::x
