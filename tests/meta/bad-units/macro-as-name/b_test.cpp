// A local of its own named like the macro a_test.cpp leaves: after it in
// a unit, the preprocessor would put 3 in its place.
namespace vireton::x {
int tries() {
  const int kAttempts = 5;
  return kAttempts;
}
}  // namespace vireton::x
