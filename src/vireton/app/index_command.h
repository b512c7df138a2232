#pragma once
// `vireton index`: the exact symbol index of the workspace on standard
// output, whole with --full, or one name's declarations with --lookup.

#include <cstdio>

#include "vireton/app/cli.h"
#include "vireton/app/config.h"
#include "vireton/repo/host.h"

namespace vireton::app {

// Writes the count line ("{} symbols across {} files ({languages})") and,
// with `full`, the whole rendered index; with `lookup` instead one line
// "{path}:{line}: {kind} {signature}" per declaration of that name, or the
// not-declared line. Returns the exit status: 1 when the looked-up name is
// declared nowhere, else 0. Throws when the workspace cannot be resolved or
// the output cannot be written. The walk and the languages use `host`.
int print_symbol_index(const Config& config, const IndexCommand& command,
                       std::FILE* out = stdout, const repo::Host& host = {});

}  // namespace vireton::app
