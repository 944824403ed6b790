"""Shared pytest fixtures: where the shared sample images live, and the test-side image builder."""

import pathlib
import shutil
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parent.parent
sys.path.insert(0, str(ROOT / "tests"))

_shared = ROOT.parent / "shared" / "fixtures"
FIXTURES = _shared if _shared.is_dir() else None


@pytest.fixture
def fixtures() -> pathlib.Path:
    """The folder of images made by macOS and other tools (../shared/fixtures next to the project)."""
    if FIXTURES is None:
        pytest.skip("../shared/fixtures is not present next to the project")
    return FIXTURES


def need_tool(name: str) -> str:
    path = shutil.which(name)
    if path is None:
        pytest.skip(f"{name} is not installed")
    return path
