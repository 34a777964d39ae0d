"""Finding the shared library: explicit path, QUV_LIBRARY, the installed prefix, the system
loader path, and the error that lists where it looked. Each case is a fresh interpreter, since
a process loads the library once."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

import quvarion
from conftest import LIBRARY, PYTHON_DIR

PROBE = ("import sys; sys.path.insert(0, {path!r}); import quvarion\n"
         "try:\n"
         "    print('loaded', quvarion.load_library({argument}).path)\n"
         "except quvarion.LibraryNotFoundError as error:\n"
         "    print('missing', error.tried)\n"
         "    print(error)\n")


def probe(argument: str = "", **environment: str) -> str:
    env = {key: value for key, value in os.environ.items()
           if key not in ("QUV_LIBRARY", "LD_LIBRARY_PATH")}
    env.update(environment)
    script = PROBE.format(path=PYTHON_DIR, argument=argument)
    return subprocess.run([sys.executable, "-c", script], capture_output=True, text=True,
                          env=env, timeout=30, check=True).stdout


def test_an_explicit_path_or_quv_library_is_used_alone():
    assert probe(repr(LIBRARY)).startswith(f"loaded {LIBRARY}")
    assert probe(QUV_LIBRARY=LIBRARY).startswith(f"loaded {LIBRARY}")
    missing = probe(QUV_LIBRARY="/nonexistent/libquv.so")
    assert missing.startswith("missing ['/nonexistent/libquv.so (QUV_LIBRARY)']")
    assert "set QUV_LIBRARY to its path" in missing
    assert "(the path given)" in probe(repr("/nonexistent/libquv.so"))


def test_without_a_path_the_prefix_then_the_loader_path_is_searched():
    found = probe()
    if found.startswith("loaded"):
        pytest.skip(f"a library is installed on this machine: {found.split()[1]}")
    tried = found.splitlines()[0]
    assert f"{sys.prefix}/lib/libquv.so" in tried and "/usr/local/lib/libquv.so" in tried
    assert tried.index("/usr/local/lib/") < tried.index("(system loader path)")
    through_loader = probe(LD_LIBRARY_PATH=os.path.dirname(LIBRARY))
    assert through_loader.startswith("loaded libquv.so")


def test_a_second_library_is_refused_once_one_is_loaded(tmp_path):
    assert quvarion.load_library().path == LIBRARY
    assert quvarion.load_library(LIBRARY).path == LIBRARY
    with pytest.raises(ValueError, match="is loaded already"):
        quvarion.load_library(str(tmp_path / "other.so"))
