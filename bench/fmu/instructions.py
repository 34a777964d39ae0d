#!/usr/bin/env python3
"""Instructions per step of the tiny FMUs in process against the floor, counted by valgrind's
callgrind (repeatable on a loaded machine, where times are not): each program runs a case of
S steps and of 2 S steps, and the difference over S is a step's, start-up and end left out.
The floor (quv_fmu_floor) and each quv-run named (in process, [run] threads = 1, the record
written) count the same cases: one FMU (S = 4000), a chain of 8 (1000) and a star of 64 (200).

    instructions.py --paths build/bench/fmu-bench-paths.json [--runner NAME=QUV_RUN]...
"""
import argparse
import json
import os
import subprocess
import sys
import tempfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import fmu_bench  # noqa: E402

CASES = (("chain", 1, 4000), ("chain", 8, 1000), ("star", 64, 200))


def instructions(command, work, tag):
    """The instructions callgrind counts over the whole command."""
    out = os.path.join(work, tag + ".callgrind")
    subprocess.run(["valgrind", "--tool=callgrind", "--callgrind-out-file=" + out] + command,
                   check=True, capture_output=True)
    with open(out, encoding="utf-8") as counts:
        for line in counts:
            if line.startswith(("summary:", "totals:")):
                return int(line.split()[1])
    raise fmu_bench.BenchError(f"callgrind counted nothing for {tag}")


def command_of(paths, fmu, runner, topology, count, steps, work):
    case = fmu_bench.Case(fmu, topology, count, steps)
    out = os.path.join(work, f"{topology}-{count}-{steps}.csv")
    if runner is None:
        return fmu_bench.floor_command(paths["floor"], case, out, False, None)
    return fmu_bench.Mode("counted", quv_run=runner, threads=1).command(case, work, out)


def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--paths", required=True, help="fmu-bench-paths.json of the build")
    parser.add_argument("--runner", action="append", default=[], metavar="NAME=QUV_RUN",
                        help="a quv-run to count (default: the build's, named main)")
    options = parser.parse_args(argv)
    with open(options.paths, encoding="utf-8") as file:
        paths = json.load(file)
    runners = [(name, os.path.abspath(path)) for name, _, path in
               (runner.partition("=") for runner in options.runner)] or [("main", paths["quv_run"])]
    fmu = fmu_bench.Fmu("tiny", paths["fmus"]["tiny"])
    print("| case | floor | " + " | ".join(name for name, _ in runners) + " |")
    print("|---|---|" + "---|" * len(runners))
    with tempfile.TemporaryDirectory() as work:
        for topology, count, steps in CASES:
            cells = []
            for name, runner in [("floor", None)] + runners:
                counted = [instructions(command_of(paths, fmu, runner, topology, count, n, work),
                                        work, f"{name}-{topology}-{count}-{n}")
                           for n in (steps, 2 * steps)]
                per_step = (counted[1] - counted[0]) / steps
                cells.append(f"{per_step:,.0f} ({per_step / count:,.0f} an FMU)")
            print(f"| {topology} of {count} | " + " | ".join(cells) + " |", flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
