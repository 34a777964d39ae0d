"""Fixtures of the package's tests: the library under test, the C programs built beside it,
and connected endpoints on loopback.

The library is the one QUV_LIBRARY names (the test command sets it to the native build's),
else the checkout's native build. Ports come from 20000 to 29999, below the range the system
takes ephemeral ports from, and another one is tried when a port is taken.
"""

from __future__ import annotations

import os
import random
import sys
from typing import Iterator, List, Tuple

import pytest

PYTHON_DIR = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
CHECKOUT = os.path.dirname(PYTHON_DIR)
sys.path.insert(0, PYTHON_DIR)

import quvarion  # noqa: E402

LIBRARY = os.environ.get("QUV_LIBRARY") or os.path.join(
    CHECKOUT, "build", "native", "lib", "libquv.so")
quvarion.load_library(LIBRARY)
BIN_DIR = os.environ.get("QUV_BIN_DIR") or os.path.join(
    os.path.dirname(os.path.dirname(os.path.realpath(LIBRARY))), "bin")
EXAMPLES = os.path.join(CHECKOUT, "examples")

_ports = random.Random(os.getpid())


def random_port() -> int:
    return 20000 + _ports.randrange(10000)


def listening_server() -> quvarion.Server:
    """A server on a free port of 20000 to 29999."""
    for _ in range(20):
        try:
            return quvarion.Server(random_port())
        except quvarion.QuvError:
            continue
    raise RuntimeError("no free port found from 20000 to 29999")


def c_program(name: str) -> str:
    path = os.path.join(BIN_DIR, name)
    if not os.path.exists(path):
        pytest.fail(f"{path} is not built (build the native preset first)")
    return path


Pair = Tuple[quvarion.Server, List[quvarion.Client]]


@pytest.fixture
def pair() -> Iterator[Pair]:
    """A server with its three connections accepted, and its peer's three clients
    (control, input, output): the server's output reaches clients[1], clients[2] reaches
    the server's input."""
    server = listening_server()
    clients = quvarion.connect_all("127.0.0.1", server.port)
    server.accept(timeout=5.0)
    yield server, clients
    for client in clients:
        client.close()
    server.close()
