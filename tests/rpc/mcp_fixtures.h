#pragma once
// What the MCP tests share: the scripted server, the pinned reference
// servers, a captured line sink and a check that a process is gone.

#include <signal.h>
#include <sys/types.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "support/build_paths.h"
#include "support/wait.h"
#include "vireton/rpc/mcp_config.h"

namespace vireton::rpc::mcp_testing {

inline std::string scripted_server_path() {
  return std::string(::vireton::testing::source_dir()) +
         "/tests/rpc/fixtures/scripted_mcp_server.py";
}

inline std::string peer_bin(const std::string& name) {
  return std::string(::vireton::testing::source_dir()) + "/tests/peers/node_modules/.bin/" + name;
}

// A declaration of the scripted server following `plan` ({} unless given).
McpServerConfig scripted(std::string name);
McpServerConfig scripted(std::string name, const nlohmann::json& plan);

// Lines handed to a sink, kept where a detached relay can still reach them.
struct Captured {
  std::mutex mutex;
  std::vector<std::string> lines;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mutex);
    return lines;
  }
};

inline Diagnostics capture_into(const std::shared_ptr<Captured>& captured) {
  return [captured](std::string_view line) {
    std::lock_guard lock(captured->mutex);
    captured->lines.emplace_back(line);
  };
}

// Children see what a plain test environment holds, never this process's.
inline McpLaunch quiet_launch(const std::shared_ptr<Captured>& stderr_lines = std::make_shared<Captured>()) {
  McpLaunch launch;
  launch.env_source = {{"PATH", "/usr/bin:/bin"}, {"HOME", "/tmp"}};
  launch.stderr_sink = capture_into(stderr_lines);
  launch.diagnostics = [](std::string_view) {};
  return launch;
}

inline pid_t read_pid(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

inline bool waited_for_pidfile(const std::filesystem::path& file) {
  return testing::eventually([&] { return read_pid(file) > 0; });
}

// The process no longer exists (ended and reaped).
inline bool gone(pid_t pid) {
  return testing::eventually([&] { return ::kill(pid, 0) == -1 && errno == ESRCH; });
}

inline bool alive(pid_t pid) { return ::kill(pid, 0) == 0; }

}  // namespace vireton::rpc::mcp_testing
