#pragma once
// `vireton acp` driven as an editor drives it over pipes: the requests are
// written, the agent's input stays open until every one of them has its
// reply, and is then closed, as an editor ends its agent. An agent ends
// every turn at the end of its input, so an editor that closed it at once
// would get nothing done.

#include <chrono>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "vireton/base/process.h"

namespace vireton::testing {

struct EditorRun {
  std::string out;  // all the agent wrote on standard output
  std::string err;
  process::ExitStatus ended;
  // Not every reply came, or the agent did not end, within the limit: it
  // was killed.
  bool timed_out = false;
};

// Starts `command` (its stdin_data is not used) and sends `requests`, each
// a JSON-RPC message on a line of its own; the agent's own requests are not
// answered.
EditorRun run_as_editor(const process::Command& command,
                        const std::vector<nlohmann::json>& requests,
                        std::chrono::milliseconds limit);

}  // namespace vireton::testing
