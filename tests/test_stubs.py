"""The type stubs against the module they describe, and the README's examples under mypy --strict.

python/_morv.pyi is read as a syntax tree and held against the imported module: the same public names
(in `__all__` order), the same members per class, properties where the module has getters, static methods
where it has them, and each parameter list equal to the one the module reports in `__text_signature__`
(names, order and default values). A method added, renamed or given a new parameter without its stub
fails here."""

import ast
import inspect
import os
import re
import subprocess
import sys
from pathlib import Path

import pytest

import _morv
import morv
from conftest import ROOT, missing_tool

STUB = ROOT / "python" / "_morv.pyi"
PACKAGE_STUB = ROOT / "python" / "morv" / "__init__.pyi"
EXCEPTIONS = ["MorvError", "IoError", "InvalidFormatError", "FileNotFoundError", "DecompressionError", "UnsupportedError"]
# Members besides the public ones that the stub must mirror.
DUNDERS = {"__enter__", "__exit__"}


def stub_tree(path: Path) -> ast.Module:
    return ast.parse(path.read_text(encoding="utf-8"), filename=str(path))


def stub_all(tree: ast.Module) -> list[str]:
    for node in tree.body:
        if isinstance(node, ast.Assign) and any(isinstance(t, ast.Name) and t.id == "__all__" for t in node.targets):
            return [ast.literal_eval(e) for e in node.value.elts]
    raise AssertionError("stub has no __all__")


STUB_TREE = stub_tree(STUB)
CLASSES = {n.name: n for n in STUB_TREE.body if isinstance(n, ast.ClassDef)}
FUNCTIONS = {n.name: n for n in STUB_TREE.body if isinstance(n, ast.FunctionDef)}


def decorators(fn: ast.FunctionDef) -> set[str]:
    out = set()
    for d in fn.decorator_list:
        if isinstance(d, ast.Name):
            out.add(d.id)
        elif isinstance(d, ast.Attribute):
            out.add(d.attr)  # "setter" of @name.setter
    return out


def stub_members(cls: ast.ClassDef) -> dict[str, list[ast.FunctionDef]]:
    members: dict[str, list[ast.FunctionDef]] = {}
    for node in cls.body:
        if isinstance(node, ast.FunctionDef):
            members.setdefault(node.name, []).append(node)
    return members


def stub_parameters(fn: ast.FunctionDef, drop_first: bool) -> list[tuple[str, object]]:
    """(name, default) per parameter; the default is `inspect.Parameter.empty` when there is none."""
    args = fn.args
    assert not (args.posonlyargs or args.kwonlyargs or args.vararg or args.kwarg), fn.name
    params = args.args[1:] if drop_first else args.args
    defaults = [inspect.Parameter.empty] * (len(params) - len(args.defaults)) + [ast.literal_eval(d) for d in args.defaults]
    return [(p.arg, d) for p, d in zip(params, defaults)]


def runtime_parameters(obj: object) -> list[tuple[str, object]]:
    signature = inspect.signature(obj)  # built from __text_signature__
    params = list(signature.parameters.values())
    if params and params[0].name == "self" and params[0].kind is inspect.Parameter.POSITIONAL_ONLY:
        params = params[1:]  # "$self" of a method descriptor
    out = []
    for p in params:
        assert p.kind is inspect.Parameter.POSITIONAL_OR_KEYWORD, (obj, p)
        out.append((p.name, p.default))
    return out


def test_stub_names_match_the_module_in_order():
    assert stub_all(STUB_TREE) == list(_morv.__all__)
    assert sorted(CLASSES.keys() | FUNCTIONS.keys()) == sorted(_morv.__all__)
    assert list(morv.__all__) == list(_morv.__all__)


@pytest.mark.parametrize("name", EXCEPTIONS)
def test_exception_stubs_have_the_module_bases(name):
    runtime = getattr(_morv, name)
    bases = [b.id for b in CLASSES[name].bases]
    assert bases == [b.__name__ for b in runtime.__bases__]


@pytest.mark.parametrize("name", ["open", "find_packages", "extract_pkg_payload"])
def test_function_parameters_match_the_text_signature(name):
    assert stub_parameters(FUNCTIONS[name], drop_first=False) == runtime_parameters(getattr(_morv, name))


CLASS_NAMES = [n for n in _morv.__all__ if n not in EXCEPTIONS and isinstance(getattr(_morv, n), type)]


@pytest.mark.parametrize("name", CLASS_NAMES)
def test_class_members_and_parameters_match_the_module(name):
    runtime = getattr(_morv, name)
    stub = stub_members(CLASSES[name])
    public = {k: v for k, v in vars(runtime).items() if not k.startswith("_") or k in DUNDERS}
    assert sorted(stub.keys() - {"__new__"}) == sorted(public)
    for member, value in public.items():
        fns = stub[member]
        kinds = decorators(fns[0])
        if inspect.isgetsetdescriptor(value):
            assert "property" in kinds, f"{name}.{member} is a property"
            assert fns[0].args.args[1:] == []
        elif isinstance(value, staticmethod):
            assert "staticmethod" in kinds, f"{name}.{member} is a static method"
            assert stub_parameters(fns[0], drop_first=False) == runtime_parameters(getattr(runtime, member))
        else:
            assert not kinds, f"{name}.{member} is a plain method"
            assert stub_parameters(fns[0], drop_first=True) == runtime_parameters(value)
    # A constructor's parameters are the class's text signature, which the module gives to __new__; a
    # class without one has no constructor in the stub.
    assert "__init__" not in stub
    if runtime.__text_signature__ is None:
        assert "__new__" not in stub
    else:
        assert stub_parameters(stub["__new__"][0], drop_first=True) == runtime_parameters(runtime)


def test_value_class_properties_are_read_only_in_the_stub_and_the_module():
    builder_setters = {
        fn.name for fn in CLASSES["DmgBuilder"].body if isinstance(fn, ast.FunctionDef) and "setter" in decorators(fn)
    }
    assert builder_setters == {"compression", "compression_level", "chunk_size", "skip_checksums"}
    for name, cls in CLASSES.items():
        if name != "DmgBuilder":
            assert not any(isinstance(fn, ast.FunctionDef) and "setter" in decorators(fn) for fn in cls.body), name


def run_mypy(args: list[str], cwd: Path) -> subprocess.CompletedProcess[str]:
    pytest.importorskip("mypy", reason=missing_tool("mypy"))
    env = {k: v for k, v in os.environ.items() if k not in ("MYPYPATH", "PYTHONPATH")}
    command = [sys.executable, "-m", "mypy", "--strict", "--no-incremental", "--cache-dir", os.devnull, *args]
    return subprocess.run(command, cwd=cwd, env=env, capture_output=True, text=True)


def test_the_stubs_pass_mypy_strict():
    result = run_mypy([str(STUB), str(PACKAGE_STUB)], cwd=STUB.parent)
    assert result.returncode == 0, result.stdout + result.stderr


def test_every_name_reaches_typed_code_through_the_package(tmp_path):
    """The package stub re-exports the module's; mypy, run on the installed package, must know each name."""
    lines = ["import morv", ""] + [f"reveal_type(morv.{name})" for name in _morv.__all__]
    (tmp_path / "names.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = run_mypy(["names.py"], cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr
    revealed = re.findall(r'Revealed type is "(.*)"', result.stdout)
    assert len(revealed) == len(_morv.__all__) and not any(r == "Any" for r in revealed), result.stdout


def test_readme_examples_pass_mypy_strict_against_the_installed_package(tmp_path):
    """Run from an empty folder, so mypy sees the package as a user has it: installed, with py.typed and
    the stub-only package of `_morv`."""
    readme = (ROOT / "README.md").read_text(encoding="utf-8")
    blocks = re.findall(r"```python\n(.*?)```", readme, flags=re.S)
    assert blocks, "README.md has no python examples"
    files = []
    for i, block in enumerate(blocks):
        path = tmp_path / f"readme_example_{i}.py"
        path.write_text(block, encoding="utf-8")
        files.append(path.name)
    result = run_mypy(files, cwd=tmp_path)
    assert result.returncode == 0, result.stdout + result.stderr


def stub_literals() -> dict[str, set[str]]:
    """The stub's private aliases of Literal types, by name: `_FsType` gives {"hfsplus", "apfs"}."""
    out = {}
    for node in STUB_TREE.body:
        if isinstance(node, ast.AnnAssign) and isinstance(node.target, ast.Name) and isinstance(node.value, ast.Subscript):
            if isinstance(node.value.value, ast.Name) and node.value.value.id == "Literal":
                elts = node.value.slice.elts if isinstance(node.value.slice, ast.Tuple) else [node.value.slice]
                out[node.target.id] = {ast.literal_eval(e) for e in elts}
    return out


def test_texts_the_module_returns_are_in_their_literal_types(fixtures):
    """A Literal narrower than the module's texts would make a type checker refuse working code."""
    literals = stub_literals()
    seen: dict[str, set[str]] = {name: set() for name in literals}
    for name in ("hfsplus_zlib.dmg",):
        with morv.open(str(fixtures / "dmg" / name)) as dmg:
            seen["_PartitionType"] |= {p.partition_type for p in dmg.partitions}
            for mode in ("temp_file", "in_memory"):
                with dmg.filesystem(mode) as fs:
                    seen["_FilesystemMode"].add(mode)
                    seen["_FsType"] |= {fs.fs_type, fs.volume_info.fs_type}
                    walk = fs.walk()
                    seen["_FsEntryKind"] |= {w.kind for w in walk} | {e.kind for e in fs.list_directory("/")}
                    seen["_FsEntryKind"] |= {fs.stat(w.path).kind for w in walk}
    with morv.ApfsVolume.open(str(fixtures / "apfs" / "dfvfs-apfs.raw")) as apfs:
        walk = apfs.walk()
        seen["_FsType"] |= {apfs.volume_info.fs_type} | {apfs.stat(w.path).fs_type for w in walk}
        seen["_FsEntryKind"] |= {w.kind for w in walk} | {apfs.stat(w.path).kind for w in walk}
    with morv.XarArchive.open(str(fixtures / "pkg" / "goxar-payload.xar")) as xar:
        seen["_XarFileType"] |= {f.file_type for f in xar.files}
    builder = morv.DmgBuilder()
    seen["_DmgCompression"].add(builder.compression)
    for name, texts in seen.items():
        assert texts, f"no text of {name} was met"
        assert texts <= literals[name], (name, texts - literals[name])
    assert seen["_FsType"] == {"hfsplus", "apfs"}


def test_stubtest_finds_the_stubs_exact():
    """mypy's stubtest imports the module and holds every stub signature, property and constructor (on
    `__new__`, where the module puts its text signatures) against it."""
    pytest.importorskip("mypy.stubtest", reason=missing_tool("mypy"))
    env = {k: v for k, v in os.environ.items() if k != "PYTHONPATH"}
    env["MYPYPATH"] = str(STUB.parent)  # the stubs of this clone, not those of the installed wheel
    command = [sys.executable, "-m", "mypy.stubtest", "--mypy-config-file", os.devnull, "morv", "_morv"]
    # Run away from the clone: its morv/ folder (the C++ pipeline) would shadow the package.
    result = subprocess.run(command, cwd=STUB.parent.parent / "tests", env=env, capture_output=True, text=True)
    assert result.returncode == 0, result.stdout + result.stderr


# Each statement with the mypy error code it must draw, or None where it must pass: the texts that the
# module accepts or returns from a fixed set are Literal types, so a misspelling is caught before it runs.
TYPED_TEXTS = [
    ('dmg.filesystem("in-memory")', "arg-type"),
    ('dmg.filesystem("in_memory")', None),
    ('dmg.filesystem("temp_file")', None),
    ('dmg.filesystem()', None),
    ('b.compression = "xz"', "assignment"),
    ('b.compression = "lzfse"', None),
    ('assert b.compression != "ZLIB"', "comparison-overlap"),
    ('assert b.compression == "bzip2"', None),
    ('assert e.kind == "dir"', "comparison-overlap"),
    ('assert w.kind != "special"', "comparison-overlap"),
    ('assert st.kind == "directory"', None),
    ('assert x.file_type == "special"', None),
    ('assert x.file_type == "dir"', "comparison-overlap"),
    ('assert fs.fs_type == "hfs+"', "comparison-overlap"),
    ('assert st.fs_type == "apfs" and fs.volume_info.fs_type == "hfsplus"', None),
    ('assert p.partition_type == "Hfsx"', None),
    ('assert p.partition_type == "hfsx"', "comparison-overlap"),
]


def test_mypy_flags_texts_outside_their_fixed_sets(tmp_path):
    # One function per statement, so that no statement narrows a type for the next.
    lines = ["import morv", ""]
    expected = {}
    for i, (statement, code) in enumerate(TYPED_TEXTS):
        lines += [
            f"def use_{i}(dmg: morv.DmgPipeline, fs: morv.FilesystemHandle, b: morv.DmgBuilder, e: morv.DirEntry,",
            "          w: morv.WalkEntry, st: morv.FileStat, x: morv.XarFile, p: morv.PartitionInfo) -> None:",
            f"    {statement}",
        ]
        if code:
            expected[len(lines)] = code
    (tmp_path / "texts.py").write_text("\n".join(lines) + "\n", encoding="utf-8")
    result = run_mypy(["texts.py"], cwd=tmp_path)
    found = {int(m[1]): m[2] for m in re.finditer(r"^texts\.py:(\d+): error: .*\[([\w-]+)\]$", result.stdout, flags=re.M)}
    assert found == expected, result.stdout
