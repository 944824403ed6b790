"""The module surface: names, exception hierarchy, re-import, classes that cannot be instantiated."""

import builtins
import importlib
import subprocess
import sys

import pytest

import _morv
import morv

ALL_NAMES = [
    "MorvError", "IoError", "InvalidFormatError", "FileNotFoundError", "DecompressionError", "UnsupportedError",
    "open", "find_packages", "extract_pkg_payload",
    "DmgPipeline", "FilesystemHandle", "DmgArchive", "DmgBuilder", "PkgReader", "XarArchive", "Archive",
    "CpioBuilder", "PbzxWriter", "HfsVolume", "ApfsVolume", "PartitionInfo", "DirEntry", "FileStat",
    "VolumeInfo", "WalkEntry", "FileEntry", "CompressionInfo", "DmgStats", "XarFile", "ChunkInfo",
    "ArchiveStats", "ExtractStats",
]

EXCEPTIONS = {
    "MorvError": "Base exception for all morv errors.",
    "IoError": "I/O error.",
    "InvalidFormatError": "Invalid format: bad magic, corrupt data, or invalid headers.",
    "FileNotFoundError": "File or partition not found.",
    "DecompressionError": "Decompression failure.",
    "UnsupportedError": "Unsupported feature or format.",
}


def test_all_lists_every_name_in_the_fixed_order():
    assert _morv.__all__ == ALL_NAMES
    assert _morv.__all__[:6] == list(EXCEPTIONS)
    assert all(hasattr(_morv, n) for n in ALL_NAMES)
    assert morv.__all__ == _morv.__all__
    assert morv.DmgArchive is _morv.DmgArchive


def test_module_docstring():
    assert _morv.__doc__ == (
        "Python module for parsing Apple DMG disk images, HFS+/APFS filesystems,\n"
        "PKG installers, and PBZX/CPIO payloads."
    )


@pytest.mark.parametrize("name,doc", EXCEPTIONS.items())
def test_exception_types(name, doc):
    exc = getattr(_morv, name)
    assert exc.__module__ == "_morv"
    assert exc.__name__ == name
    assert exc.__doc__ == doc
    if name == "MorvError":
        assert exc.__bases__ == (Exception,)
    else:
        assert exc.__bases__ == (_morv.MorvError,)


def test_exceptions_are_not_the_builtin_classes():
    assert not issubclass(_morv.FileNotFoundError, builtins.FileNotFoundError)
    assert not issubclass(_morv.IoError, OSError)
    with pytest.raises(_morv.IoError) as info:
        _morv.DmgArchive.open("/nonexistent/image.dmg")
    assert not isinstance(info.value, OSError)
    assert info.value.args == (
        "DMG error: I/O error: No such file or directory (os error 2)",
    )


def test_reimport_gives_the_same_types():
    before = _morv.DmgArchive, _morv.MorvError
    del sys.modules["_morv"]
    again = importlib.import_module("_morv")
    assert (again.DmgArchive, again.MorvError) == before
    sys.modules["_morv"] = again


@pytest.mark.parametrize("name", ["DmgArchive", "PartitionInfo", "CompressionInfo", "DmgStats"])
def test_classes_without_constructor_cannot_be_instantiated(name):
    cls = getattr(_morv, name)
    with pytest.raises(TypeError):
        cls()
    with pytest.raises(TypeError):
        type("Sub", (cls,), {})
    assert cls.__name__ == name and cls.__qualname__ == name


def test_module_refuses_sub_interpreters():
    code = (
        "import _interpreters as i\n"
        "iid = i.create()\n"
        "r = i.exec(iid, 'import _morv')\n"
        "print(r.type.__name__ if r else 'loaded')\n"
    )
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, check=True)
    assert out.stdout.strip() == "ImportError"
