#!/usr/bin/env bash
# Fails when an object of the program or of its test programs, other than
# base/process's, refers to a function that starts a process: only
# base/process starts children, since every other child of the program (or
# of a test program, which starts jobs too) would be taken for a job's stray
# (see base/process.h). Each offending object and symbol is named.
#
#   children.sh <file naming the objects, one a line>
set -euo pipefail
list="$1"
mapfile -t objects < <(grep -v '^$' "$list")
if ((${#objects[@]} == 0)); then
  echo "$list: names no object"
  exit 1
fi
# "object: symbol U ..." for every undefined symbol of every object.
found="$(nm -A --undefined-only --format=posix "${objects[@]}" | awk '
  BEGIN {
    split("fork vfork _Fork clone clone3 daemon execl execle execlp execv execve execveat " \
          "execvp execvpe fexecve popen posix_spawn posix_spawnp system wordexp", names, " ")
    for (i in names) starts[names[i]] = 1
  }
  {
    object = $1; sub(/:$/, "", object)
    symbol = $2; sub(/@.*/, "", symbol)
    if (symbol in starts && object !~ /\/vireton\/base\/process(_[a-z]+)?\.cpp\.o$/) {
      print object ": calls " symbol
    }
  }')"
if [[ -n "$found" ]]; then
  echo "$found"
  exit 1
fi
echo "children: only base/process starts them"
