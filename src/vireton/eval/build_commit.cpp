#include "vireton/eval/driver.h"

// Written at build time from the source tree's git state.
#include "vireton/build_commit.h"

namespace vireton::eval {

std::string_view build_commit() { return kBuildCommit; }

}  // namespace vireton::eval
