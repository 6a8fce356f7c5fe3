"""Fixtures of the Python module's tests: tables made by pyfixture (every
field type, keys built by the engine), the cla program to compare with."""
import decimal
import json
import os
import subprocess

import pytest


def _tool(name):
    path = os.environ.get(name)
    if not path or not os.path.exists(path):
        pytest.fail(f"{name} names no program; run these tests through ctest")
    return path


@pytest.fixture(scope="session")
def cla():
    return _tool("CLA_TOOL")


@pytest.fixture
def types_table(tmp_path):
    subprocess.run([_tool("CLA_PYFIXTURE"), "types", str(tmp_path)], check=True)
    return str(tmp_path / "types.dat")


@pytest.fixture
def big_table(tmp_path):
    subprocess.run([_tool("CLA_PYFIXTURE"), "big", str(tmp_path), "3000"], check=True)
    return str(tmp_path / "big.dat")


def export_rows(cla, path, *extra):
    """The records as `cla export -f jsonl` gives them; numbers exact."""
    out = subprocess.run([cla, "export", "-f", "jsonl", *extra, path], check=True,
                         capture_output=True, text=True).stdout
    return [json.loads(line, parse_float=decimal.Decimal) for line in out.splitlines()]


def family_bytes(path):
    """Every file of the table's family, name to bytes."""
    folder = os.path.dirname(path)
    stem = os.path.splitext(os.path.basename(path))[0]
    return {n: open(os.path.join(folder, n), "rb").read()
            for n in sorted(os.listdir(folder)) if n.startswith(stem + ".")}


def check_clean(cla, path):
    r = subprocess.run([cla, "check", path], capture_output=True, text=True)
    assert r.returncode == 0, r.stdout + r.stderr
