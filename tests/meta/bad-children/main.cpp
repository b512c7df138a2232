// A program into which an object that starts processes was linked.
int start_on_a_terminal(int* terminal);

int main(int argc, char**) {
  int terminal = -1;
  return argc > 1 ? start_on_a_terminal(&terminal) : 0;
}
