// Calls a room function whose name helper.cpp's local helper shares; in a
// shared unit the helper would join its overloads.
namespace vireton::sample {

int write_all(int);
namespace inner {
int tidy(int);
}  // namespace inner

namespace {

struct Sample_Calls_Test {
  void TestBody();
};
void Sample_Calls_Test::TestBody() {
  write_all(3);
  inner::tidy(1);
}

}  // namespace
}  // namespace vireton::sample
