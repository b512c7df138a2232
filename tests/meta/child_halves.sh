#!/usr/bin/env bash
# Fails when the code that runs in a child forked from the program calls
# anything it may not. Such a child (a job's keeper and the start of its
# program, a world's PID 1, the walk that ends a process tree) was forked
# from a process with other threads, whose locks, the allocator's among
# them, may be held by threads that do not run there: it may call only
# async-signal-safe functions (signal-safety(7)), and so never allocate or
# throw. The child halves are base/isolation_child, process_keeper,
# process_tree and landlock_child; each object of theirs may refer only to
# what is allowed below and to what the child halves themselves define.
#
#   child_halves.sh LIST
#
# LIST names the child halves' objects, one a line. A call a child half
# comes to need is added here once it is known to be async-signal-safe.
set -euo pipefail

# System-call wrappers and other async-signal-safe functions of the C
# library.
calls="chdir chmod clock_gettime close close_range dup2 execve _exit fcntl fork getpid getppid
  getrlimit ioctl kill mkdir mount open openat pipe2 poll prctl read readlink recv setpgid
  setrlimit setsid sigaction sigaddset sigemptyset sigismember signalfd sigpending sigprocmask
  socket syscall umount2 unshare waitid waitpid write
  memcmp memcpy memmove memset strlen
  __errno_location __stack_chk_fail __gxx_personality_v0"
# Functions of other files that are async-signal-safe by their own
# contract, which landlock::restrict_self calls.
elsewhere="vireton::capabilities::drop_all() vireton::syscall_filter::install(vireton::syscall_filter::Ipc)"

list="${1:?usage: child_halves.sh LIST}"
mapfile -t objects < <(grep -v '^$' "$list")
if ((${#objects[@]} == 0)); then
  echo "$list: names nothing"
  exit 1
fi

# What the child halves define, mangled: they may call one another.
defined="$(nm --defined-only --format=posix "${objects[@]}" 2>/dev/null |
  awk 'NF >= 2 && $2 ~ /^[TtWwVv]$/ { print $1 }' | sort -u)"
found="$(nm -A --undefined-only --format=posix "${objects[@]}" |
  awk -v calls="$(echo $calls)" -v defined="$(echo $defined)" '
    BEGIN {
      n = split(calls, names, / /); for (i = 1; i <= n; ++i) ok[names[i]] = 1
      n = split(defined, names, / /); for (i = 1; i <= n; ++i) ok[names[i]] = 1
    }
    {
      object = $1; sub(/:$/, "", object)
      symbol = $2; sub(/@.*/, "", symbol)
      if (!(symbol in ok)) print object "\t" symbol
    }' |
  while IFS=$'\t' read -r object symbol; do
    name="$(c++filt -- "$symbol")"
    [[ " $elsewhere " == *" $name "* ]] && continue
    echo "$object: calls $name, which a forked child may not"
  done)"
if [[ -n "$found" ]]; then
  echo "$found"
  exit 1
fi
echo "child halves: only async-signal-safe calls"
