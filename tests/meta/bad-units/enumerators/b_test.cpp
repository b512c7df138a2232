// A name of its own that is an enumerator in a_test.cpp.
namespace vireton::x {
namespace {
constexpr int dark = 0;
}  // namespace
}  // namespace vireton::x
