// Two test files of one room, each with a macro of its own under one name,
// which a_test.cpp leaves defined.
#define STEP_LIMIT 3
namespace vireton::x {
int steps() { return STEP_LIMIT; }
}  // namespace vireton::x
