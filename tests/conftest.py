"""Shared pytest fixtures: where the sample images live, the reference tools, and the test-side image builder."""

import importlib.util
import os
import pathlib
import shutil
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

# Images made by macOS and independent Linux tools, kept in the repository with their sources and
# checksums (tests/data/SOURCES), so a fresh clone runs every real-image case.
FIXTURES = ROOT / "tests" / "data"

if importlib.util.find_spec("_morv") is None:
    raise pytest.UsageError(
        "the native module _morv is not importable by this interpreter "
        f"({sys.executable}); run `bash scripts/setup.sh`, then `.venv/bin/python -m pytest` "
        "(or `.venv/bin/pytest`) from the clone"
    )


@pytest.fixture
def fixtures() -> pathlib.Path:
    """The folder of real sample images (tests/data, described in its README.md and SOURCES)."""
    return FIXTURES


def missing_tool(name: str) -> str:
    """The one wording of a skip for a reference tool or optional module that is not installed."""
    return f"missing tool: {name} (scripts/setup.sh installs it)"


def need_tool(name: str) -> str:
    """The path of the program `name` on PATH; skips the test when it is not installed."""
    path = shutil.which(name)
    if path is None:
        pytest.skip(missing_tool(name))
    return path


def limited_child_env(**extra: str) -> dict:
    """The environment of a child process that runs under an address-space limit (RLIMIT_AS). glibc
    reserves 64 MiB of address space for the heap of each thread that allocates, so with the worker pool
    the reservations alone grow with the machine's CPUs; two heaps keep the limit about the reader's own
    allocations on any machine."""
    return {**os.environ, "PYTHONPATH": os.pathsep.join(p for p in sys.path if p), "MALLOC_ARENA_MAX": "2", **extra}
