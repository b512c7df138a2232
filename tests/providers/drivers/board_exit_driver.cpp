// Reports one session to the console at argv[1] through the process's
// board and returns at once: the board must deliver it before the process
// ends, and end its worker cleanly.
#include <string>

#include <nlohmann/json.hpp>

#include "vireton/providers/zelto_board.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const std::string console = argv[1];
  const vireton::EnvLookup env = [console](std::string_view name) -> std::optional<std::string> {
    if (name == "ZELTO_CONSOLE_URL") return console;
    return std::nullopt;
  };
  const vireton::providers::SessionReporter report =
      vireton::providers::zelto_session_reporter(env, vireton::engine::EngineKind::anthropic);
  report(nlohmann::json{{"id", "last"}, {"state", "done"}});
  return 0;
}
