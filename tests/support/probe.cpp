// The program the process tests start. Its arguments are a list of actions
// carried out in order:
//   env                  print the environment, each entry ended by NUL
//   args                 print argv (argv[0] included), each ended by NUL; stop
//   fds                  print the open descriptors, space-separated
//   signals              print "blocked=..." and "ignored=..." signal lists
//   cwd                  print the working directory
//   print TEXT           TEXT and a line feed to stdout
//   eprint TEXT          TEXT and a line feed to stderr
//   flood OUT ERR        OUT bytes to stdout and ERR bytes to stderr, interleaved
//   echo-stdin           copy stdin to stdout until it ends
//   ignore-term          ignore SIGTERM
//   close-stdio          close descriptors 0, 1 and 2
//   grandchild FLAGS MS  fork a grandchild that sleeps MS ms; FLAGS is "-" or a
//                        comma list of "setsid" (new session), "detach"
//                        (stdio on /dev/null) and "report" (the grandchild
//                        prints "woke PID" after its sleep); prints
//                        "grandchild PID" once the grandchild has applied them
//   kill-parent          SIGKILL to its parent (the keeper of its job)
//   tree DIR             fork a middle process that forks a writer in a session
//                        of its own, which appends a line to DIR/log every
//                        millisecond; the middle then waits for ever. Both have
//                        stdio on /dev/null. "MIDDLE WRITER" (their pids) lands
//                        in DIR/pids once both run
//   leader-exit DIR      fork a process, with stdio on /dev/null, whose main
//                        thread ends while a second thread lives on; that
//                        thread forks a child, which waits for ever. Once the
//                        main thread has ended, "PROCESS THREAD CHILD" (the
//                        process's pid, the thread's id and the child's pid)
//                        lands in DIR/pids, and the thread waits for ever
//   wait-file PATH       wait until the file PATH exists
//   session              print "leader" or "member" (of its session), then
//                        " tty" or " no-tty" (whether /dev/tty opens)
//   sleep MS             sleep MS milliseconds
//   touch PATH           create the file PATH (tests wait for it instead of a delay)
//   exit CODE            exit with CODE
//   raise SIG            die by signal SIG
// Output goes through write(2) so nothing waits in a buffer.

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

extern char** environ;

namespace {

void put(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      std::_Exit(120);
    }
    bytes.remove_prefix(static_cast<size_t>(n));
  }
}

[[noreturn]] void usage(const char* what) {
  put(2, std::string("probe: bad arguments at ") + what + "\n");
  std::_Exit(121);
}

long number(const char* text) {
  char* end = nullptr;
  long v = std::strtol(text, &end, 10);
  if (end == text || *end != '\0') usage(text);
  return v;
}

void sleep_ms(long ms) {
  timespec ts{ms / 1000, (ms % 1000) * 1000000};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

void print_fds() {
  DIR* dir = opendir("/proc/self/fd");
  if (dir == nullptr) std::_Exit(122);
  int own = dirfd(dir);
  std::vector<long> fds;
  while (dirent* e = readdir(dir)) {
    if (e->d_name[0] == '.') continue;
    long fd = std::strtol(e->d_name, nullptr, 10);
    if (fd != own) fds.push_back(fd);
  }
  closedir(dir);
  std::string line;
  for (size_t i = 0; i < fds.size(); ++i) {
    for (size_t j = i + 1; j < fds.size(); ++j) {
      if (fds[j] < fds[i]) std::swap(fds[i], fds[j]);
    }
    if (!line.empty()) line += ' ';
    line += std::to_string(fds[i]);
  }
  put(1, line + "\n");
}

void print_signals() {
  sigset_t mask;
  sigprocmask(SIG_SETMASK, nullptr, &mask);
  std::string blocked;
  std::string ignored;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sigismember(&mask, sig) == 1) blocked += (blocked.empty() ? "" : ",") + std::to_string(sig);
    struct sigaction sa {};
    if (sigaction(sig, nullptr, &sa) == 0 && sa.sa_handler == SIG_IGN) {
      ignored += (ignored.empty() ? "" : ",") + std::to_string(sig);
    }
  }
  put(1, "blocked=" + blocked + "\nignored=" + ignored + "\n");
}

void flood(long out_bytes, long err_bytes) {
  const size_t chunk = 64 * 1024;
  std::string out(chunk, '\0');
  std::string err(chunk, '\0');
  for (size_t i = 0; i < chunk; ++i) {
    out[i] = static_cast<char>('0' + i % 10);
    err[i] = static_cast<char>('a' + i % 26);
  }
  // Byte k of stdout is '0' + k % 10 and of stderr 'a' + k % 26, so a test
  // can check any prefix it captured.
  size_t out_done = 0;
  size_t err_done = 0;
  const auto out_total = static_cast<size_t>(out_bytes);
  const auto err_total = static_cast<size_t>(err_bytes);
  while (out_done < out_total || err_done < err_total) {
    if (out_done < out_total) {
      size_t n = std::min(chunk - out_done % 10, out_total - out_done);
      put(1, std::string_view(out).substr(out_done % 10, n));
      out_done += n;
    }
    if (err_done < err_total) {
      size_t n = std::min(chunk - err_done % 26, err_total - err_done);
      put(2, std::string_view(err).substr(err_done % 26, n));
      err_done += n;
    }
  }
}

void detach_stdio() {
  int null = open("/dev/null", O_RDWR);
  dup2(null, 0);
  dup2(null, 1);
  dup2(null, 2);
  if (null > 2) close(null);
}

void grandchild(std::string_view flags, long ms) {
  const bool new_session = flags.find("setsid") != std::string_view::npos;
  const bool detach = flags.find("detach") != std::string_view::npos;
  const bool report = flags.find("report") != std::string_view::npos;
  int ready[2];
  if (pipe(ready) != 0) std::_Exit(123);
  pid_t pid = fork();
  if (pid < 0) std::_Exit(124);
  if (pid == 0) {
    close(ready[0]);
    if (new_session) setsid();
    if (detach) detach_stdio();
    put(ready[1], "r");
    close(ready[1]);
    sleep_ms(ms);
    if (report) put(1, "woke " + std::to_string(getpid()) + "\n");
    std::_Exit(0);
  }
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  put(1, "grandchild " + std::to_string(pid) + "\n");
}

void tree(const std::string& dir) {
  pid_t middle = fork();
  if (middle < 0) std::_Exit(124);
  if (middle > 0) return;
  detach_stdio();
  int ready[2];
  if (pipe(ready) != 0) std::_Exit(123);
  pid_t writer = fork();
  if (writer < 0) std::_Exit(124);
  if (writer == 0) {
    close(ready[0]);
    setsid();
    int log = open((dir + "/log").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    put(ready[1], "r");
    close(ready[1]);
    for (;;) {
      put(log, "x\n");
      sleep_ms(1);
    }
  }
  close(ready[1]);
  char c;
  while (read(ready[0], &c, 1) < 0 && errno == EINTR) {
  }
  close(ready[0]);
  const std::string tmp = dir + "/pids.tmp";
  int pids = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  put(pids, std::to_string(getpid()) + " " + std::to_string(writer) + "\n");
  close(pids);
  rename(tmp.c_str(), (dir + "/pids").c_str());
  for (;;) pause();
}

// The state letter of `pid`'s main thread in /proc, or 0.
char main_thread_state(pid_t pid) {
  const std::string path = "/proc/" + std::to_string(pid) + "/stat";
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char text[512];
  const ssize_t n = read(fd, text, sizeof text - 1);
  close(fd);
  if (n <= 0) return 0;
  const std::string_view stat(text, static_cast<size_t>(n));
  const size_t close_at = stat.rfind(')');
  return close_at == std::string_view::npos || close_at + 2 >= stat.size() ? 0
                                                                            : stat[close_at + 2];
}

std::string leader_exit_dir;

void* outlive_the_main_thread(void*) {
  const pid_t child = fork();
  if (child < 0) std::_Exit(124);
  if (child == 0) {
    for (;;) pause();
  }
  const pid_t self = getpid();
  while (main_thread_state(self) != 'Z') sleep_ms(1);
  const std::string tmp = leader_exit_dir + "/pids.tmp";
  int pids = open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  put(pids, std::to_string(self) + " " + std::to_string(gettid()) + " " + std::to_string(child) +
                "\n");
  close(pids);
  rename(tmp.c_str(), (leader_exit_dir + "/pids").c_str());
  for (;;) pause();
}

void leader_exit(const std::string& dir) {
  const pid_t process = fork();
  if (process < 0) std::_Exit(124);
  if (process > 0) return;
  detach_stdio();
  leader_exit_dir = dir;
  pthread_t thread;
  if (pthread_create(&thread, nullptr, outlive_the_main_thread, nullptr) != 0) std::_Exit(123);
  // Ends this thread alone; exit() would end the whole process.
  syscall(SYS_exit, 0);
}

void wait_for_file(const std::string& path) {
  while (access(path.c_str(), F_OK) != 0) sleep_ms(1);
}

}  // namespace

int main(int argc, char** argv) {
  for (int i = 1; i < argc; ++i) {
    std::string_view action = argv[i];
    auto next = [&]() -> const char* {
      if (i + 1 >= argc) usage(argv[i]);
      return argv[++i];
    };
    if (action == "env") {
      for (char** e = environ; *e != nullptr; ++e) put(1, std::string_view(*e, std::strlen(*e) + 1));
    } else if (action == "args") {
      for (int k = 0; k < argc; ++k) put(1, std::string_view(argv[k], std::strlen(argv[k]) + 1));
      return 0;
    } else if (action == "fds") {
      print_fds();
    } else if (action == "signals") {
      print_signals();
    } else if (action == "cwd") {
      char buf[4096];
      if (getcwd(buf, sizeof buf) == nullptr) std::_Exit(125);
      put(1, std::string(buf) + "\n");
    } else if (action == "print") {
      put(1, std::string(next()) + "\n");
    } else if (action == "eprint") {
      put(2, std::string(next()) + "\n");
    } else if (action == "flood") {
      long out = number(next());
      long err = number(next());
      flood(out, err);
    } else if (action == "echo-stdin") {
      char buf[65536];
      for (;;) {
        ssize_t n = read(0, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        put(1, std::string_view(buf, static_cast<size_t>(n)));
      }
    } else if (action == "ignore-term") {
      signal(SIGTERM, SIG_IGN);
    } else if (action == "close-stdio") {
      close(0);
      close(1);
      close(2);
    } else if (action == "grandchild") {
      std::string_view flags = next();
      grandchild(flags, number(next()));
    } else if (action == "touch") {
      const std::string path(next());
      int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
      if (fd < 0) return 125;
      close(fd);
    } else if (action == "tree") {
      tree(next());
    } else if (action == "leader-exit") {
      leader_exit(next());
    } else if (action == "wait-file") {
      wait_for_file(next());
    } else if (action == "kill-parent") {
      kill(getppid(), SIGKILL);
    } else if (action == "session") {
      const int tty = open("/dev/tty", O_RDWR | O_NOCTTY | O_CLOEXEC);
      if (tty >= 0) close(tty);
      const std::string role = getsid(0) == getpid() ? "leader" : "member";
      put(1, role + (tty >= 0 ? " tty\n" : " no-tty\n"));
    } else if (action == "sleep") {
      sleep_ms(number(next()));
    } else if (action == "exit") {
      std::exit(static_cast<int>(number(next())));
    } else if (action == "raise") {
      int sig = static_cast<int>(number(next()));
      rlimit no_core{0, 0};
      setrlimit(RLIMIT_CORE, &no_core);
      signal(sig, SIG_DFL);
      sigset_t only;
      sigemptyset(&only);
      sigaddset(&only, sig);
      sigprocmask(SIG_UNBLOCK, &only, nullptr);
      raise(sig);
      return 126;
    } else {
      usage(argv[i]);
    }
  }
  return 0;
}
