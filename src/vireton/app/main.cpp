/*
 * Passes the arguments to program_main and returns its result.
 */
#include <cstdio>
#include <string>

#include "vireton/app/entry.h"

int main(int argc, char** argv) { return vireton::app::program_main(argc, argv); }
