"""The fixture folder against its SOURCES table: every file listed, each with its recorded size and sha256,
and every licence the table names present beside the files. A fixture changed by a line-ending filter, a
partial checkout or a careless edit would otherwise make the real-image tests pass or fail for the wrong
reason."""

import csv
import hashlib
import re

from conftest import FIXTURES

UNLISTED = {"README.md", "SOURCES"}


def read_sources() -> dict[str, dict[str, str]]:
    lines = [line for line in (FIXTURES / "SOURCES").read_text(encoding="utf-8").splitlines() if not line.startswith("#")]
    rows = list(csv.DictReader(lines, delimiter="\t", quoting=csv.QUOTE_NONE))
    assert rows and list(rows[0]) == ["path", "bytes", "sha256", "source", "licence"]
    return {row["path"]: row for row in rows}


def test_every_fixture_file_is_listed_once_with_its_size_and_checksum():
    sources = read_sources()
    present = {str(p.relative_to(FIXTURES)) for p in FIXTURES.rglob("*") if p.is_file()} - UNLISTED
    assert sorted(present - sources.keys()) == [], "files in tests/data missing from SOURCES"
    assert sorted(sources.keys() - present) == [], "SOURCES rows without their file"
    wrong = []
    for path, row in sources.items():
        data = (FIXTURES / path).read_bytes()
        if (len(data), hashlib.sha256(data).hexdigest()) != (int(row["bytes"]), row["sha256"]):
            wrong.append(path)
    assert wrong == []


def test_every_named_licence_text_sits_beside_its_files():
    for path, row in read_sources().items():
        assert row["source"] and row["licence"], path
        for licence_file in re.findall(r"LICENSE-[\w.-]+\.txt", row["licence"]):
            assert (FIXTURES / path).with_name(licence_file).is_file(), (path, licence_file)
