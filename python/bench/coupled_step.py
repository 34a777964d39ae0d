#!/usr/bin/env python3
"""The coupled step of the example simulation with both sides in Python, against the same
with both sides in C, in one run: the ratio of the two.

One step is what the room times as its round trip: the room sends its record, the
thermostat's data line receives it, the thermostat looks it up, decides and sends its
answer, and the room's data line lookup returns it. Each pairing runs as two processes on
loopback (examples/room* and examples/thermostat*) without pauses or delays; the rounds
alternate between the pairings so that the machine's load falls on both alike, and the
figure of each is the median over its rounds of the room's median step.

    python/bench/coupled_step.py [--steps 3000] [--rounds 3] [--build build/native]
"""

from __future__ import annotations

import argparse
import os
import random
import re
import statistics
import subprocess
import sys
from typing import Dict, List

CHECKOUT = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
EXAMPLES = os.path.join(CHECKOUT, "examples")


def commands(build: str) -> Dict[str, List[List[str]]]:
    python = [sys.executable]
    return {
        "C": [[f"{build}/bin/room"], [f"{build}/bin/thermostat"]],
        "Python": [python + [f"{EXAMPLES}/python/room.py"],
                   python + [f"{EXAMPLES}/python/thermostat.py"]],
    }


def run_pair(room: List[str], thermostat: List[str], steps: int, env: Dict[str, str]) -> float:
    """The room's median step in ms; another port of 20000 to 29999 when one is taken."""
    for _ in range(10):
        port = str(20000 + random.randrange(10000))
        room_process = subprocess.Popen(
            room + ["--no-daemon", "--port", port, "--ports", f"{EXAMPLES}/room.ports",
                    "--steps", str(steps), "--pause-ms", "0", "--step-delay-ms", "0"],
            stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True, env=env)
        thermostat_process = subprocess.Popen(
            thermostat + ["--no-daemon", "--port", port, "--ports",
                          f"{EXAMPLES}/thermostat.ports"],
            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, env=env)
        out, err = room_process.communicate(timeout=600)
        thermostat_process.wait(timeout=60)
        if room_process.returncode == 0:
            return float(re.search(r"^result: .*median_ms=([0-9.]+)", out, re.M).group(1))
        if "cannot listen on port" not in err:
            raise RuntimeError(f"the room ended with status {room_process.returncode}:\n{err}")
    raise RuntimeError("no free port found from 20000 to 29999")


def main() -> int:
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--steps", type=int, default=3000)
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--build", default=os.path.join(CHECKOUT, "build", "native"))
    options = parser.parse_args()
    env = dict(os.environ, QUV_LIBRARY=os.path.join(options.build, "lib", "libquv.so"))
    pairs = commands(options.build)
    medians: Dict[str, List[float]] = {name: [] for name in pairs}
    for _ in range(options.rounds):
        for name, (room, thermostat) in pairs.items():
            medians[name].append(run_pair(room, thermostat, options.steps, env))
    figures = {name: statistics.median(values) for name, values in medians.items()}
    for name, values in medians.items():
        print(f"{name:>6} pair: median step {figures[name] * 1000:.1f} us "
              f"(rounds: {', '.join(f'{v * 1000:.1f}' for v in values)})")
    print(f"ratio Python / C: {figures['Python'] / figures['C']:.2f} "
          f"({options.steps} steps, {options.rounds} rounds)")
    return 0


if __name__ == "__main__":
    sys.exit(main())
