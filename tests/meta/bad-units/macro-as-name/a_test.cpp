// A test file that leaves a macro defined, named like a constant.
#define kAttempts 3
namespace vireton::x {
int attempts() { return kAttempts; }
}  // namespace vireton::x
