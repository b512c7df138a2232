/*
 * Runs a command under strace and turns the log into a list of finished calls that tests search by
 * index. run_traced builds the strace command line and hands the log to parse_strace, which
 * rejoins split calls and has parse_call cut each into name, arguments and result. The Syscall
 * methods then pick paths out of the argument text, and made_and_synced_before uses them to check
 * the order of two calls.
 */
#include "support/syscall_trace.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <string>
#include <utility>

#include <fmt/core.h>

#include "support/sanitizer_options.h"
#include "support/temp_dir.h"
#include "vireton/base/fs.h"

namespace vireton::testing {
namespace {

constexpr std::string_view kUnfinished = "<unfinished ...>";

std::string_view trimmed(std::string_view s) {
  while (!s.empty() && (s.back() == ' ' || s.back() == '\r')) s.remove_suffix(1);
  while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
  return s;
}

// "name(args) = result"; nothing when the text is not of that form. strace
// pads a short call with spaces before " = " to line the results up.
std::optional<Syscall> parse_call(int pid, std::string_view text) {
  const std::size_t open = text.find('(');
  // The last " = " is the one before the result, since a quoted path may hold the same text:
  // mkdir("/w/a = b", 0777) = 0 must split before the 0.
  const std::size_t equals = text.rfind(" = ");
  if (open == std::string_view::npos || equals == std::string_view::npos) return std::nullopt;
  std::size_t close = equals;
  while (close > open && text[close - 1] == ' ') --close;
  if (close <= open || text[close - 1] != ')') return std::nullopt;
  --close;
  // At this point `close` is the index of the closing parenthesis. "fsync(5</w/ws>)   = 0" gives
  // the name "fsync", the arguments "5</w/ws>" and the result "0".
  Syscall call;
  call.pid = pid;
  call.name = std::string(text.substr(0, open));
  call.args = std::string(text.substr(open + 1, close - open - 1));
  call.result = std::string(trimmed(text.substr(equals + 3)));
  return call;
}

std::optional<std::filesystem::path> strace_program() {
  for (const char* folder : {"/usr/bin", "/bin", "/usr/local/bin"}) {
    const std::filesystem::path candidate = std::filesystem::path(folder) / "strace";
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

}  // namespace

std::string Syscall::descriptor_path() const {
  std::size_t at = 0;
  while (at < args.size() && args[at] != '<' && args[at] != ',') ++at;
  // Stopping at a comma keeps a descriptor in a later argument from being taken for the first
  // one's.
  if (at == args.size() || args[at] != '<') return "";
  // The path ends at the '>' that closes the first argument.
  for (std::size_t end = args.find('>', at); end != std::string::npos;
       end = args.find('>', end + 1)) {
    // A path may itself hold a '>', so only one followed by a comma or the end counts: "5</w/a>b>"
    // gives "/w/a>b".
    if (end + 1 == args.size() || args[end + 1] == ',') return args.substr(at + 1, end - at - 1);
  }
  return "";
}

std::string Syscall::string_argument() const {
  const std::size_t start = args.find('"');
  if (start == std::string::npos) return "";
  std::string out;
  for (std::size_t i = start + 1; i < args.size(); ++i) {
    if (args[i] == '"') return out;
    // Skipping the backslash makes the next character plain text, so an escaped quote does not end
    // the string.
    if (args[i] == '\\' && i + 1 < args.size()) ++i;
    out.push_back(args[i]);
  }
  return out;
}

std::string Syscall::made_folder() const {
  if (!succeeded()) return "";
  const std::string path = string_argument();
  if (name == "mkdir") return path;
  if (name != "mkdirat") return "";
  if (path.starts_with('/')) return path;
  // A relative path is resolved against the folder the descriptor names: mkdirat(5</w>, "ws",
  // 0755) gives "/w/ws".
  return (std::filesystem::path(descriptor_path()) / path).string();
}

std::vector<Syscall> parse_strace(std::string_view text) {
  std::vector<Syscall> calls;
  std::map<int, std::string> unfinished;
  while (!text.empty()) {
    const std::size_t end = text.find('\n');
    std::string_view line = text.substr(0, end);
    // A last line without a newline takes all the remaining text, which ends the loop.
    text.remove_prefix(end == std::string_view::npos ? text.size() : end + 1);

    int pid = 0;
    std::size_t digits = 0;
    while (digits < line.size() && line[digits] >= '0' && line[digits] <= '9') {
      pid = pid * 10 + (line[digits] - '0');
      ++digits;
    }
    if (digits == 0) continue;
    const std::string_view rest = trimmed(line.substr(digits));
    if (rest.starts_with("---") || rest.starts_with("+++")) continue;

    if (rest.ends_with(kUnfinished)) {
      // One slot per pid is enough, because a thread has at most one call in progress.
      unfinished[pid] = std::string(trimmed(rest.substr(0, rest.size() - kUnfinished.size())));
      continue;
    }
    std::string whole;
    if (rest.starts_with("<... ")) {
      const std::size_t resumed = rest.find(" resumed>");
      const auto it = unfinished.find(pid);
      if (resumed == std::string_view::npos || it == unfinished.end()) continue;
      // The 9 is the length of " resumed>". "fsync(5</w>" kept from the first line and ") = 0"
      // from the second join into "fsync(5</w>) = 0", which parse_call reads like an unsplit call.
      whole = it->second + std::string(rest.substr(resumed + 9));
      unfinished.erase(it);
    } else {
      whole = std::string(rest);
    }
    if (std::optional<Syscall> call = parse_call(pid, whole)) calls.push_back(std::move(*call));
  }
  return calls;
}

std::optional<SyscallTrace> run_traced(process::Command command, std::string_view calls,
                                       std::size_t string_bytes) {
  const std::optional<std::filesystem::path> strace = strace_program();
  if (!strace) return std::nullopt;
  // The log lives in this folder and goes with it on return, so it has to be read before then.
  const TempDir scratch;
  const std::filesystem::path log = scratch.path() / "strace.txt";
  command.env = with_sanitizer_options(std::move(command.env));
  // LeakSanitizer cannot run under ptrace and would fail a sanitized program
  // at exit; leaks are checked by the untraced runs.
  auto asan = std::find_if(command.env.begin(), command.env.end(),
                           [](const auto& entry) { return entry.first == "ASAN_OPTIONS"; });
  if (asan == command.env.end()) {
    command.env.emplace_back("ASAN_OPTIONS", "detect_leaks=0");
  } else {
    // Options are separated by colons and a later one overrides an earlier one, so appending also
    // beats a detect_leaks=1 that was already there.
    asan->second += asan->second.empty() ? "detect_leaks=0" : ":detect_leaks=0";
  }
  // The kernel stops the run only at the traced calls: stopping at every
  // call made a traced run of the Python tools cost half as much again.
  std::vector<std::string> args = {"-f", "--seccomp-bpf", "-y", "-qq", "-s",
                                   std::to_string(string_bytes), "-e",
                                   fmt::format("trace={}", calls), "-o", log.string(), "--",
                                   command.program};
  // The program and its arguments must be copied behind "--" before the next two lines overwrite
  // them with strace's own.
  args.insert(args.end(), command.args.begin(), command.args.end());
  command.program = strace->string();
  command.args = std::move(args);

  SyscallTrace trace;
  trace.outcome = process::run(command);
  std::string text;
  if (std::filesystem::exists(log)) text = fs::read_whole_file(log, std::size_t{1} << 30);
  trace.calls = parse_strace(text);
  // An empty list is reported here because a check that some call did not happen would otherwise
  // pass on a trace that recorded nothing.
  if (trace.calls.empty()) ADD_FAILURE() << "strace recorded no call: " << trace.outcome.err;
  return trace;
}

std::string made_and_synced_before(const std::vector<Syscall>& calls, const std::string& folder,
                                   std::size_t before) {
  const std::size_t made =
      first_call(calls, [&](const Syscall& c) { return c.made_folder() == folder; });
  // first_call returns calls.size() when nothing matches, so with `before` at most that size this
  // one test covers both a folder never made and one made too late.
  if (made >= before) return fmt::format("{} was not made before call {}", folder, before);
  const std::string parent = std::filesystem::path(folder).parent_path().string();
  // The search starts after the mkdir because an earlier sync of the parent says nothing about the
  // new entry. With fsync of "/w" at 0, mkdir of "/w/ws" at 1, fsync of "/w" at 2 and `before` 3,
  // `made` is 1 and `synced` is 2, so the result is "".
  const std::size_t synced = first_call(
      calls,
      [&](const Syscall& c) {
        return (c.name == "fsync" || c.name == "fdatasync") && c.succeeded() &&
               c.descriptor_path() == parent;
      },
      made + 1);
  if (synced >= before) {
    return fmt::format("{} was not synced after {} was made (call {}) and before call {}", parent,
                       folder, made, before);
  }
  return "";
}

}  // namespace vireton::testing
