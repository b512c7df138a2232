// A test file's local helpers: `write_all` is a namesake of a function that
// calls.cpp calls from the same namespace; `tidy` of one it calls in an
// inner namespace, which a shared unit cannot confuse.
namespace vireton::sample {
namespace {

int write_all(long v) { return static_cast<int>(v) + 1; }
int tidy(long v) { return static_cast<int>(v); }

}  // namespace

int use_helpers() { return write_all(1) + tidy(2); }

}  // namespace vireton::sample
