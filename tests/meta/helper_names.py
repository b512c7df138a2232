#!/usr/bin/env python3
"""Fails when one file's local helper could take another file's call once
the two share a unit, as a room's source files and its test files do in
the sanitizer builds' batches (any two files of a room may share one).

Reads the objects of a build whose files compile one by one. A file's
local helper is a function in its unnamed namespace. In a shared unit it
joins the overloads an unqualified call finds in its namespace, so it is a
clash when another file of the room names a function of that name
declared in that namespace or one around it, from code inside that
namespace: the other file's own helper beside it, or a room or library
function it calls. Operators and PrintTo overloads are left out: they take
the file's own types.

    helper_names.py <build folder>
"""
import collections
import concurrent.futures
import json
import os
import re
import shlex
import subprocess
import sys

ANON = "(anonymous namespace)"


def strip_templates(text):
    out, depth = [], 0
    for c in text:
        if c == "<":
            depth += 1
        elif c == ">":
            depth -= 1
        elif depth == 0:
            out.append(c)
    return "".join(out)


def function_name(symbol):
    """(namespaces, name, local) of a demangled function symbol, or None.
    `namespaces` leaves the unnamed namespace out; `local` says the function
    sits right in it."""
    symbol = symbol.replace(ANON, "@anon")
    if re.search(r"(^|::|\s)operator\W|(^|::)operator\s", symbol) or "PrintTo" in symbol:
        return None
    end = symbol.rfind(")")
    if end < 0 or symbol.startswith(("vtable for", "typeinfo", "guard variable", "VTT")):
        return None
    depth, start = 0, end
    while start >= 0:
        depth += {")": 1, "(": -1}.get(symbol[start], 0)
        if depth == 0:
            break
        start -= 1
    head = strip_templates(symbol[:start])
    head = head.rsplit(" ", 1)[-1]  # a template's return type
    if not head or any(c in head for c in "(){}[]"):
        return None  # a function's local class or lambda
    parts = head.split("::")
    name, scope = parts[-1], parts[:-1]
    if name.startswith("_"):
        return None
    local = bool(scope) and scope[-1] == "@anon"
    if "@anon" in scope and not local:
        return None  # a member of a local class
    return "::".join(p for p in scope if p != "@anon"), name, local


def encloses(outer, inner):
    return outer == "" or outer == inner or inner.startswith(outer + "::")


def nm(path):
    out = subprocess.run(["nm", "-P", path], capture_output=True, text=True, check=True).stdout
    return [line.split()[:2] for line in out.splitlines() if len(line.split()) >= 2]


def demangle(names):
    names = sorted(set(names))
    out = subprocess.run(["c++filt"], input="\n".join(names) + "\n", capture_output=True,
                         text=True, check=True).stdout.splitlines()
    return dict(zip(names, out))


DIGITS = re.compile(r"[0-9]+")


def names_one_of(mangled, wanted):
    """Whether a mangled symbol holds one of the names: each is written as
    its length and then itself, and the length may follow other digits
    (the unnamed namespace's own name ends in one)."""
    for run in DIGITS.finditer(mangled):
        digits, end = run.group(), run.end()
        for i in range(len(digits)):
            if mangled[end:end + int(digits[i:])] in wanted:
                return True
    return False


def room_clashes(room_dir, objects):
    with concurrent.futures.ThreadPoolExecutor(4) as pool:
        tables = dict(zip(objects, pool.map(nm, objects)))
    # Only the symbols of the unnamed namespaces, and those that carry one
    # of their functions' names, are demangled: a test object holds tens of
    # thousands.
    # A file's homes, the namespaces its own code sits in, come from the
    # functions it defines: its local ones, its test bodies, and those it
    # defines for the rest of the room.
    own = {o: [n for n, kind in t if kind in "tT"] for o, t in tables.items()}
    plain = demangle(n for names in own.values() for n in names)
    locals_, homes = {}, {}
    for o, names in own.items():
        locals_[o], homes[o] = set(), set()
        for n in names:
            parsed = function_name(plain[n])
            if parsed and parsed[2] and "_GLOBAL__N_1" in n:
                locals_[o].add(parsed[:2])
                homes[o].add(parsed[0])
            elif n.endswith("8TestBodyEv"):
                homes[o].add(plain[n].split(ANON)[0].rstrip(":"))
            elif parsed:
                homes[o].add(parsed[0])
    wanted = {name for found in locals_.values() for _, name in found}
    mentioned = {o: [n for n, _ in t if names_one_of(n, wanted)] for o, t in tables.items()}
    plain = demangle(n for names in mentioned.values() for n in names)
    called = collections.defaultdict(list)
    for o, names in mentioned.items():
        for n in names:
            parsed = function_name(plain[n])
            if parsed and parsed[1] in wanted:
                called[parsed[1]].append((o, parsed[0]))
    clashes = set()
    for o, found in locals_.items():
        for scope, name in found:
            for other, called_scope in called[name]:
                if other != o and encloses(called_scope, scope) and \
                        any(encloses(scope, home) for home in homes[other]):
                    clashes.add((name, *sorted(os.path.relpath(x, room_dir).removesuffix(".o")
                                               for x in (o, other))))
    return clashes


def room_objects(build):
    """The objects of each room's library and test binary, by their folder,
    as the build's compile commands name them (never a stale object)."""
    with open(os.path.join(build, "compile_commands.json")) as f:
        commands = json.load(f)
    rooms = collections.defaultdict(list)
    for entry in commands:
        args = shlex.split(entry["command"]) if "command" in entry else entry["arguments"]
        output = os.path.join(entry["directory"], args[args.index("-o") + 1])
        found = re.search(r"^(.*/CMakeFiles/vireton_[a-z_]+\.dir)/", output)
        if not found:
            continue
        if not output.endswith(".o"):
            continue
        if "_batches/" in output:
            return None
        rooms[found.group(1)].append(output)
    return rooms


def main():
    build = sys.argv[1]
    rooms = room_objects(build)
    if rooms is None:
        print(f"{build} compiles files in batches; this reads a build that compiles them one by one")
        return 1
    if not rooms:
        print(f"no room objects under {build}")
        return 1
    bad = 0
    for room_dir, objects in sorted(rooms.items()):
        for name, first, second in sorted(room_clashes(room_dir, sorted(objects))):
            print(f"{first} and {second}: '{name}' is a local helper of one that the other "
                  "could reach in a shared unit; rename it")
            bad = 1
    if not bad:
        print("helper names: ok")
    return bad


if __name__ == "__main__":
    sys.exit(main())
