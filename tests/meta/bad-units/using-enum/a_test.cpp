// A test file that brings an enumeration's enumerators into its unnamed
// namespace, where the files after it in a unit see them.
namespace vireton::x {
namespace {
enum class Shade { light, dark };
using enum Shade;
}  // namespace
}  // namespace vireton::x
