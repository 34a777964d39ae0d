"""The example coupled simulation with Python components, as separate processes on loopback:
each pairing runs the scenarios of tests/examples/example_test.sh, the same checks as for the
C pair (the room's table against the model, the lost peer within its bound, the messages of
every failure)."""

from __future__ import annotations

import os
import subprocess
import sys

import pytest

from conftest import CHECKOUT, EXAMPLES, LIBRARY, c_program

DRIVER = os.path.join(CHECKOUT, "tests", "examples", "example_test.sh")
PYTHON = [sys.executable]
ENVIRONMENT = dict(os.environ, QUV_LIBRARY=LIBRARY, PYTHONDONTWRITEBYTECODE="1")


def room(side: str) -> list:
    return PYTHON + [f"{EXAMPLES}/python/room.py"] if side == "py" else [c_program("room")]


def thermostat(side: str) -> list:
    if side == "py":
        return PYTHON + [f"{EXAMPLES}/python/thermostat.py"]
    return [c_program("thermostat")]


def run_scenario(scenario: str, room_side: str, thermostat_side: str, *extra: str) -> str:
    command = (["bash", DRIVER, scenario] + room(room_side) + ["--"] + thermostat(thermostat_side)
               + list(extra))
    result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                            env=ENVIRONMENT)
    if result.returncode == 77:
        pytest.skip(result.stdout.strip())
    assert result.returncode == 0, result.stdout + result.stderr
    assert f"PASS ({scenario})" in result.stdout
    return result.stdout


SCENARIOS = [  # scenario, room, thermostat
    ("exchange", "c", "py"), ("exchange", "py", "c"), ("exchange", "py", "py"),
    ("thermostat-lost", "c", "py"), ("room-lost", "c", "py"),
    ("thermostat-lost", "py", "c"), ("room-lost", "py", "c"),
    ("thermostat-lost", "py", "py"), ("room-lost", "py", "py"),
    ("usage", "py", "py"), ("no-room", "py", "py"), ("no-thermostat", "py", "py"),
    ("silent-peer", "py", "py"),
]


@pytest.mark.parametrize("scenario,room_side,thermostat_side", SCENARIOS,
                         ids=[f"{s}-{r}-room-{t}-thermostat" for s, r, t in SCENARIOS])
def test_example_scenario(scenario, room_side, thermostat_side):
    output = run_scenario(scenario, room_side, thermostat_side)
    if scenario == "exchange":
        assert "model check: 12 steps agree with the model" in output


def test_pause_and_registration_in_a_network_namespace_of_the_test():
    # The run with the real 3 s stop and quv-registryd on its fixed port 6723, inside a
    # network namespace of its own, so that no other program's port 6723 is touched.
    registryd = c_program("quv-registryd")
    command = ["unshare", "--user", "--map-root-user", "--net", "sh", "-c",
               'ip link set lo up && exec "$@"', "sh", "bash", DRIVER, "pause"] + room(
        "py") + ["--"] + thermostat("py") + ["--", registryd]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=120,
                                env=ENVIRONMENT)
    except FileNotFoundError:
        pytest.skip("unshare is not installed")
    if result.returncode != 0 and "PASS" not in result.stdout and "unshare" in result.stderr:
        pytest.skip(f"no network namespace can be made here: {result.stderr.strip()}")
    assert result.returncode == 0, result.stdout + result.stderr
    assert "PASS (pause)" in result.stdout
    assert "port 6723 is taken" not in result.stdout
