#!/usr/bin/env python3
"""The FMU benchmarks: chains and stars of N = 1, 8 and 64 of the project's benchmark FMUs
(tiny: y = u + n; heavy: the same after a calibrated amount of work per step), run by quv-run
and by the floor (quv_fmu_floor: a plain C loop over the same binaries, the same calls, the same
CSV), in the same run, every process pinned to the same cores with taskset, in interleaved
rounds (every case and mode once a round, in a shuffled order).

Modes: `floor` (the C loop in one process), `floor-N` (the same with N threads, N the number
of pinned cores, each stepping its share of a step's FMUs between two barriers: the floor of
parallel stepping), `floor-processes` (the C loop with every FMU in a child process of its
own, values over TCP on loopback: the floor of a runner of processes),
and for each runner: `process` (every FMU a quv-fmu process: today's only mode, `--isolate`
where the runner has in-process FMUs), and for a runner with in-process FMUs `in-process-1`
(`[run] threads = 1`) and `in-process-N` (`[run] threads` = the number of pinned cores), or
`in-process` (its default) where it does not take `[run] threads`.

What is measured, from the lines the FMUs themselves append to $QUV_BENCH_STAMPS at their
first step, half way and at the end of step S - 1 (bench/fmu/step_stamp.h), and from /proc
when those lines come:
  step      wall time per step from the first to the last stamp (set-up and end left out)
  cpu       user + system time per step in the same window: the runner's own (`runner`) and
            that of every process of the run (`total`); one process: from its stamps;
            several: the runner's from /proc (its threads' run time), each FMU process's
            from its own stamps
  rss       peak resident memory (VmHWM) summed over the processes of the run
  first     time from starting the program to the first step
  procs     processes of the run: every one that stamped, the runner, and every one of its
            tree while the FMUs stamped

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
import time
import xml.etree.ElementTree as ElementTree
import zipfile

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import scenarios  # noqa: E402

COUNTS = (1, 8, 64)
# Steps per case: long enough for the slowest mode to take about a second (process mode, one
# core's worth of 64 heavy steps), scaled by --long.
STEPS = {("tiny", 1): 20000, ("tiny", 8): 5000, ("tiny", 64): 1000,
         ("heavy", 1): 1000, ("heavy", 8): 300, ("heavy", 64): 100}
CHECK_CASES = [("tiny", "chain", 1), ("tiny", "chain", 8), ("tiny", "star", 8),
               ("heavy", "star", 8)]
CHECK_STEPS = 40
POLL_SECONDS = 0.001


class BenchError(Exception):
    pass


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
# One run of one program, measured

def process_tree(root):
    """Every live process whose ancestry leads to `root`, root included."""
    parents = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat", encoding="ascii", errors="replace") as stat:
                fields = stat.read().rsplit(")", 1)[1].split()
            parents[int(entry)] = int(fields[1])
        except (OSError, IndexError, ValueError):
            continue
    tree = {root}
    grew = True
    while grew:
        grew = False
        for pid, parent in parents.items():
            if parent in tree and pid not in tree:
                tree.add(pid)
                grew = True
    return tree


def cpu_seconds(pid):
    """User + system time of one process (its own, not its children's): the sum of its
    threads' run time in /proc/PID/task/*/sched, to the nanosecond; from /proc/PID/stat, to
    the clock tick (10 ms), where the kernel keeps no such file."""
    total = 0.0
    try:
        for task in os.listdir(f"/proc/{pid}/task"):
            with open(f"/proc/{pid}/task/{task}/sched", encoding="ascii") as sched:
                for line in sched:
                    if line.startswith("se.sum_exec_runtime"):
                        total += float(line.split(":")[1]) / 1e3
        return total
    except (OSError, ValueError):
        pass
    ticks = os.sysconf("SC_CLK_TCK")
    with open(f"/proc/{pid}/stat", encoding="ascii", errors="replace") as stat:
        fields = stat.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / ticks


def peak_rss_kib(pid):
    with open(f"/proc/{pid}/status", encoding="ascii", errors="replace") as status:
        for line in status:
            if line.startswith("VmHWM:"):
                return int(line.split()[1])
    return 0


def snapshot(root):
    """The runner's CPU time, and each live process of its tree with its peak RSS."""
    peaks = {}
    for pid in process_tree(root):
        try:
            peaks[pid] = peak_rss_kib(pid)
        except OSError:
            pass
    return {"runner_cpu": cpu_seconds(root), "peaks": peaks}


class Stamp:
    def __init__(self, line):
        kind, pid, ns, cpu_us, peak_kib = line.split()
        self.kind, self.pid, self.ns = kind, int(pid), int(ns)
        self.cpu_us, self.peak_kib = int(cpu_us), int(peak_kib)


def read_stamps(path):
    try:
        with open(path, encoding="ascii") as stamps:
            return [Stamp(line) for line in stamps.read().splitlines() if line.count(" ") == 4]
    except FileNotFoundError:
        return []


def measure(command, cores, stamps_path, count, steps, work, timed=True):
    """Runs `command` pinned to `cores`; the measures of its window (see the module's text).
    The process tree is looked at when the first stamp comes and when every FMU has stamped
    the middle and the end of the window. Untimed, a run too short to be looked at gives no
    CPU and memory for a run of several processes."""
    if os.path.exists(stamps_path):
        os.remove(stamps_path)
    environment = dict(os.environ, QUV_BENCH_STAMPS=stamps_path)
    log_path = stamps_path + ".log"
    snapshots = {}
    with open(log_path, "w", encoding="utf-8") as log:
        begin = time.monotonic_ns()
        child = subprocess.Popen(["taskset", "-c", cores] + command, cwd=work, env=environment,
                                 stdout=log, stderr=subprocess.STDOUT)
        while True:
            time.sleep(POLL_SECONDS)
            if "last" not in snapshots:
                kinds = [stamp.kind for stamp in read_stamps(stamps_path)]
                for kind in ("first", "middle", "last"):
                    wanted = 1 if kind == "first" else count
                    if kind not in snapshots and kinds.count(kind) >= wanted:
                        try:
                            snapshots[kind] = snapshot(child.pid)
                        except OSError:
                            pass  # ended between the stamps and the look
            pid, status, _ = os.wait4(child.pid, os.WNOHANG)
            if pid != 0:
                break
        child.returncode = os.waitstatus_to_exitcode(status)
    if child.returncode != 0:
        with open(log_path, encoding="utf-8", errors="replace") as log:
            raise BenchError(f"{' '.join(command)} ended with status {child.returncode}:\n"
                             + log.read()[-3000:])
    stamps = read_stamps(stamps_path)
    firsts = [s for s in stamps if s.kind == "first"]
    lasts = [s for s in stamps if s.kind == "last"]
    if len(firsts) != count or len(lasts) != count:
        raise BenchError(f"{' '.join(command)}: {len(firsts)} first and {len(lasts)} last "
                         f"stamps of {count} FMUs")
    window = steps - 1
    first = min(firsts, key=lambda s: s.ns)
    last = max(lasts, key=lambda s: s.ns)
    result = {"step_us": (last.ns - first.ns) / 1e3 / window,
              "first_ms": (first.ns - begin) / 1e6}
    fmu_pids = {s.pid for s in stamps}
    processes = fmu_pids | {child.pid}
    for look in snapshots.values():
        processes |= set(look["peaks"])
    result["procs"] = len(processes)
    if fmu_pids == {child.pid}:
        # One process: its own stamps tell its CPU and memory.
        cpu = (last.cpu_us - first.cpu_us) / window
        result.update(runner_cpu_us=cpu, total_cpu_us=cpu,
                      rss_mib=max(s.peak_kib for s in stamps) / 1024)
        return result
    if "first" not in snapshots or "last" not in snapshots:
        if timed:
            raise BenchError(f"{' '.join(command)}: the run ended before it was looked at")
        return result
    runner = (snapshots["last"]["runner_cpu"] - snapshots["first"]["runner_cpu"]) * 1e6 / window
    # Each FMU process's own CPU in the window, from its first and its last stamp.
    fmus = 0
    peaks = {}
    for pid in fmu_pids:
        own = [s for s in stamps if s.pid == pid]
        fmus += max(s.cpu_us for s in own) - min(s.cpu_us for s in own)
        peaks[pid] = max(s.peak_kib for s in own)
    for look in snapshots.values():
        for pid, peak in look["peaks"].items():
            peaks[pid] = max(peaks.get(pid, 0), peak)
    result.update(runner_cpu_us=runner, total_cpu_us=runner + fmus / window,
                  rss_mib=sum(peaks.values()) / 1024)
    return result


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
                        help="the cores to pin every run to, as taskset takes them (10-14)")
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
    parser.add_argument("--check", action="store_true",
                        help="one short round: the same CSV as the floor in every mode; untimed")
    options = parser.parse_args(argv)

    with open(options.paths, encoding="utf-8") as file:
        paths = json.load(file)
    runners = [(name, os.path.abspath(path)) for name, _, path in
               (runner.partition("=") for runner in options.runner)] or [("main", paths["quv_run"])]
    if options.cores is None:
        options.cores = "10-14" if os.cpu_count() >= 15 else f"0-{os.cpu_count() - 1}"
    cores = core_count(options.cores)
    work = os.path.abspath(options.work or os.path.join(os.path.dirname(options.paths),
                                                        "fmu-bench-work"))
    shutil.rmtree(work, ignore_errors=True)
    os.makedirs(work)
    fmus = {name: Fmu(name, paths["fmus"][name]) for name in options.fmus.split(",")}
    modes = modes_of(paths["floor"], runners, cores, next(iter(fmus.values())), work)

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
