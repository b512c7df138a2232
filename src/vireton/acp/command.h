#pragma once
// `vireton acp`: serves one editor over standard input and output until
// the input ends. Standard output carries protocol lines only; every
// diagnostic goes to standard error.

#include "vireton/app/entry.h"

namespace vireton::acp {

int run_acp_command(const app::FrontEndContext& context);

}  // namespace vireton::acp
