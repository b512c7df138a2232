#pragma once

namespace vireton::app {

// The process entry: runs the program and maps its outcome to an exit code
// (errors print "Error: " with their "Caused by:" chain and give 1).
int program_main(int argc, char** argv);

}  // namespace vireton::app
