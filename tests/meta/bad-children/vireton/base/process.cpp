// The one object allowed to start processes.
#include <unistd.h>

int start() { return fork(); }
