# Starts every graded run. Reads, from standard input, one JSON line: where
# the report goes, the run's nonce, the recorded import path and the
# plugins to load; imports pytest from that path alone, then puts the
# working folder first as "-m" would, so the case's modules import but
# cannot stand in for pytest or its parts; runs pytest with a plugin that
# records each test's outcome and how many tests it collected; and writes
# the report only once pytest has returned, then ends at once, before any
# exit handler the code under test set up can run.
import sys
def _grade():
    import json, os
    given = json.loads(sys.stdin.readline())
    sys.path[:] = given["path"]
    out = {"nonce": given["nonce"]}
    code = 3
    try:
        import pytest
    except BaseException as e:
        out["problem"] = "%s: %s" % (type(e).__name__, e)
    else:
        # Left to itself pytest loads every plugin that distribution
        # metadata anywhere on the path declares, the case's folder
        # included; it loads only those named here, each by an entry point
        # found on the recorded path (a name with none would be imported as
        # a module, from the case's folder too).
        os.environ["PYTEST_DISABLE_PLUGIN_AUTOLOAD"] = "1"
        args = sys.argv[1:]
        named = set(given["plugins"])
        if named:
            from importlib import metadata
            installed = {ep.name for dist in metadata.distributions()
                         for ep in dist.entry_points if ep.group == "pytest11"}
            for name in sorted(named & installed):
                args += ["-p", name]
        tests = {}
        broken = []
        # Absent when pytest ended before collecting (a usage error).
        collected = {}
        class Recorder:
            def pytest_runtest_logreport(self, report):
                t = tests.setdefault(report.nodeid, [True, False])
                t[0] = t[0] and report.passed
                t[1] = t[1] or report.when == "call"
            def pytest_collectreport(self, report):
                if report.failed:
                    broken.append(report.nodeid)
            def pytest_collection_finish(self, session):
                collected["collected"] = len(session.items)
        sys.path.insert(0, os.getcwd())
        code = int(pytest.main(args, plugins=[Recorder()]))
        out.update(exit=code, tests={k: v[0] and v[1] for k, v in tests.items()}, broken=broken,
                   **collected)
    sys.stdout.flush()
    sys.stderr.flush()
    data = json.dumps(out).encode()
    fd = os.open(given["report"], os.O_WRONLY | os.O_TRUNC | os.O_NOFOLLOW | os.O_CLOEXEC)
    while data:
        data = data[os.write(fd, data):]
    os.close(fd)
    os._exit(code)
_grade()
