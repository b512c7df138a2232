// Calls a namesake from another namespace, which helper.cpp's helper cannot
// reach.
namespace vireton::other {

int write_all(int);

namespace {

struct Other_Calls_Test {
  void TestBody();
};
void Other_Calls_Test::TestBody() { write_all(3); }

}  // namespace
}  // namespace vireton::other
