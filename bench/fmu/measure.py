"""One run of a program of the FMU benchmarks, pinned with taskset and measured.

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
"""
import os
import subprocess
import time

POLL_SECONDS = 0.001


class BenchError(Exception):
    pass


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
