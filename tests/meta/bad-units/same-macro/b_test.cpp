// The same macro as in a_test.cpp, as another text: after it in a unit,
// it would be defined twice.
#ifndef STEP_LIMIT
#define STEP_LIMIT 4
#endif
namespace vireton::x {
int more_steps() { return STEP_LIMIT + 1; }
}  // namespace vireton::x
