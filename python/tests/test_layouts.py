"""The package's mirrors of the library's records, checked against the C compiler's view of
the public headers: the size of each record and the offset of each field."""

from __future__ import annotations

import ctypes
import shutil
import subprocess

import pytest

from quvarion import _library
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
