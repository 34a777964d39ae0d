"""The package's mirrors of the library's records and constants, checked against the C
compiler's view of the public headers: the size of each record, the offset of each field and
the value of each constant."""

from __future__ import annotations

import ctypes
import shutil
import subprocess

import pytest

import quvarion
from quvarion import _library, network, record
from conftest import CHECKOUT

RECORDS = [_library.QuvData, _library.QuvNode, _library.QuvSocketAddress, _library.QuvClient,
           _library.QuvServer, _library.QuvFrame, _library.QuvDataline, _library.QuvController]


def test_records_have_the_layout_of_the_headers(tmp_path):
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to read the headers with")
    # The headers of the records; quv.h would also want the generated version header.
    headers = ["control", "data", "dataline", "list", "network"]
    lines = ["#include <stddef.h>", "#include <stdio.h>"] + [
        f'#include "quv/{header}.h"' for header in headers] + ["int main(void) {"]
    expected = []
    for record in RECORDS:
        name = record.__name__
        lines.append(f'  printf("{name} %zu\\n", sizeof({name}));')
        expected.append(f"{name} {ctypes.sizeof(record)}")
        for field, *_ in record._fields_:
            lines.append(f'  printf("{name}.{field} %zu\\n", offsetof({name}, {field}));')
            expected.append(f"{name}.{field} {getattr(record, field).offset}")
    lines += ["  return 0;", "}"]
    source = tmp_path / "layouts.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / "layouts"
    subprocess.run([compiler, "-std=c99", f"-I{CHECKOUT}/include", str(source), "-o",
                    str(program)], check=True, timeout=60)
    printed = subprocess.run([str(program)], capture_output=True, text=True, check=True,
                             timeout=30).stdout.split("\n")
    assert printed[:-1] == expected


def _compile_and_run(tmp_path, name: str, lines: list) -> list:
    compiler = shutil.which("cc") or shutil.which("gcc")
    if not compiler:
        pytest.skip("no C compiler to read the headers with")
    source = tmp_path / f"{name}.c"
    source.write_text("\n".join(lines) + "\n")
    program = tmp_path / name
    subprocess.run([compiler, "-std=c99", f"-I{CHECKOUT}/include", str(source), "-o",
                    str(program)], check=True, timeout=60)
    return subprocess.run([str(program)], capture_output=True, text=True, check=True,
                          timeout=30).stdout.split("\n")[:-1]


def _package_constants() -> dict:
    """Every constant of the package that stands for one of the headers, by the C name."""
    constants = {f"KVT_{t.name}": int(t) for t in quvarion.ValueType}
    constants.update({f"FRAME_{t.name}": int(t) for t in network.FrameType})
    constants.update({f"CONTROL_{c.name}": int(c) for c in network.Command})
    constants.update({
        "QUV_STRING_SIZE": record.STRING_SIZE,
        "QUV_FRAME_PAYLOAD_SIZE": record.DATA_PAYLOAD_LIMIT,
        "QUV_DAEMON_PORT": network.DAEMON_PORT,
        "QUV_RECEIVED": network._RECEIVED,
        "QUV_RECEIVE_TIMEOUT": network._RECEIVE_TIMEOUT,
        "QUV_RECEIVE_LOST": network._RECEIVE_LOST,
        "QUV_RECEIVE_ERROR_FRAME": network._RECEIVE_ERROR_FRAME,
    })
    return constants


def test_constants_have_the_values_of_the_headers(tmp_path):
    constants = _package_constants()
    headers = ["control", "data", "dataline", "network"]
    lines = ["#include <stdio.h>"] + [f'#include "quv/{header}.h"' for header in headers]
    lines.append("int main(void) {")
    lines += [f'  printf("{name} %d\\n", (int)({name}));' for name in constants]
    # A double in hexadecimal, bit for bit, so that a rounded copy does not pass.
    lines += ['  printf("QUV_TIME_TOLERANCE %a\\n", QUV_TIME_TOLERANCE);', "  return 0;", "}"]
    printed = _compile_and_run(tmp_path, "constants", lines)
    expected = [f"{name} {value}" for name, value in constants.items()]
    expected.append(f"QUV_TIME_TOLERANCE {record.TIME_TOLERANCE.hex()}")
    assert printed == expected


def test_value_type_names_and_sizes_are_the_librarys():
    # Every name and size the package reports comes from the library: a code it does not
    # know has neither.
    for kind in quvarion.ValueType:
        assert quvarion.ValueType.from_name(kind.type_name) is kind
    assert [kind.size for kind in quvarion.ValueType] == [4, 2, 1, 4, 2, 8, 8, 0, 0, 256, 0]
