# Asked of the interpreter before the agent works, as the verifier starts
# it (site-packages and their .pth files read, the user's included), and
# answered as one JSON object on standard output: its import path without
# the working folder ("path"); the names a module of the case must not
# take, as it could be imported in place of one the grade runs through
# ("reserved"): the top-level modules of its standard library and of
# pytest, pytest's requirements and plugins, and every top-level name any
# of their modules imports, whether or not it exists here (pickle tries
# "org", platform "java"); those of them it finds as a module or a regular
# package, built in or on that path, which no namespace package of the
# same name outranks ("installed"); the pytest plugins installed for it,
# by the names graded runs load them by ("plugins"); and why pytest does
# not import, if it does not ("problem"). The standard library's own test
# suites are left out, and so are their names: they import made-up names
# (foo, pkg) that no graded run reaches.
import ast, json, marshal, os, sys, sysconfig
from importlib.machinery import BuiltinImporter, FrozenImporter, PathFinder
from dis import opmap
from importlib.util import MAGIC_NUMBER, source_hash
from types import CodeType
# The folder "-c" puts first on the path, or the script's own when run
# as a file.
here = {os.getcwd(), os.path.dirname(os.path.abspath(sys.argv[0]))}
out = {"path": [p for p in sys.path if p and p not in here]}
names = set(getattr(sys, "stdlib_module_names", ())) | set(sys.builtin_module_names)
SUITES = {"test", "tests", "idle_test"}
SKIPPED = SUITES | {"__pycache__", "site-packages", "dist-packages"}

IMPORT_NAME = opmap["IMPORT_NAME"]
EXTENDED_ARG = opmap["EXTENDED_ARG"]
LOAD_CONST = opmap["LOAD_CONST"]
LOAD_SMALL_INT = opmap.get("LOAD_SMALL_INT", -1)

def cached_code(path, text):
    # Parsing is most of the probe's time. The bytecode beside the file is
    # taken only as the interpreter would take it for this text (its magic;
    # the text's time and size, or its hash), and what could rewrite it
    # could rewrite the file itself.
    tag = sys.implementation.cache_tag
    if not tag:
        return None
    head, tail = os.path.split(path)
    try:
        with open(os.path.join(head, "__pycache__", "%s.%s.pyc" % (tail[:-3], tag)), "rb") as f:
            data = f.read()
        st = os.stat(path)
    except OSError:
        return None
    if len(data) < 16 or data[:4] != MAGIC_NUMBER:
        return None
    flags = int.from_bytes(data[4:8], "little")
    if flags == 0:
        if (st.st_size != len(text)
                or int.from_bytes(data[8:12], "little") != int(st.st_mtime) & 0xFFFFFFFF
                or int.from_bytes(data[12:16], "little") != st.st_size & 0xFFFFFFFF):
            return None
    elif flags & ~3 or data[8:16] != source_hash(text):
        return None
    try:
        code = marshal.loads(memoryview(data)[16:])
    except Exception:
        return None
    return code if isinstance(code, CodeType) else None

def instruction_before(raw, end):
    # (start, opcode, argument) of the instruction ending at `end`, with
    # its EXTENDED_ARG prefixes.
    start = end - 2
    if start < 0:
        return None
    op, arg, shift = raw[start], raw[start + 1], 8
    while start >= 2 and raw[start - 2] == EXTENDED_ARG:
        start -= 2
        arg |= raw[start + 1] << shift
        shift += 8
    return start, op, arg

def code_imports(code):
    # The top-level names of the absolute imports compiled into `code`, or
    # None where an import is not compiled as level, names, IMPORT_NAME.
    # Imports the compiler dropped as unreachable are not there: no run
    # reaches them.
    found = set()
    todo = [code]
    while todo:
        co = todo.pop()
        todo.extend(c for c in co.co_consts if isinstance(c, CodeType))
        raw = co.co_code
        at = raw.find(IMPORT_NAME)
        while at >= 0:
            if at % 2 == 0:
                this = instruction_before(raw, at + 2)
                fromlist = instruction_before(raw, this[0])
                level = fromlist and instruction_before(raw, fromlist[0])
                if not level or fromlist[1] != LOAD_CONST:
                    return None
                if level[1] == LOAD_CONST:
                    value = co.co_consts[level[2]]
                elif level[1] == LOAD_SMALL_INT:
                    value = level[2]
                else:
                    return None
                if type(value) is not int:
                    return None
                if value == 0:
                    found.add(co.co_names[this[2]].partition(".")[0])
            at = raw.find(IMPORT_NAME, at + 1)
    return found

def statements(tree):
    todo = [tree]
    while todo:
        node = todo.pop()
        yield node
        for field in ("body", "orelse", "finalbody", "handlers", "cases"):
            todo.extend(getattr(node, field, ()))

def imported(path):
    try:
        with open(path, "rb") as f:
            text = f.read()
    except Exception:
        return set()
    # Walking every expression is slow; only a call can import from one.
    calls = b"__import__" in text or b"import_module" in text
    if not calls:
        code = cached_code(path, text)
        found = None if code is None else code_imports(code)
        if found is not None:
            return found
    try:
        tree = ast.parse(text, path)
    except Exception:
        return set()
    found = set()
    for node in ast.walk(tree) if calls else statements(tree):
        if isinstance(node, ast.Import):
            found.update(a.name.partition(".")[0] for a in node.names)
        elif isinstance(node, ast.ImportFrom):
            if node.level == 0 and node.module:
                found.add(node.module.partition(".")[0])
        elif isinstance(node, ast.Call) and node.args:
            f = node.func
            called = f.id if isinstance(f, ast.Name) else getattr(f, "attr", None)
            arg = node.args[0]
            if (called in ("__import__", "import_module") and isinstance(arg, ast.Constant)
                    and isinstance(arg.value, str)):
                found.add(arg.value.partition(".")[0])
    return found

def sources(top):
    if os.path.isfile(top):
        if top.endswith(".py"):
            yield top
        return
    for root, dirs, files in os.walk(top):
        dirs[:] = [d for d in dirs if d not in SKIPPED]
        for f in files:
            if f.endswith(".py"):
                yield os.path.join(root, f)

to_read = []
stdlib = {os.path.realpath(sysconfig.get_path(k)) for k in ("stdlib", "platstdlib")}
for top in stdlib:
    for entry in os.listdir(top) if os.path.isdir(top) else ():
        if entry.endswith(".py"):
            names.add(entry[:-3])
        elif os.path.isfile(os.path.join(top, entry, "__init__.py")):
            names.add(entry)
    to_read.extend(sources(top))

def top_level(dist):
    text = dist.read_text("top_level.txt")
    if text:
        return set(text.split())
    found = set()
    for f in dist.files or ():
        parts = f.parts
        if not parts or parts[0] in ("..", "__pycache__"):
            continue
        if parts[0].endswith((".dist-info", ".egg-info")):
            continue
        first = parts[0]
        if len(parts) == 1:
            if not first.endswith((".py", ".pyc", ".so", ".pyd")):
                continue
            first = first.partition(".")[0]
        found.add(first)
    return found

def sources_of(module):
    found = PathFinder.find_spec(module, out["path"])
    if found is None:
        return
    for top in found.submodule_search_locations or ([found.origin] if found.origin else []):
        yield from sources(top)

try:
    import pytest
except BaseException as e:
    out["problem"] = "%s: %s" % (type(e).__name__, e)
else:
    # Imported for what it imports.
    del pytest
    names.update(m.partition(".")[0] for m in list(sys.modules))
    try:
        from importlib import metadata
        try:
            from packaging.requirements import Requirement
        except Exception:
            Requirement = None
        plugins = set()
        todo = ["pytest"]
        for dist in metadata.distributions(path=out["path"]):
            for ep in dist.entry_points:
                if ep.group == "pytest11":
                    plugins.add(ep.name)
                    if dist.name:
                        todo.append(dist.name)
        out["plugins"] = sorted(plugins)
        seen = set()
        modules = set()
        while todo:
            name = todo.pop().lower().replace("_", "-")
            if name in seen:
                continue
            seen.add(name)
            try:
                dist = metadata.distribution(name)
            except Exception:
                continue
            modules |= top_level(dist)
            for req in dist.requires or ():
                if Requirement is None:
                    if "extra" not in req:
                        words = req.replace(";", " ").replace("(", " ").split()
                        todo.append(words[0].rstrip("<>=!~"))
                    continue
                try:
                    r = Requirement(req)
                except Exception:
                    continue
                if r.marker is None or r.marker.evaluate({"extra": ""}):
                    todo.append(r.name)
        names |= modules
        for module in modules | {"pytest", "_pytest"}:
            to_read.extend(sources_of(module))
    except Exception:
        pass
for source in to_read:
    names |= imported(source)
# Left out as sys.stdlib_module_names leaves them out: a case's own test
# package may well take the name.
names -= SUITES
names.discard("")
names.discard("__main__")
names.discard("__mp_main__")
out["reserved"] = sorted(names)

def installed(name):
    if BuiltinImporter.find_spec(name) or FrozenImporter.find_spec(name):
        return True
    try:
        spec = PathFinder.find_spec(name, out["path"])
    except Exception:
        return False
    # A namespace package has no origin (before 3.7: "namespace").
    return spec is not None and spec.origin not in (None, "namespace")

out["installed"] = [name for name in out["reserved"] if installed(name)]
print(json.dumps(out))
sys.stdout.flush()
# Asked to, once the answer is out: pytest's own plugins, which every graded
# run imports as pytest starts, and pdb, which its debugging plugin imports
# as pytest is configured, compiled into the bytecode graded runs read (they
# write none).
if sys.argv[1:] == ["compile-graded-imports"] and "problem" not in out:
    try:
        from importlib import import_module
        from _pytest.config import default_plugins
        for module in ["_pytest." + plugin for plugin in default_plugins] + ["pdb"]:
            import_module(module)
    except BaseException:
        pass
