// The CPU time a Python project's verification costs after a one-line edit,
// the second verification of a context: with Python bytecode and mypy
// caches new for every run, and with the caches of the context's session
// cleaned for each run. Debian's python3, pytest and mypy do the work; the
// time counted is theirs (the children's user and system time), and the
// wall time is a counter beside it.
//
// Arguments: the modules of the generated package (1: the calc project of
// the tests), then 1 for session caches, 0 for a new folder each run.

#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/core.h>

#include "children_cpu.h"
#include "vireton/base/env.h"
#include "vireton/base/error.h"
#include "vireton/base/process.h"
#include "vireton/base/temp_dir.h"
#include "vireton/repo/dededa/language_set.h"
#include "vireton/repo/host.h"
#include "vireton/tools/vurori/ladder.h"
#include "vireton/tools/vurori/records.h"

namespace {

namespace stdfs = std::filesystem;
using vireton::tools::VerificationReport;

constexpr const char* kPython = "/usr/bin/python3";

void write(const stdfs::path& file, const std::string& text) {
  stdfs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << text;
}

// Standard-library modules a module of the package uses, a few each, so
// that mypy reads a fair part of typeshed, as a real project's imports do.
const std::vector<std::string> kStdlib = {
    "argparse", "asyncio",  "csv",        "datetime", "decimal",    "email.message",
    "enum",     "fractions", "functools", "http.client", "itertools", "logging",
    "os",       "shutil",   "statistics", "subprocess", "textwrap", "urllib.parse",
    "uuid",     "xml.etree.ElementTree"};

std::string module_text(int i, const std::string& scale_body) {
  std::string imports;
  for (int k = 0; k < 3; ++k) {
    imports += fmt::format("import {}  # noqa: F401\n", kStdlib[(i * 3 + k) % kStdlib.size()]);
  }
  const std::string below = i > 0 ? fmt::format("from pkg import mod{}\n", i - 1) : "";
  const std::string chain = i > 0 ? fmt::format(" + mod{}.scale{}(x)", i - 1, i - 1) : "";
  return fmt::format(R"py("""Module {0} of the generated package."""
from __future__ import annotations

import dataclasses
import json
import re
from collections import Counter
from pathlib import Path
from typing import Iterable

{1}{2}

@dataclasses.dataclass
class Record{0}:
    name: str
    values: list[int]

    def total(self) -> int:
        return sum(self.values)


def parse{0}(text: str) -> list[Record{0}]:
    out: list[Record{0}] = []
    for line in text.splitlines():
        match = re.match(r"(\w+)=(.*)", line)
        if match:
            values = [int(v) for v in match.group(2).split(",") if v]
            out.append(Record{0}(match.group(1), values))
    return out


def summary{0}(records: Iterable[Record{0}]) -> str:
    counts: Counter[str] = Counter(r.name for r in records)
    return json.dumps(dict(counts), sort_keys=True)


def stem{0}(path: str) -> str:
    return Path(path).stem


def scale{0}(x: int) -> int:
    {3}{4}
)py",
                     i, imports, below, scale_body, chain);
}

std::string test_text(int i) {
  return fmt::format(R"py(from pkg.mod{0} import parse{0}, scale{0}, stem{0}, summary{0}


def test_parse() -> None:
    records = parse{0}("a=1,2\nb=3\na=")
    assert [r.total() for r in records] == [3, 3, 0]


def test_summary() -> None:
    assert summary{0}(parse{0}("a=1\nb=2\na=3")) == '{{"a": 2, "b": 1}}'


def test_stem() -> None:
    assert stem{0}("x/y.txt") == "y"


def test_scale() -> None:
    assert scale{0}(1) == {1}
)py",
                     i, (i + 1) * (i + 2) / 2);
}

// Writes the project; returns the file the edits change.
stdfs::path write_project(const stdfs::path& root, int modules) {
  write(root / "pyproject.toml", "[project]\nname = \"bench\"\n");
  if (modules == 1) {
    write(root / "calc.py", "def add(a: int, b: int) -> int:\n    return a + b\n");
    write(root / "test_calc.py",
          "from calc import add\n\n\ndef test_add() -> None:\n    assert add(2, 3) == 5\n");
    return "calc.py";
  }
  write(root / "pkg" / "__init__.py", "");
  for (int i = 0; i < modules; ++i) {
    write(root / "pkg" / fmt::format("mod{}.py", i),
          module_text(i, fmt::format("return x * {}", i + 1)));
    write(root / "tests" / fmt::format("test_mod{}.py", i), test_text(i));
  }
  return stdfs::path("pkg") / fmt::format("mod{}.py", modules - 1);
}

// The edited file's two texts, both passing, one line apart.
std::string edited_text(int modules, int version) {
  if (modules == 1) {
    return version == 0 ? "def add(a: int, b: int) -> int:\n    return a + b\n"
                        : "def add(a: int, b: int) -> int:\n    return b + a\n";
  }
  const int i = modules - 1;
  return module_text(i, version == 0 ? fmt::format("return x * {}", i + 1)
                                     : fmt::format("return {} * x", i + 1));
}

bool have_python_tools() {
  if (!stdfs::exists(kPython)) return false;
  vireton::process::Command command;
  command.program = kPython;
  command.args = {"-c", "import pytest, mypy"};
  command.timeout = std::chrono::milliseconds(60'000);
  return vireton::process::run(command).exit_code == 0;
}

void BM_VerifyAfterAnEdit(benchmark::State& state) {
  if (!have_python_tools()) {
    state.SkipWithError("Debian's python3 with pytest and mypy is needed (scripts/setup)");
    return;
  }
  const int modules = static_cast<int>(state.range(0));
  const bool session = state.range(1) != 0;
  vireton::fs::TempDir root;
  try {
    root = vireton::fs::TempDir::create(vireton::process_env(), "vireton-verify-bench");
  } catch (const vireton::Error& e) {
    state.SkipWithError(e.what());
    return;
  }
  const stdfs::path edited = write_project(root.path(), modules);
  const vireton::repo::Host host{
      [](std::string_view name) -> std::optional<std::string> {
        if (name == "PY") return kPython;
        return std::nullopt;
      },
      {}};
  const auto languages = vireton::repo::detect_languages(root.path(), host);
  vireton::tools::Vurori vurori = vireton::tools::make_vurori(
      root.path(), vireton::tools::verifier_sandbox_policy(), /*census_enabled=*/false);
  if (!session) vurori.sandbox_policy.session_python_caches.reset();
  const std::vector<stdfs::path> changed = {edited};

  // The first verification of the context, as the baseline is.
  if (!vireton::tools::run_verification_ladder(vurori, languages, changed).passed) {
    state.SkipWithError("the project does not pass");
    return;
  }
  double wall = 0;
  int version = 0;
  for (auto _ : state) {
    version = 1 - version;
    write(root.path() / edited, edited_text(modules, version));
    const double cpu_before = vireton::bench::children_cpu_seconds();
    const auto start = std::chrono::steady_clock::now();
    const VerificationReport report =
        vireton::tools::run_verification_ladder(vurori, languages, changed);
    wall += std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    state.SetIterationTime(vireton::bench::children_cpu_seconds() - cpu_before);
    if (!report.passed) {
      state.SkipWithError("the edited project does not pass");
      return;
    }
  }
  state.counters["wall_s"] = benchmark::Counter(wall, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_VerifyAfterAnEdit)
    ->ArgNames({"modules", "session"})
    ->Args({1, 0})
    ->Args({1, 1})
    ->Args({40, 0})
    ->Args({40, 1})
    ->Iterations(5)
    ->UseManualTime()
    ->Unit(benchmark::kMillisecond);

}  // namespace
