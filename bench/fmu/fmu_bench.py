#!/usr/bin/env python3
"""The FMU benchmarks: chains and stars of N = 1, 8 and 64 of the project's benchmark FMUs
(tiny: y = u + n; heavy: the same after a calibrated amount of work per step), run by quv-run
and by the floor (quv_fmu_floor: a plain C loop over the same binaries, the same calls, the same
CSV), in the same run, every process pinned to the same cores with taskset, in interleaved
rounds (every case and mode once a round, in a shuffled order).

Modes: `floor` (the C loop in one process), `floor-N` (the same with N threads, N the number
of pinned cores, which take a step's FMUs one at a time between two barriers: the floor of
parallel stepping), `floor-processes` (the C loop with every FMU in a child process of its
own, values over TCP on loopback: the floor of a runner of processes),
and for each runner: `process` (every FMU a quv-fmu process: today's only mode, `--isolate`
where the runner has in-process FMUs), and for a runner with in-process FMUs `in-process-1`
(`[run] threads = 1`) and `in-process-N` (`[run] threads` = the number of pinned cores), or
`in-process` (its default) where it does not take `[run] threads`.

What is measured: see measure.py.

--check runs one short round of a few cases and only compares every CSV with the floor's and
checks that every FMU stamped its window (the test command runs it); nothing is timed.
"""
import argparse
import datetime
import json
import os
import random
import shutil
import statistics
import subprocess
import sys
import xml.etree.ElementTree as ElementTree
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402
from measure import BenchError, measure  # noqa: E402

COUNTS = (1, 8, 64)
# Steps per case: long enough for the slowest mode to take about a second (process mode, one
# core's worth of 64 heavy steps), scaled by --long.
# 32 is no case of the default set; the notes on the runner in process mode measure it.
STEPS = {("tiny", 1): 20000, ("tiny", 8): 5000, ("tiny", 32): 2000, ("tiny", 64): 1000,
         ("heavy", 1): 1000, ("heavy", 8): 300, ("heavy", 32): 150, ("heavy", 64): 100}
CHECK_CASES = [("tiny", "chain", 1), ("tiny", "chain", 8), ("tiny", "star", 8),
               ("heavy", "star", 8)]
CHECK_STEPS = 40


# ---------------------------------------------------------------------------------------------
# What the build made, and what each FMU's description says

def read_description(fmu_path):
    """guid and {variable name: value reference} of an FMI 2.0 FMU."""
    with zipfile.ZipFile(fmu_path) as archive:
        root = ElementTree.fromstring(archive.read("modelDescription.xml"))
    references = {variable.get("name"): int(variable.get("valueReference"))
                  for variable in root.iter("ScalarVariable")}
    return root.get("guid"), references


class Fmu:
    def __init__(self, name, paths):
        self.name = name
        self.fmu = paths["fmu"]
        self.binary = paths["binary"]
        self.guid, self.references = read_description(self.fmu)
        self.sets = {}  # parameters every instance gets, as {name: integer}


def runner_has_in_process(quv_run):
    """Whether this quv-run runs FMUs inside itself (then --isolate makes processes)."""
    result = subprocess.run([quv_run, "--help"], capture_output=True, text=True, check=False)
    return "--isolate" in result.stdout + result.stderr


# ---------------------------------------------------------------------------------------------
# Cases and modes

class Case:
    def __init__(self, fmu, topology, count, steps):
        self.fmu, self.topology, self.count, self.steps = fmu, topology, count, max(steps, 3)

    @property
    def name(self):
        return f"{self.fmu.name}-{self.topology}-{self.count}"

    def sets(self):
        return dict(self.fmu.sets, stamp_step=self.steps - 1)


def floor_command(floor, case, out, processes, threads):
    fmu = case.fmu
    command = [floor, "--binary", fmu.binary, "--guid", fmu.guid, "--count", str(case.count),
               "--topology", case.topology, "--steps", str(case.steps), "--step", "0.001",
               "--input-vr", str(fmu.references["u"]), "--output-vr", str(fmu.references["y"]),
               "--out", out]
    for name, value in case.sets().items():
        command += ["--set", f"{fmu.references[name]}={value}"]
    return command + (["--processes"] if processes else []) + (
        ["--threads", str(threads)] if threads else [])


class Mode:
    """One way to run a case: a floor, or a runner with one setting."""

    def __init__(self, name, floor=None, processes=False, quv_run=None, isolate=False,
                 threads=None):
        self.name, self.floor, self.processes = name, floor, processes
        self.quv_run, self.isolate, self.threads = quv_run, isolate, threads

    def command(self, case, work, out):
        if self.floor:
            return floor_command(self.floor, case, out, self.processes, self.threads)
        scenario = os.path.join(work, f"{case.name}-{self.name.replace('/', '-')}.toml")
        with open(scenario, "w", encoding="utf-8") as file:
            file.write(scenarios.scenario_text(case.fmu.fmu, case.count, case.topology,
                                               case.steps, 0.001, case.sets(), self.threads))
        return [self.quv_run, scenario, "--out", out, "--quiet"] + (
            ["--isolate"] if self.isolate else [])


def runner_takes_threads(quv_run, fmu, work):
    """Whether this quv-run takes [run] threads: a run of three steps of one FMU with it."""
    scenario = os.path.join(work, "threads-probe.toml")
    with open(scenario, "w", encoding="utf-8") as file:
        file.write(scenarios.scenario_text(fmu.fmu, 1, "chain", 3, threads=1))
    result = subprocess.run([quv_run, scenario, "--quiet", "--out",
                             os.path.join(work, "threads-probe.csv")],
                            capture_output=True, check=False)
    return result.returncode == 0


def modes_of(floor, runners, cores, fmu, work):
    modes = [Mode("floor", floor=floor), Mode(f"floor-{cores}", floor=floor, threads=cores),
             Mode("floor-processes", floor=floor, processes=True)]
    for name, quv_run in runners:
        if not runner_has_in_process(quv_run):
            modes.append(Mode(f"{name}/process", quv_run=quv_run))
            continue
        modes.append(Mode(f"{name}/process", quv_run=quv_run, isolate=True))
        if runner_takes_threads(quv_run, fmu, work):
            modes += [Mode(f"{name}/in-process-1", quv_run=quv_run, threads=1),
                      Mode(f"{name}/in-process-{cores}", quv_run=quv_run, threads=cores)]
        else:
            modes.append(Mode(f"{name}/in-process", quv_run=quv_run))
    return modes


def default_cores(check):
    """10-14 where this process may run on them, else its last five allowed cores; every
    allowed core for --check, which times nothing."""
    allowed = sorted(os.sched_getaffinity(0))
    if not check and set(range(10, 15)) <= set(allowed):
        return "10-14"
    return ",".join(map(str, allowed if check else allowed[-5:]))


def core_count(cores):
    count = 0
    for part in cores.split(","):
        low, _, high = part.partition("-")
        count += int(high or low) - int(low) + 1
    return count


def run_round(cases, modes, cores, work, results, check):
    """Every case in every mode once, shuffled; each CSV compared with the case's floor's."""
    runs = [(case, mode) for case in cases for mode in modes]
    if not check:
        random.shuffle(runs)
    # The floor of a case runs before the others, so that their CSV can be compared at once.
    runs.sort(key=lambda run: run[1].name != "floor")
    for case, mode in runs:
        slug = f"{case.name}-{mode.name.replace('/', '-')}"
        out = os.path.join(work, slug + ".csv")
        command = mode.command(case, work, out)
        measured = measure(command, cores, os.path.join(work, slug + ".stamps"), case.count,
                           case.steps, work, timed=not check)
        reference = os.path.join(work, f"{case.name}-floor.csv")
        if mode.name != "floor" and not same_file(out, reference):
            raise BenchError(f"{mode.name} wrote another CSV than the floor for {case.name}: "
                             f"compare {out} with {reference}")
        results.setdefault((case.name, mode.name), []).append(measured)
        if check:
            print(f"  {case.name:<16} {mode.name:<24} every FMU stamped its window"
                  + ("" if mode.name == "floor" else ", the floor's CSV"))


def same_file(a, b):
    with open(a, "rb") as first, open(b, "rb") as second:
        return first.read() == second.read()


# ---------------------------------------------------------------------------------------------
# Tables and goals

def median(results, key, measure_name):
    values = [run[measure_name] for run in results.get(key, [])]
    return statistics.median(values) if values else None


def paired(results, case, mode, baseline, measure_name="step_us"):
    """The median over the rounds of mode's measure over baseline's in the same round: runs
    of one round are minutes apart at most, so a machine whose load drifts from round to round
    moves both."""
    ours, theirs = results.get((case, mode), []), results.get((case, baseline), [])
    ratios = [a[measure_name] / b[measure_name] for a, b in zip(ours, theirs)
              if b[measure_name]]
    return statistics.median(ratios) if ratios else None


def figure(value):
    """A measure as the tables show it: three significant digits, whole numbers from 100."""
    return f"{value:.0f}" if abs(value) >= 100 else f"{value:.3g}"


def tables(cases, modes, results):
    lines = []
    for case in cases:
        lines += ["", f"{case.name} ({case.steps} steps)", "",
                  "| mode | step µs | × floor (paired) | CPU µs/step runner | total | peak MiB "
                  "| first step ms | procs |", "|---|---|---|---|---|---|---|---|"]
        for mode in modes:
            key = (case.name, mode.name)
            if key not in results:
                continue
            step = median(results, key, "step_us")
            cells = [step, paired(results, case.name, mode.name, "floor")] + [
                median(results, key, name) for name in
                                            ("runner_cpu_us", "total_cpu_us", "rss_mib",
                                             "first_ms", "procs")]
            lines.append(f"| {mode.name} | " + " | ".join(map(figure, cells)) + " |")
    return lines


def goals(cases, modes, results, cores, runners):
    """Each goal with its figures and whether it is met, as text lines; every ratio paired
    by round."""
    lines = ["", "Goals (ratios paired by round)", ""]

    def step(case, mode):
        return median(results, (case.name, mode), "step_us")

    def ratio(case, mode, baseline, measure_name="step_us"):
        return paired(results, case.name, mode, baseline, measure_name)

    in_process = [m.name for m in modes if "/in-process" in m.name]
    for mode in in_process:
        worst = max(((ratio(c, mode, "floor"), c.name) for c in cases
                     if c.fmu.name == "tiny" and step(c, mode)), default=None)
        if worst:
            lines.append(f"- tiny, N = 1..64, {mode}: at most 1.5 x the floor per step: worst "
                         f"{worst[0]:.3g} x ({worst[1]}): {'met' if worst[0] <= 1.5 else 'NOT met'}")
    for name, _ in runners:
        one, many = f"{name}/in-process-1", f"{name}/in-process-{cores}"
        for case in cases:
            if case.fmu.name == "heavy" and case.count == 64 and step(case, one):
                speedup = 1 / ratio(case, many, one)
                machine = 1 / ratio(case, f"floor-{cores}", "floor")
                lines.append(f"- {many}, heavy {case.topology} of 64: at least "
                             f"{0.7 * cores:.3g} x faster than one thread: {speedup:.3g} x: "
                             f"{'met' if speedup >= 0.7 * cores else 'NOT met'} (the floor's "
                             f"{cores} threads: {machine:.3g} x)")
    process_modes = [m.name for m in modes if m.name.endswith("/process")]
    for mode in process_modes:
        worst = max(((ratio(c, mode, "floor-processes", "runner_cpu_us"), c.name)
                     for c in cases), default=None)
        if worst:
            lines.append(f"- {mode}: the runner's CPU per step at most 1.5 x the floor's with "
                         f"its sockets (floor-processes): worst {worst[0]:.3g} x ({worst[1]}): "
                         f"{'met' if worst[0] <= 1.5 else 'NOT met'}")
    if len(process_modes) > 1:
        today = process_modes[0]
        for mode in process_modes[1:]:
            worst = max((ratio(c, mode, today), c.name) for c in cases)
            lines.append(f"- {mode} no slower than {today}: worst {worst[0]:.3g} x "
                         f"({worst[1]}): {'met' if worst[0] <= 1.05 else 'NOT met'} "
                         "(5 % for noise)")
    for mode in in_process:
        procs = [median(results, (c.name, mode), "procs") for c in cases if c.count == 64]
        if procs:
            lines.append(f"- {mode}: 64 FMUs in {max(procs):.0f} process(es): "
                         f"{'met' if max(procs) == 1 else 'NOT met'}")
    return lines


def load_average():
    with open("/proc/loadavg", encoding="ascii") as loadavg:
        return " ".join(loadavg.read().split()[:3])


# ---------------------------------------------------------------------------------------------

def main(argv):
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0],
                                     formatter_class=argparse.RawDescriptionHelpFormatter,
                                     epilog=__doc__.split("\n\n", 1)[1])
    parser.add_argument("--paths", required=True, help="fmu-bench-paths.json of the build")
    parser.add_argument("--runner", action="append", default=[], metavar="NAME=QUV_RUN",
                        help="a quv-run to measure (default: the build's, named main)")
    parser.add_argument("--cores", default=None,
                        help="the cores to pin every run to, as taskset takes them (10-14, "
                             "or the last five this process may use)")
    parser.add_argument("--rounds", type=int, default=3)
    parser.add_argument("--long", action="store_true", help="4 x the steps, 2 x the rounds")
    parser.add_argument("--heavy-us", type=float, default=200.0,
                        help="the heavy FMU's work per step, calibrated on the first core")
    parser.add_argument("--counts", default=",".join(map(str, COUNTS)))
    parser.add_argument("--fmus", default="tiny,heavy")
    parser.add_argument("--work", default=None, help="folder for scenarios, CSV and stamps")
    parser.add_argument("--results", default=None,
                        help="also write the tables to this file, and every run's measures "
                             "to this file with .json added")
    parser.add_argument("--modes", default=None,
                        help="only these modes, by name without the runner's (floor, "
                             "floor-processes, process, in-process-1, ...); the floor is "
                             "always run, as every CSV is compared with its")
    parser.add_argument("--check", action="store_true",
                        help="one short round: the same CSV as the floor in every mode; untimed")
    options = parser.parse_args(argv)

    with open(options.paths, encoding="utf-8") as file:
        paths = json.load(file)
    runners = [(name, os.path.abspath(path)) for name, _, path in
               (runner.partition("=") for runner in options.runner)] or [("main", paths["quv_run"])]
    if options.cores is None:
        options.cores = default_cores(options.check)
    cores = core_count(options.cores)
    work = os.path.abspath(options.work or os.path.join(os.path.dirname(options.paths),
                                                        "fmu-bench-work"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    fmus = {name: Fmu(name, paths["fmus"][name]) for name in options.fmus.split(",")}
    modes = modes_of(paths["floor"], runners, cores, next(iter(fmus.values())), work)
    if options.modes:
        chosen = set(options.modes.split(",")) | {"floor"}
        modes = [mode for mode in modes if mode.name.split("/")[-1] in chosen]

    try:
        if options.check:
            fmus["heavy"].sets["iterations"] = 1000
            cases = [Case(fmus[f], t, n, CHECK_STEPS) for f, t, n in CHECK_CASES if f in fmus]
            print(f"one short round of {len(cases)} cases in {len(modes)} modes, cores "
                  f"{options.cores}")
            run_round(cases, modes, options.cores, work, {}, check=True)
            print("every mode wrote the floor's CSV")
            return 0

        if "heavy" in fmus:
            first_core = options.cores.split(",")[0].split("-")[0]
            heavy = fmus["heavy"]
            calibrated = subprocess.run(
                ["taskset", "-c", first_core, paths["floor"], "--binary", heavy.binary,
                 "--guid", heavy.guid, "--input-vr", str(heavy.references["u"]),
                 "--output-vr", str(heavy.references["y"]),
                 "--iterations-vr", str(heavy.references["iterations"]),
                 "--calibrate", str(options.heavy_us)],
                capture_output=True, text=True, check=True)
            heavy.sets["iterations"] = int(calibrated.stdout)
        scale = 4 if options.long else 1
        rounds = options.rounds * (2 if options.long else 1)
        counts = [int(n) for n in options.counts.split(",")]
        if any((fmu, n) not in STEPS for fmu in fmus for n in counts):
            raise BenchError("--counts takes " + ", ".join(map(str, sorted({n for _, n in STEPS}))))
        cases = [Case(fmu, topology, n, STEPS[(fmu.name, n)] * scale)
                 for fmu in fmus.values() for n in counts
                 for topology in scenarios.TOPOLOGIES if not (n == 1 and topology == "star")]
        header = [f"FMU benchmarks, {datetime.datetime.utcnow():%Y-%m-%d %H:%M} UTC: "
                  f"{rounds} interleaved rounds, pinned to cores {options.cores} "
                  f"({cores}), load average {load_average()} at the start",
                  "runners: " + ", ".join(f"{n} = {p}" for n, p in runners)]
        if "heavy" in fmus:
            header.append(f"heavy: iterations = {fmus['heavy'].sets['iterations']} "
                          f"({options.heavy_us:g} µs a step on core {first_core})")
        print("\n".join(header), flush=True)
        results = {}
        for number in range(rounds):
            run_round(cases, modes, options.cores, work, results, check=False)
            print(f"round {number + 1} of {rounds} done, load average {load_average()}",
                  flush=True)
        text = header + tables(cases, modes, results) + goals(cases, modes, results, cores,
                                                              runners)
        text.append(f"\nload average at the end: {load_average()}")
        print("\n".join(text[len(header):]))
        if options.results:
            with open(options.results, "w", encoding="utf-8") as out:
                out.write("\n".join(text) + "\n")
            # Every run's measures, round by round, for a closer look.
            with open(options.results + ".json", "w", encoding="utf-8") as out:
                json.dump({f"{case} {mode}": runs for (case, mode), runs in results.items()},
                          out, indent=1)
    except BenchError as error:
        print(f"fmu_bench: {error}", file=sys.stderr)
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
