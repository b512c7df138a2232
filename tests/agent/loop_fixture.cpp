/*
 * Builds canned tool calls for the scripted engine and reads a mission's journal back as JSON, one
 * value for each line that is not empty.
 */
#include "agent/loop_fixture.h"

#include <nlohmann/json.hpp>

#include "vireton/base/fs.h"

namespace vireton::agent::testing {

engine::Response verdict_reply(nlohmann::json input) {
  return tool_reply({{"v1", "submit_verdict", std::move(input)}});
}
engine::Content::ToolUse write_call(std::string id, std::string path, std::string content) {
  return {std::move(id), "write_file",
          {{"path", std::move(path)}, {"content", std::move(content)}}};
}
engine::Content::ToolUse read_call(std::string id, std::string path) {
  return {std::move(id), "read_file", {{"path", std::move(path)}}};
}

// The journal's events as JSON values, in order.
std::vector<nlohmann::json> journal_events(const mission::Mission& m) {
  std::vector<nlohmann::json> out;
  const std::string text = fs::read_whole_file(m.journal_path, 1 << 22);
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    // A last line without a newline still counts and runs to the end of the text.
    if (end == std::string::npos) end = text.size();
    // Empty lines are skipped, since parsing an empty string would throw.
    if (end > start) out.push_back(nlohmann::json::parse(text.substr(start, end - start)));
    start = end + 1;
  }
  return out;
}

}  // namespace vireton::agent::testing
