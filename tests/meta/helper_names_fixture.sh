#!/usr/bin/env bash
# Runs helper_names.py over the fixture files in helper-names/, compiled one
# by one as a room's files are, with the compile commands a build writes.
#
#   helper_names_fixture.sh <C++ compiler> <scratch folder>
set -euo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
objects="tests/CMakeFiles/vireton_fixture_tests.dir"
rm -rf "$2"
mkdir -p "$2/$objects"
entries=()
for file in "$here"/helper-names/*.cpp; do
  command="$1 -std=c++20 -O0 -o $objects/$(basename "$file").o -c $file"
  (cd "$2" && $command)
  entries+=("{\"directory\": \"$2\", \"command\": \"$command\", \"file\": \"$file\"}")
done
(IFS=,; printf '[%s]\n' "${entries[*]}") >"$2/compile_commands.json"
python3 "$here/helper_names.py" "$2"
