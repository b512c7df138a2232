// A name of its own that a_test.cpp's using-enum-declaration also
// declares.
namespace vireton::x {
namespace {
constexpr int dark = 0;
}  // namespace
}  // namespace vireton::x
