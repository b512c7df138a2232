#!/usr/bin/env bash
# The sanitizer pass's registration of GoogleTest suites with CTest, run on
# a stand-in test program that lists two suites: a suite is one test, or
# one test per test once measured times (the plain pass's, else this
# folder's own) show it long; with no times every suite is one test.
#
#   suite_split.sh <source folder>
set -euo pipefail
root="$1"
work="$(mktemp -d)"
trap 'rm -rf "$work"' EXIT

cat >"$work/program" <<'SH'
#!/bin/sh
printf '%s\n' 'Long.' '  First' '  Second' '  DISABLED_Third' \
  'Short.' '  Quick' 'Typed/0.  # TypeParam = int' '  Works/1  # GetParam() = 2'
SH
chmod +x "$work/program"
cmake -DTEST_EXECUTABLE="$work/program" -DROOM=room -DTIMEOUT=60 \
  -DWORKING_DIRECTORY="$work" -DCOST_DATA="$work/own.txt" \
  -DCTEST_FILE="$work/suites.cmake" -P "$root/cmake/suite_tests.cmake"
printf 'include([=[%s]=])\n' "$work/suites.cmake" >"$work/CTestTestfile.cmake"

# Each test CTest would run: name, filter, time limit and cost.
registered() {
  ctest --test-dir "$work" --show-only=json-v1 | python3 -c '
import json, sys
for t in json.load(sys.stdin)["tests"]:
    p = {x["name"]: x["value"] for x in t["properties"]}
    print("%s %s %g %g" % (t["name"], t["command"][-1], p["TIMEOUT"], p.get("COST", 0)))'
}

expect() {
  local what="$1" want="$2" got
  got="$(registered)"
  if [[ "$got" != "$want" ]]; then
    printf '%s: registered\n%s\nnot\n%s\n' "$what" "$got" "$want"
    exit 1
  fi
}

expect "no times" "room/Long --gtest_filter=Long.* 120 2
room/Short --gtest_filter=Short.* 60 1
room/Typed/0 --gtest_filter=Typed/0.* 60 1"

# CTest's cost data: name (a parameterised test's with GoogleTest's
# comment), runs, seconds, then the failed tests.
printf '%s\n' 'Long.First 1 15.5' 'Long.Second 2 6.25' 'Short.Quick 1 1.5e-05' \
  'Typed/0.Works/1  # GetParam() = 2 3 20.5' '---' 'Long.First' >"$work/plain.txt"
export VIRETON_TEST_COSTS="$work/plain.txt"
expect "the plain pass's times" "room/Long.First --gtest_filter=Long.First 60 15.5
room/Long.Second --gtest_filter=Long.Second 60 6.25
room/Short --gtest_filter=Short.* 60 0
room/Typed/0.Works/1 --gtest_filter=Typed/0.Works/1 60 20.5"

unset VIRETON_TEST_COSTS
printf '%s\n' 'room/Long 1 20' 'room/Short 1 19.999' '---' >"$work/own.txt"
expect "this folder's own times" "room/Long.First --gtest_filter=Long.First 60 0
room/Long.Second --gtest_filter=Long.Second 60 0
room/Short --gtest_filter=Short.* 60 19.999
room/Typed/0 --gtest_filter=Typed/0.* 60 1"
echo "suites split as measured"
