#!/usr/bin/env bash
# Fails when an object would differ from one clone of the same commit to the
# next, so that a compiler cache could not share it: a compile command that
# defines a macro holding a path under the source or build folder, or a
# generated unit that includes a file by its absolute path. The one file
# allowed to hold such paths is the tests' generated build_paths.cpp (and
# the serve benchmark's binary_path.cpp).
#
#   clone_paths.sh <build folder> <source folder>
set -euo pipefail
build="$1"
root="$2"
python3 - "$build" "$root" <<'PY'
import json, os, re, sys

build, root = (os.path.realpath(p) for p in sys.argv[1:3])
allowed = ("/tests/support/build_paths.cpp", "/bench/binary_path.cpp")
bad = 0
for entry in json.load(open(os.path.join(build, "compile_commands.json"))):
    source = entry["file"]
    if source.endswith(allowed):
        continue
    for define in re.findall(r"-D(\w+)=(\S+)", entry["command"]):
        if root in define[1] or build in define[1]:
            print(f"{source}: -D{define[0]} names a path of this clone")
            bad = 1
    if source.startswith(build) and os.path.exists(source):
        for number, line in enumerate(open(source, errors="replace"), 1):
            if line.startswith("#include") and (root in line or build in line):
                print(f"{source}:{number}: includes a file by a path of this clone")
                bad = 1
sys.exit(bad)
PY
echo "clone paths: ok"
