// Reports two sessions through the process's board to the console at
// argv[1] and returns while the second may still be on its way, as `acp`
// does when its editor goes. The HTTP library is set up by the board alone,
// and the TLS library under it cleans up at exit; that clean-up must come
// after the board has drained, or a post still going uses freed locks.
//
//   board_tls_exit_driver CONSOLE DELIVERED_FILE
//
// The console creates DELIVERED_FILE once the first report is in, so the
// libraries are loaded. A hook the TLS library runs from its clean-up then
// ends the process with 3 if the board's worker is still there. Exits 0
// when done, 2 on bad arguments, 4 when the first report never came, 5
// when the TLS library or its hook cannot be found.

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "vireton/providers/zelto_board.h"

namespace {

bool board_worker_running() {
  bool found = false;
  DIR* dir = ::opendir("/proc/self/task");
  if (dir == nullptr) return false;
  while (const dirent* entry = ::readdir(dir)) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    found = found || (std::getline(comm, name) && name == "zelto-board");
  }
  ::closedir(dir);
  return found;
}

void on_tls_cleanup() {
  if (!board_worker_running()) return;
  constexpr std::string_view kSay = "the TLS library cleaned up while the board still ran\n";
  (void)!::write(STDERR_FILENO, kSay.data(), kSay.size());
  ::_exit(3);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  const std::string console = argv[1];
  const std::filesystem::path delivered = argv[2];
  const vireton::EnvLookup env = [console](std::string_view name) -> std::optional<std::string> {
    if (name == "ZELTO_CONSOLE_URL") return console;
    return std::nullopt;
  };
  const vireton::providers::SessionReporter report =
      vireton::providers::zelto_session_reporter(env, vireton::engine::EngineKind::anthropic);
  report(nlohmann::json{{"id", "first"}, {"state", "done"}});

  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (!std::filesystem::exists(delivered)) {
    if (std::chrono::steady_clock::now() > deadline) return 4;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  void* tls = ::dlopen("libcrypto.so.3", RTLD_NOW | RTLD_NOLOAD);
  if (tls == nullptr) return 5;
  using AtExit = int (*)(void (*)());
  const auto at_exit = reinterpret_cast<AtExit>(::dlsym(tls, "OPENSSL_atexit"));
  if (at_exit == nullptr || at_exit(on_tls_cleanup) != 1) return 5;

  report(nlohmann::json{{"id", "last"}, {"state", "done"}});
  return 0;
}
