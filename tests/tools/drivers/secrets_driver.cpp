// A stand-in for the program running as `nobody`: it switches to that user,
// hides itself from its children when asked (protect_process_secrets), and
// lets a sandboxed `cat` (also `nobody`) read its environment.
//
//   secrets_driver protect|open
//
// Prints "ok", then the child's exit code, the size of what it read and its
// standard error, one a line; "error" and why when the run failed; "set-up"
// when it could not become `nobody`.

#include <grp.h>
#include <pwd.h>
#include <sys/prctl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <string>

#include "vireton/base/error.h"
#include "vireton/tools/sandbox/sandbox.h"

int main(int argc, char** argv) {
  using namespace vireton;
  if (argc != 2) return 2;
  const passwd* nobody = ::getpwnam("nobody");
  if (nobody == nullptr || ::setgroups(0, nullptr) != 0 || ::setgid(nobody->pw_gid) != 0 ||
      ::setuid(nobody->pw_uid) != 0 ||
      // A process that changed its user starts undumpable: back to how an
      // ordinary program starts.
      ::prctl(PR_SET_DUMPABLE, 1, 0, 0, 0) != 0) {
    std::fputs("set-up\n", stdout);
    return 0;
  }
  std::string said;
  try {
    if (std::strcmp(argv[1], "protect") == 0) tools::protect_process_secrets();
    const tools::SandboxOutput out = tools::sandbox_run_in_job(
        tools::SandboxPolicy{}, "/bin/cat", {"/proc/" + std::to_string(::getpid()) + "/environ"},
        "/", std::chrono::seconds(10));
    said = "ok\n" + std::to_string(out.exit_code.value_or(-1)) + "\n" +
           std::to_string(out.stdout.size()) + "\n" + out.stderr;
  } catch (const Error& e) {
    said = "error\n" + e.alternate();
  }
  std::fputs(said.c_str(), stdout);
  return 0;
}
