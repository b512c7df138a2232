#!/usr/bin/env bash
# Fails when the code that runs in a child forked from the program calls
# anything it may not. Such a child (a job's keeper and the start of its
# program, a world's PID 1, the walk that ends a process tree) was forked
# from a process with other threads, whose locks, the allocator's among
# them, may be held by threads that do not run there: it may call only
# async-signal-safe functions (signal-safety(7)), and so never allocate or
# throw. The child halves are base/isolation_child, process_keeper,
# process_tree and landlock_child, which make every fork of the program
# and hold what runs on the child's side of it; each object of theirs may
# refer only to what is allowed below and to what is defined in the
# objects read, which are the child halves and every other object that
# defines a function they refer to (and so on), all of whose calls are
# read the same way.
#
#   child_halves.sh LIST [OTHERS]
#
# LIST names the child halves' objects, one a line; OTHERS the program's
# other objects, where the functions the child halves call from other
# files are looked for, and none of which may fork: the child's side of a
# fork there would not be read. A call a child half comes to need is added
# here once it is known to be async-signal-safe.
set -euo pipefail
export LC_ALL=C

# System-call wrappers and other async-signal-safe functions of the C
# library.
calls="chdir chmod clock_gettime close close_range dup2 execve _exit fcntl fork getpid getppid
  getrlimit ioctl kill mkdir mount open openat pipe2 poll prctl read readlink recv setpgid
  setrlimit setsid sigaction sigaddset sigemptyset sigismember signalfd sigpending sigprocmask
  socket syscall umount2 unshare waitid waitpid write
  memcmp memcpy memmove memset strlen
  __errno_location __stack_chk_fail __gxx_personality_v0"
# The C library's functions that fork, under each of their names.
forks="fork vfork _Fork __fork __vfork __libc_fork clone __clone clone3"

list="${1:?usage: child_halves.sh LIST [OTHERS]}"
others_list="${2:-}"
names_nothing() {
  echo "$1: names nothing"
  exit 1
}
mapfile -t objects < <(grep -v '^$' "$list")
((${#objects[@]})) || names_nothing "$list"
others=()
if [[ -n "$others_list" ]]; then
  mapfile -t others < <(grep -v '^$' "$others_list")
  ((${#others[@]})) || names_nothing "$others_list"
fi

# "type object symbol" for every function an object of `$@` defines (its
# own local ones included) and every symbol it refers to (type U).
symbols() {
  nm -A --format=posix "$@" 2>/dev/null |
    awk '{ object = $1; sub(/:$/, "", object); symbol = $2; sub(/@.*/, "", symbol)
           if ($3 ~ /^[TtWwVvU]$/) print $3 "\t" object "\t" symbol }'
}

# The objects read: the child halves and, until none is added, each other
# object that defines a function one read refers to.
declare -A read_set=()
for object in "${objects[@]}"; do read_set["$object"]=1; done
# Of the other objects: the functions they export ("symbol object",
# sorted), and their calls of a function that forks ("object symbol").
exported="$(mktemp)"
forking="$(mktemp)"
trap 'rm -f "$exported" "$forking"' EXIT
if ((${#others[@]})); then
  symbols "${others[@]}" |
    awk -F'\t' -v forks="$(echo $forks)" -v exported="$exported" -v forking="$forking" '
      BEGIN { n = split(forks, names, / /); for (i = 1; i <= n; ++i) fork[names[i]] = 1 }
      $1 ~ /^[TW]$/ { print $3 "\t" $2 > exported }
      $1 == "U" && $3 in fork { print $2 "\t" $3 > forking }'
  sort -t $'\t' -k1,1 -o "$exported" "$exported"
  for (( ; ; )); do
    mapfile -t reading < <(printf '%s\n' "${!read_set[@]}")
    added="$(symbols "${reading[@]}" | awk -F'\t' '$1 == "U" { print $3 }' | sort -u |
      join -t $'\t' - "$exported" | cut -f2 | sort -u)"
    grew=0
    while IFS= read -r object; do
      [[ -z "$object" || -n "${read_set[$object]:-}" ]] && continue
      read_set["$object"]=1
      grew=1
    done <<<"$added"
    ((grew)) || break
  done
fi
mapfile -t reading < <(printf '%s\n' "${!read_set[@]}" | sort)

found=""
# What the objects read define: they may call one another.
defined="$(symbols "${reading[@]}" | awk -F'\t' '$1 != "U" { print $3 }' | sort -u)"
found+="$(symbols "${reading[@]}" |
  awk -F'\t' -v calls="$(echo $calls)" -v defined="$(echo $defined)" '
    BEGIN {
      n = split(calls, names, / /); for (i = 1; i <= n; ++i) ok[names[i]] = 1
      n = split(defined, names, / /); for (i = 1; i <= n; ++i) ok[names[i]] = 1
    }
    $1 == "U" && !($3 in ok) { print $2 "\t" $3 }' |
  while IFS=$'\t' read -r object symbol; do
    echo "$object: calls $(c++filt -- "$symbol"), which a forked child may not"
  done)"$'\n'
# No fork whose child's side is not read.
found+="$(while IFS=$'\t' read -r object symbol; do
  [[ -n "${read_set[$object]:-}" ]] ||
    echo "$object: calls $symbol, whose child runs code this check does not read: fork from a child half"
done <"$forking")"$'\n'
found="$(grep -v '^$' <<<"$found" || true)"
if [[ -n "$found" ]]; then
  sort -u <<<"$found"
  exit 1
fi
also="$(for object in "${reading[@]}"; do
  [[ " ${objects[*]} " == *" $object "* ]] || basename "$object"
done | tr '\n' ' ')"
echo "child halves: only async-signal-safe calls${also:+ (also read: ${also% })}"
