# Starts every pytest run of the verifier, as "python -c <this> FOLDER ARGS":
# the same run as "python -m pytest ARGS" in the workspace, except that
# pytest and pluggy are imported before the workspace's root is on the
# path, so that no file there stands in for them; a file there that would
# have (under "-m" the root comes first) is named in the report instead,
# and nothing runs. The root then goes first on the path, as "-m" puts it,
# and pytest runs with a plugin handed over as a module object, never
# imported by name, that records every test's outcome. FOLDER/report.json
# is written once pytest has returned, and the run ends at once, before
# any exit handler the code under test set up. What a run that dies before
# then (a crash, a kill) leaves is FOLDER/journal.jsonl, written as the
# tests run: the tests collected, then each test's start, outcomes and end.
import sys


def _run():
    import json
    import os
    import types

    folder = sys.argv[1]
    args = sys.argv[2:]
    root = os.getcwd()
    real_root = os.path.realpath(root)
    plugin_name = "vireton_pytest_report"

    def write_report(report):
        data = json.dumps(report).encode()
        fd = os.open(os.path.join(folder, "report.json"),
                     os.O_WRONLY | os.O_CREAT | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC, 0o600)
        while data:
            data = data[os.write(fd, data):]
        os.close(fd)

    # "-c" put the root first, as "". The rest of the path is the
    # interpreter's own, even where it lies in the workspace (a virtual
    # environment there).
    sys.path[:] = [p for p in sys.path if p and os.path.realpath(p) != real_root]
    try:
        import pytest  # and pluggy with it, which its hooks come from
    except ModuleNotFoundError as e:
        if e.name != "pytest":
            raise
        # What "-m" says of a module that is not there, so that the tier
        # counts as one whose tool is not installed.
        sys.stderr.write("%s: No module named pytest\n" % sys.executable)
        sys.stderr.flush()
        os._exit(1)

    from importlib.machinery import PathFinder
    for module in ("pytest", "_pytest", "pluggy", plugin_name):
        found = PathFinder.find_spec(module, [root])
        # A folder without an __init__.py stands in for nothing installed.
        if found is not None and found.has_location and found.origin:
            shown = os.path.relpath(found.origin, root)
            write_report({"stand_in": {"file": shown, "module": module}})
            sys.stderr.write("error: %s in the workspace would be imported as %s\n"
                             % (shown, module))
            sys.stderr.flush()
            os._exit(4)
    journal_path = os.path.join(folder, "journal.jsonl")
    journal_flags = os.O_WRONLY | os.O_CREAT | os.O_APPEND | os.O_NOFOLLOW | os.O_CLOEXEC
    journal_kept = [True]

    # Opened for each record, with the functions as they are now: code under
    # test may close descriptors it did not open, or replace os's and
    # json's own while its test runs. A journal that missed a record is
    # none.
    def journal(record, dumps=json.dumps, open_file=os.open, write=os.write, close=os.close,
                unlink=os.unlink):
        if not journal_kept[0]:
            return
        try:
            fd = open_file(journal_path, journal_flags, 0o600)
            try:
                data = (dumps(record) + "\n").encode()
                while data:
                    data = data[write(fd, data):]
            finally:
                close(fd)
        except OSError:
            journal_kept[0] = False
            try:
                unlink(journal_path)
            except OSError:
                pass

    sys.path.insert(0, root)
    sys.argv[:] = [os.path.join(os.path.dirname(pytest.__file__), "__main__.py")] + args

    tests = {}
    ran = set()
    broken = set()
    seen = {"selected": 0, "deselected": 0, "finished": False,
            "collect_only": False, "setup_only": False, "rootdir": None, "config": None,
            "stopped": ""}
    # The worst of a test's phases stands: one that failed in its call and
    # again in its teardown is an error.
    rank = {"passed": 0, "xpassed": 0, "skipped": 1, "xfailed": 1, "failed": 2, "error": 3}

    def text(name):
        # A file name that is not UTF-8 comes as lone surrogates, which no
        # JSON reader takes: each such byte is carried as "\xNN".
        try:
            raw = name.encode("utf-8", "surrogateescape")
        except UnicodeEncodeError:
            raw = name.encode("utf-8", "backslashreplace")
        return raw.decode("utf-8", "backslashreplace")

    def test_id(nodeid):
        # pytest names tests from its rootdir, which a configuration file
        # above the root or added to it moves; the ids are the root's.
        path, sep, rest = nodeid.partition("::")
        if seen["rootdir"] is None:
            return text(nodeid)
        shown = os.path.relpath(os.path.join(seen["rootdir"], path), real_root)
        return text(shown.replace(os.sep, "/") + sep + rest)

    def run_to_the_end(config):
        # Each test is judged against its own outcome before the change, so
        # both runs must reach every selected test: a stop at the first
        # failures (-x, --maxfail, --sw, collection errors) would leave the
        # tests after them without an outcome, in one run and not the other.
        config.option.maxfail = 0
        config.option.continue_on_collection_errors = True
        if hasattr(config.option, "stepwise"):
            config.option.stepwise = False
        if hasattr(config.option, "stepwise_skip"):
            config.option.stepwise_skip = False

    @pytest.hookimpl(tryfirst=True)
    def pytest_configure(config):
        # First, so that the options alone never start pytest's stepwise
        # plugin.
        seen["config"] = config
        run_to_the_end(config)

    class RunToTheEnd:
        # What a plugin or conftest.py configures after the first
        # pytest_configure (a conftest.py found while collecting is
        # configured as it is registered) is undone where it would be read:
        # pytest reads maxfail at every report, and the collection errors'
        # stop as the tests start, each time after these wrappers.
        def undo(self):
            if seen["config"] is not None:
                run_to_the_end(seen["config"])

        @pytest.hookimpl(hookwrapper=True)
        def pytest_collectreport(self, report):
            self.undo()
            yield

        @pytest.hookimpl(hookwrapper=True)
        def pytest_runtest_logreport(self, report):
            self.undo()
            yield

        @pytest.hookimpl(hookwrapper=True)
        def pytest_runtestloop(self, session):
            self.undo()
            yield

        def pytest_plugin_registered(self, plugin, manager):
            # pytest's stepwise plugin, started by a configuration that
            # asked for it after the first pytest_configure.
            if manager.get_name(plugin) == "stepwiseplugin":
                manager.unregister(plugin)

    def pytest_sessionstart(session):
        config = session.config
        rootdir = getattr(config, "rootpath", None) or config.rootdir
        seen["rootdir"] = os.path.realpath(str(rootdir))
        # pytest's cache plugin cannot write the id of a test in a file
        # whose name is not UTF-8, and fails the whole run at its end. The
        # run's cache is its own and thrown away: such a write may be lost.
        cache = getattr(config, "cache", None)
        if cache is not None:
            write = cache.set

            def set_what_encodes(key, value):
                try:
                    write(key, value)
                except UnicodeEncodeError:
                    pass

            cache.set = set_what_encodes

    def pytest_deselected(items):
        seen["deselected"] += len(items)

    def pytest_collection_finish(session):
        seen["selected"] = len(session.items)
        journal({"selected": [test_id(item.nodeid) for item in session.items],
                 "deselected": seen["deselected"], "collection_errors": sorted(broken)})

    def pytest_collectreport(report):
        if report.failed:
            broken.add(test_id(report.nodeid).split("::")[0])

    def pytest_runtest_logreport(report):
        # Other outcomes (a rerun plugin's "rerun") are followed by the
        # final one.
        if report.outcome not in ("passed", "failed", "skipped"):
            return
        expected = hasattr(report, "wasxfail")
        if report.when == "call":
            if report.outcome != "skipped":
                ran.add(test_id(report.nodeid))
            outcome = {"passed": "xpassed" if expected else "passed",
                       "failed": "failed",
                       "skipped": "xfailed" if expected else "skipped"}[report.outcome]
        elif report.failed:
            outcome = "error"
        elif report.skipped:
            outcome = "xfailed" if expected else "skipped"
        else:
            return
        test = test_id(report.nodeid)
        before = tests.get(test)
        if before is None or rank[outcome] >= rank[before]:
            tests[test] = outcome
            if outcome != before:
                journal({"test": test, "outcome": outcome})

    def pytest_runtest_logstart(nodeid, location):
        journal({"start": test_id(nodeid)})

    def pytest_runtest_logfinish(nodeid, location):
        journal({"finish": test_id(nodeid)})

    def pytest_keyboard_interrupt(excinfo):
        # pytest.exit(), an interrupt, or a stop the session was asked for
        # (session.shouldstop): the tests after it never ran, whatever
        # status the run ends with.
        value = excinfo.value
        why = str(getattr(value, "msg", "") or value or "")
        seen["stopped"] = why or type(value).__name__

    @pytest.hookimpl(tryfirst=True)
    def pytest_sessionfinish(session):
        config = session.config
        # A stop the code under test asked for: the run's own stops
        # (--maxfail, -x, --sw, collection errors) are undone above, so
        # nothing else sets these.
        for asked in (session.shouldfail, session.shouldstop):
            if asked and not seen["stopped"]:
                seen["stopped"] = asked if isinstance(asked, str) else "the session was stopped"
        seen["finished"] = True
        seen["collect_only"] = bool(config.getoption("collectonly", False))
        seen["setup_only"] = bool(config.getoption("setuponly", False)
                                  or config.getoption("setupplan", False))

    plugin = types.ModuleType(plugin_name)
    for hook in (pytest_configure, pytest_sessionstart, pytest_deselected,
                 pytest_collection_finish, pytest_collectreport, pytest_runtest_logreport,
                 pytest_runtest_logstart, pytest_runtest_logfinish, pytest_keyboard_interrupt,
                 pytest_sessionfinish):
        setattr(plugin, hook.__name__, hook)

    code = int(pytest.main(args, plugins=[plugin, RunToTheEnd()]))
    sys.stdout.flush()
    sys.stderr.flush()
    # A run that never got to the end of its session (a usage error,
    # --version, a plugin kept from loading) reported nothing to go by.
    if seen["finished"]:
        outcomes = list(tests.values())
        write_report({
            "selected": seen["selected"],
            "deselected": seen["deselected"],
            "ran": len(ran),
            "skipped": outcomes.count("skipped"),
            "xfailed": outcomes.count("xfailed"),
            "collect_only": seen["collect_only"],
            "setup_only": seen["setup_only"],
            "tests": tests,
            "collection_errors": sorted(broken),
            "stopped": text(seen["stopped"]),
            "exit": code,
        })
    os._exit(code)


_run()
