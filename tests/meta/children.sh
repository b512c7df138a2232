#!/usr/bin/env bash
# Fails when anything but base/process starts a process. Only base/process
# starts children: any other child of the program (or of a test program,
# which starts jobs too) could be taken for a job's stray (see
# base/process.h). Three looks, each naming what it finds:
#
#   children.sh [--objects LIST] [--sources LIST] [--program FILE]
#
# --objects: no object named in the file LIST (one a line) but base/process's
#   own refers to a function that starts a process.
# --sources: no source named in the file LIST but base/process's own makes a
#   raw clone, fork or vfork system call (syscall(SYS_clone, ...) and kin),
#   which no object's symbols show.
# --program: the linked program FILE imports, of those functions, only the
#   ones base/process calls (fork and execve), so that nothing linked into
#   it from elsewhere starts a process either.
set -euo pipefail

# Every function of the C library (glibc 2.36, and pidfd_spawn of later
# ones) that starts a process or runs a program, under each of its names.
starts="fork vfork _Fork __fork __vfork __libc_fork clone __clone clone3 daemon forkpty
  execl execle execlp execv execve execveat execvp execvpe fexecve
  popen _IO_popen posix_spawn posix_spawnp pidfd_spawn pidfd_spawnp
  system __libc_system wordexp"
starts="$(echo $starts)"
# What base/process itself calls, the program's only imports of them.
program_may_import="fork execve"
# base/process's own files: process.{h,cpp} and process_*.{h,cpp}.
own='/vireton/base/process(_[a-z]+)?\.(h|cpp)(\.o)?$'

objects_list="" sources_list="" program=""
while (($#)); do
  case "$1" in
    --objects) objects_list="$2" ;;
    --sources) sources_list="$2" ;;
    --program) program="$2" ;;
    *) echo "children.sh: unknown argument '$1'"; exit 2 ;;
  esac
  shift 2
done

# The non-empty lines of a list file; a list that names nothing is an error.
listed() {
  local -n into="$2"
  mapfile -t into < <(grep -v '^$' "$1")
  if ((${#into[@]} == 0)); then
    echo "$1: names nothing"
    exit 1
  fi
}

found=""
if [[ -n "$objects_list" ]]; then
  listed "$objects_list" objects
  # "object: symbol U ..." for every undefined symbol of every object.
  found+="$(nm -A --undefined-only --format=posix "${objects[@]}" |
    awk -v starts="$starts" -v own="$own" '
      BEGIN { n = split(starts, names, / /); for (i = 1; i <= n; ++i) start[names[i]] = 1 }
      {
        object = $1; sub(/:$/, "", object)
        symbol = $2; sub(/@.*/, "", symbol)
        if (symbol in start && object !~ own) print object ": calls " symbol
      }')"$'\n'
fi
if [[ -n "$sources_list" ]]; then
  listed "$sources_list" sources
  others=()
  for source in "${sources[@]}"; do
    [[ "$source" =~ $own ]] || others+=("$source")
  done
  if ((${#others[@]})); then
    found+="$(grep -HnowE '(SYS|__NR)_(clone3?|v?fork)' "${others[@]}" |
      sed -E 's/^(.*):([0-9]+):([A-Za-z_0-9]+)$/\1:\2: makes the system call \3 itself/' ||
      true)"$'\n'
  fi
fi
if [[ -n "$program" ]]; then
  found+="$(nm -D --undefined-only --format=posix "$program" |
    awk -v starts="$starts" -v allowed="$program_may_import" -v program="$program" '
      BEGIN {
        n = split(starts, names, / /); for (i = 1; i <= n; ++i) start[names[i]] = 1
        n = split(allowed, names, / /); for (i = 1; i <= n; ++i) ok[names[i]] = 1
      }
      {
        symbol = $1; sub(/@.*/, "", symbol)
        if (symbol in start && !(symbol in ok)) print program ": imports " symbol
      }')"$'\n'
fi

found="$(grep -v '^$' <<<"$found" || true)"
if [[ -n "$found" ]]; then
  echo "$found"
  exit 1
fi
echo "children: only base/process starts them"
