#include "vireton/serve/commands.h"

#include "vireton/base/json/parse.h"
#include "vireton/base/json/read.h"

namespace vireton::serve {

Command parse_serve_command(std::string_view text) {
  return json::read_text(text, json::read<Command>,
                         json::ParseOptions{.max_depth = kCommandDepthLimit});
}

std::string_view command_name(const Command& command) {
  return cmd::kCommandNames[command.index()];
}

}  // namespace vireton::serve
