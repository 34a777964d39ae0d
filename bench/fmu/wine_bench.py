#!/usr/bin/env python3
"""The cost of a step of a 32-bit Windows FMU run from Linux: the example's room as its
Windows FMU, which quv-run runs as quv-fmu.exe under Wine, against the same room built for
Linux in a quv-fmu process of its own (`process = true`), both driven by the same quv-run over
loopback, every process pinned to the same cores with taskset (the prefix's wineserver too,
started here on them), in interleaved rounds (each round runs every mode once with few steps
and once with many, in a shuffled order).

A step's cost is the wall time of the long run less the short run's, over the steps between
them: the start (Wine's, the unpacking, the connections) and the end cancel out. Medians over
the rounds; the ratio is paired by round (Wine's step over Linux's of the same round). Every
run's record is compared with the Linux run's of the same length (the same rows, each value
within 1e-12): the figures are of runs that computed the same thing.

usage: wine_bench.py --quv-run BUILD/bin/quv-run --linux-fmu BUILD/fmu/room-fmi2.fmu
                     --windows-fmu WINDOWS_BUILD/fmu/room-fmi2.fmu --prefix WINEPREFIX
                     [--cores 2,3] [--rounds 7] [--steps 2000,20000] [--results FILE]
quv-fmu.exe is found by quv-run as a user's run finds it (QUV_FMU_WIN32 names another).
"""
import argparse
import csv
import math
import os
import random
import statistics
import subprocess
import sys
import tempfile
import time

SCENARIO = """[run]
stop = {stop}
step = 30.0
timeout = 60.0
wine = {{ prefix = "{prefix}" }}

[[component]]
name = "room"
fmu = "{fmu}"
process = true
set = {{ heater_on = true, power = 1500.0 }}
"""


def run(quv_run, cores, scenario, record):
    """Wall seconds of one run of quv-run, pinned."""
    started = time.perf_counter()
    done = subprocess.run(["taskset", "-c", cores, quv_run, scenario, "--quiet", "--out", record],
                          stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True,
                          check=False)
    seconds = time.perf_counter() - started
    if done.returncode != 0:
        sys.exit(f"wine_bench: {scenario} ended with status {done.returncode}: {done.stderr}")
    return seconds


def check_same(linux_record, wine_record):
    """The records hold the same rows, every value within 1e-12 of the other: the 32-bit
    build's x87 arithmetic rounds its intermediates otherwise, and over thousands of steps the
    last digit or two differ."""
    with open(linux_record, encoding="utf-8") as a, open(wine_record, encoding="utf-8") as b:
        rows = [list(csv.reader(a)), list(csv.reader(b))]
    same = len(rows[0]) == len(rows[1]) and rows[0][0] == rows[1][0] and all(
        len(x) == len(y) and all(math.isclose(float(u), float(v), rel_tol=1e-12)
                                 for u, v in zip(x, y))
        for x, y in zip(rows[0][1:], rows[1][1:]))
    if not same:
        sys.exit(f"wine_bench: {linux_record} and {wine_record} differ")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n", maxsplit=1)[0])
    parser.add_argument("--quv-run", required=True)
    parser.add_argument("--linux-fmu", required=True)
    parser.add_argument("--windows-fmu", required=True)
    parser.add_argument("--prefix", required=True, help="the Wine prefix, made already")
    parser.add_argument("--cores", default="2,3")
    parser.add_argument("--rounds", type=int, default=7)
    parser.add_argument("--steps", default="2000,20000", help="the short and the long run")
    parser.add_argument("--results", help="a file for the table too")
    args = parser.parse_args()
    short, long = (int(count) for count in args.steps.split(","))
    prefix = os.path.abspath(args.prefix)
    if not os.path.exists(os.path.join(prefix, "system.reg")):
        sys.exit(f"wine_bench: {prefix} is no Wine prefix yet (cmake/wine-run makes one)")
    modes = {"linux": os.path.abspath(args.linux_fmu), "wine": os.path.abspath(args.windows_fmu)}
    environment = dict(os.environ, WINEPREFIX=prefix)
    # One wineserver for the benchmark, on the same cores as the programs.
    subprocess.run(["wineserver", "-k"], env=environment, stderr=subprocess.DEVNULL, check=False)
    subprocess.run(["wineserver", "-w"], env=environment, check=False)
    subprocess.run(["taskset", "-c", args.cores, "wineserver", "-p"], env=environment,
                   stdin=subprocess.DEVNULL, stdout=subprocess.DEVNULL,
                   stderr=subprocess.DEVNULL, check=True)
    per_step = {mode: [] for mode in modes}
    ratios = []
    try:
        with tempfile.TemporaryDirectory(prefix="quv_wine_bench_") as work:
            scenarios = {}
            for mode, fmu in modes.items():
                for steps in (short, long):
                    path = os.path.join(work, f"{mode}-{steps}.toml")
                    with open(path, "w", encoding="utf-8") as file:
                        file.write(SCENARIO.format(stop=30.0 * (steps - 1), prefix=prefix,
                                                   fmu=fmu))
                    scenarios[mode, steps] = path
            for round_number in range(args.rounds):
                order = list(scenarios)
                random.shuffle(order)
                seconds = {}
                for mode, steps in order:
                    record = os.path.join(work, f"{mode}-{steps}.csv")
                    seconds[mode, steps] = run(args.quv_run, args.cores,
                                               scenarios[mode, steps], record)
                for steps in (short, long):
                    check_same(os.path.join(work, f"linux-{steps}.csv"),
                               os.path.join(work, f"wine-{steps}.csv"))
                step = {mode: (seconds[mode, long] - seconds[mode, short]) / (long - short) * 1e6
                        for mode in modes}
                for mode in modes:
                    per_step[mode].append(step[mode])
                ratios.append(step["wine"] / step["linux"])
                print(f"round {round_number + 1}: linux {step['linux']:.1f} us, "
                      f"wine {step['wine']:.1f} us a step", flush=True)
    finally:
        subprocess.run(["wineserver", "-k"], env=environment, stderr=subprocess.DEVNULL,
                       check=False)
    table = [
        f"The room FMU, one quv-fmu process driven by quv-run, {args.rounds} rounds, "
        f"{short} and {long} steps, cores {args.cores}",
        "| mode | µs per step (median) | min | max |",
        "|---|---|---|---|",
    ]
    names = {"linux": "Linux FMU, `process = true`", "wine": "32-bit Windows FMU under Wine"}
    for mode, values in per_step.items():
        table.append(f"| {names[mode]} | {statistics.median(values):.1f} | {min(values):.1f} | "
                     f"{max(values):.1f} |")
    table.append(f"Wine over Linux, paired by round: {statistics.median(ratios):.2f} "
                 f"(from {min(ratios):.2f} to {max(ratios):.2f})")
    print("\n".join(table))
    if args.results:
        with open(args.results, "w", encoding="utf-8") as file:
            file.write("\n".join(table) + "\n")


if __name__ == "__main__":
    main()
