// A test file with an unscoped enumeration, whose enumerators are names of
// the namespace around it.
namespace vireton::x {
namespace {
enum Shade { light, dark = 2 };
}  // namespace
}  // namespace vireton::x
