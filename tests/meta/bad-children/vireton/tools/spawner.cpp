// A room object that starts a program behind base/process's back.
#include <stdio.h>

int count_lines(const char* path) {
  char command[256];
  snprintf(command, sizeof command, "wc -l < %s", path);
  FILE* out = popen(command, "r");
  int lines = 0;
  if (out != nullptr && fscanf(out, "%d", &lines) != 1) lines = -1;
  if (out != nullptr) pclose(out);
  return lines;
}
