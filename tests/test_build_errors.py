"""A build on a machine without the libraries stops at configure time with one message that names every
missing Debian package and the script that installs them. The machine is simulated by confining CMake's
searches to an empty root."""

import subprocess

from conftest import ROOT, need_tool

PACKAGES = [
    "libdeflate-dev", "zlib1g-dev", "libbz2-dev", "liblzma-dev", "liblzfse-dev",
    "libfmt-dev", "libpugixml-dev", "libtbb-dev", "libgtest-dev",
]


def test_missing_libraries_are_named_together_in_one_error(tmp_path):
    cmake = need_tool("cmake")
    empty = tmp_path / "no-libraries"
    empty.mkdir()
    result = subprocess.run(
        [
            cmake, "-S", str(ROOT), "-B", str(tmp_path / "build"), "-DMORV_PYTHON=OFF", "-DMORV_TESTS=ON",
            f"-DCMAKE_FIND_ROOT_PATH={empty}", "-DCMAKE_FIND_ROOT_PATH_MODE_LIBRARY=ONLY",
            "-DCMAKE_FIND_ROOT_PATH_MODE_INCLUDE=ONLY", "-DCMAKE_FIND_ROOT_PATH_MODE_PACKAGE=ONLY",
        ],
        capture_output=True, text=True,
    )
    assert result.returncode != 0
    errors = result.stderr.split("CMake Error")
    assert len(errors) == 2, result.stderr
    message = " ".join(errors[1].split())  # CMake wraps long lines
    listed = message.split("missing: ", 1)[1].split(" Install", 1)[0].split()
    assert listed == PACKAGES
    assert "bash scripts/setup.sh" in message
