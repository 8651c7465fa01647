#!/usr/bin/python3
"""What a run of apitest costs, beside /bin/true and a shell yardstick.

    python3 bench/bench.py [--binary PATH]... [--rounds R] [--iterations I]
                           [--batch-rounds R] [--sizes 10,100,1000]
                           [--waiting 100] [--json] [--long]

Needs root: like the end-to-end tests, the whole benchmark runs in a private
mount namespace with its own /tmp (so the counter file /tmp/apitest is its
own), its own /dev and its own /dev/log, which it binds and reads.

1. One complete run: the program in the foreground of a fresh pty (session
   leader, the pty its controlling terminal, stdout and stderr on it, stdin
   /dev/null, so it prints the prompt, meets end of input and finishes).
   Timed by bench/driver.c from just before vfork to waitpid, ITERATIONS
   runs per round, the programs interleaved round by round.
2. N runs at once: N children set up on N ptys as above wait on a gate;
   the clock runs from opening the gate until the last one is reaped.
3. Memory of a waiting run: WAITING runs in the background (own session,
   no terminal, stdio /dev/null) side by side; Pss and Private_Dirty from
   /proc/PID/smaps_rollup and Threads from /proc/PID/status, medians over
   the runs; then SIGTERM ends them and the system log must show each
   number once.

Python standard library only; the driver is built with the machine's cc.
"""

import argparse
import json
import os
import platform
import re
import signal
import statistics
import subprocess
import sys
import time
import types

HERE = os.path.dirname(os.path.realpath(__file__))
TOP = os.path.dirname(HERE)
sys.path.insert(0, os.path.join(TOP, "tests", "e2e"))
import harness  # noqa: E402  (isolation, spawning, the private syslog socket)

SHELL_YARDSTICK = os.path.join(HERE, "apitest.sh")
DRIVER_SOURCE = os.path.join(HERE, "driver.c")
DRIVER = "/tmp/bench-driver"      # in the private /tmp, gone with the namespace
COUNTER = harness.COUNTER
SEQ_TIMEOUT = 300                 # one driver call; each run has its own 10 s bound
BATCH_TIMEOUT = 300
FINISH_RE = re.compile(r"test \[(\d+)\] (is terminating|は終了しました)".encode())
ENV_KEEP = ("LANG", "LANGUAGE", "LC_ALL", "LC_CTYPE", "LC_MESSAGES", "TZ")


class BenchError(harness.Fail):
    pass


class Program:
    """One contender: what to exec and what its output must look like."""

    def __init__(self, label, path, expect, kind):
        self.label = label
        self.path = path
        self.expect = expect      # "run": prompt and finish line; "empty": nothing
        self.kind = kind          # "apitest", "shell", "true" or "sleep"
        self.argv = [path, "infinity"] if kind == "sleep" else [path]


# ---------------------------------------------------------------- machine

def machine():
    model = "?"
    try:
        with open("/proc/cpuinfo") as f:
            for line in f:
                if line.startswith("model name"):
                    model = line.split(":", 1)[1].strip()
                    break
    except OSError:
        pass
    return {
        "nproc": len(os.sched_getaffinity(0)),
        "cpu": model,
        "kernel": platform.release(),
        "glibc": (os.confstr("CS_GNU_LIBC_VERSION") or "?").replace("glibc ", ""),
        "locale": " ".join(f"{k}={os.environ[k]}" for k in ENV_KEEP if k in os.environ) or "(none)",
    }


def linkage(path):
    """'static' or 'dynamic' (an ELF program interpreter is named), or 'script'."""
    with open(path, "rb") as f:
        head = f.read(64)
        if head[:2] == b"#!":
            return "script"
        if head[:4] != b"\x7fELF" or head[4] != 2:
            return "?"
        phoff = int.from_bytes(head[32:40], "little")
        phentsize = int.from_bytes(head[54:56], "little")
        phnum = int.from_bytes(head[56:58], "little")
        f.seek(phoff)
        table = f.read(phentsize * phnum)
    for i in range(phnum):
        if int.from_bytes(table[i * phentsize:i * phentsize + 4], "little") == 3:  # PT_INTERP
            return "dynamic"
    return "static"


# ---------------------------------------------------------------- helpers

def read_counter():
    data = harness.read_counter()
    if data is None:
        return 0
    try:
        return int(data)
    except ValueError:
        raise BenchError(f"{COUNTER} holds {data!r}, not a number")


def child_env():
    env = {"PATH": "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"}
    env.update({k: os.environ[k] for k in ENV_KEEP if k in os.environ})
    return env


def run_driver(args, timeout, what):
    try:
        done = subprocess.run([DRIVER, *map(str, args)], capture_output=True, text=True,
                              timeout=timeout, env=child_env())
    except subprocess.TimeoutExpired:
        harness.kill_leftovers()
        raise BenchError(f"{what}: the driver did not finish within {timeout} s; killed it")
    if done.returncode != 0:
        raise BenchError(f"{what}: {done.stderr.strip() or f'driver exit status {done.returncode}'}")
    try:
        return [int(line) for line in done.stdout.split()]
    except ValueError:
        raise BenchError(f"{what}: unexpected driver output {done.stdout[:200]!r}")


def build_driver():
    cc = subprocess.run(["cc", "-O2", "-std=c11", "-Wall", "-Wextra", "-o", DRIVER, DRIVER_SOURCE],
                        capture_output=True, text=True, timeout=120)
    if cc.returncode != 0:
        raise BenchError(f"cannot build {DRIVER_SOURCE} with cc:\n{cc.stderr}")


def no_syslog(log, what):
    """Foreground runs report on their terminal: nothing may reach the log."""
    if log.drain():
        raise BenchError(f"{what}: a foreground run wrote to the system log: "
                         f"{[m[2] for m in log.messages][:4]!r}")


def median(values):
    return statistics.median(values) if values else float("nan")


# ---------------------------------------------------------------- 1: one run

def single_runs(progs, rounds, iterations, log, say):
    samples = {p.label: [] for p in progs}
    round_medians = {p.label: [] for p in progs}
    warm = max(10, iterations // 10)
    for p in progs:     # page cache, dentries, the driver itself
        run_driver(["seq", warm, p.expect, read_counter(), *p.argv], SEQ_TIMEOUT,
                   f"warm-up of {p.label}")
    for r in range(rounds):
        for p in progs:
            times = run_driver(["seq", iterations, p.expect, read_counter(), *p.argv],
                               SEQ_TIMEOUT, f"one run, round {r + 1}, {p.label}")
            if len(times) != iterations:
                raise BenchError(f"one run, {p.label}: {len(times)} timings for {iterations} runs")
            samples[p.label] += times
            round_medians[p.label].append(median(times))
        say(f"  one run: round {r + 1}/{rounds} done")
        no_syslog(log, "one run")
    return {label: {"median_ns": median(samples[label]),
                    "round_medians_ns": round_medians[label],
                    "runs": len(samples[label])} for label in samples}


# ---------------------------------------------------------------- 2: N at once

def repeats_for(n):
    return max(1, 200 // n)


def batch_runs(progs, rounds, sizes, log, say):
    samples = {(p.label, n): [] for p in progs for n in sizes}
    for r in range(rounds):
        for n in sizes:
            for p in progs:
                samples[(p.label, n)] += run_driver(
                    ["batch", n, repeats_for(n), p.expect, read_counter(), *p.argv],
                    BATCH_TIMEOUT, f"{n} at once, round {r + 1}, {p.label}")
        say(f"  N at once: round {r + 1}/{rounds} done")
        no_syslog(log, "N at once")
    return {f"{label}@{n}": {"program": label, "n": n, "median_ns": median(t), "batches": len(t)}
            for (label, n), t in samples.items()}


# ---------------------------------------------------------------- 3: memory

def smaps_rollup(pid):
    fields = {}
    with open(f"/proc/{pid}/smaps_rollup") as f:
        for line in f:
            m = re.match(r"(\w+):\s+(\d+) kB", line)
            if m:
                fields[m.group(1)] = int(m.group(2))
    return fields


def shell_waits(pid):
    """The shell yardstick has its traps for SIGHUP, SIGINT and SIGTERM and has
    started the sleep it waits for."""
    st = harness.proc_status(pid)
    if st is None or int(st["SigCgt"], 16) & harness.HANDLED_MASK != harness.HANDLED_MASK:
        return False
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return bool(f.read().split())
    except FileNotFoundError:
        return False


def wait_until_waiting(proc, kind, deadline):
    """Until the run sits in its wait: apitest's key reader takes SIGHUP, SIGINT
    and SIGTERM, the shell has its traps and its sleep, and every thread is
    asleep."""
    if kind == "apitest":
        harness.wait_handlers(proc.pid, deadline, proc=proc)
    while kind == "shell" and not shell_waits(proc.pid):
        if proc.poll() is not None:
            raise BenchError(f"pid {proc.pid} ended while it should wait (status {proc.status})")
        if deadline.passed():
            raise BenchError(f"the shell yardstick (pid {proc.pid}) did not start waiting in time")
        time.sleep(0.002)
    harness.wait_all_threads(proc, "S", "settle into its wait", deadline)


def waiting_memory(prog, count, log):
    """COUNT runs waiting side by side; medians of their memory figures."""
    def setup():
        os.setsid()
        null = os.open("/dev/null", os.O_RDWR)
        for fd in (0, 1, 2):
            os.dup2(null, fd)
        os.close(null)

    first = read_counter()
    subprocess.run(["sync"], check=True, timeout=120)
    procs = []
    try:
        for _ in range(count):
            procs.append(harness.spawn(prog.argv[1:], setup, argv0=prog.path, exec_path=prog.path))
        deadline = harness.Deadline(60)
        for p in procs:
            wait_until_waiting(p, prog.kind, deadline)
        time.sleep(0.05)    # let start-up pages settle before reading
        figures = []
        for p in procs:
            rollup = smaps_rollup(p.pid)
            threads = int(harness.proc_status(p.pid)["Threads"])
            figures.append((rollup["Pss"], rollup["Private_Dirty"], threads))
        if log.drain():
            raise BenchError(f"waiting {prog.label} logged before any signal: "
                             f"{[m[2] for m in log.messages][:4]!r}")
        for p in procs:
            os.kill(p.pid, signal.SIGTERM)
        if prog.kind == "sleep":
            for p in procs:
                p.wait(deadline, prog.label)
        else:
            check_ended_by_signal(prog, procs, first, count, log, deadline)
    finally:
        for p in procs:
            p.kill()
        harness.kill_leftovers()
    return {"pss_kb": median([f[0] for f in figures]),
            "private_dirty_kb": median([f[1] for f in figures]),
            "threads": median([f[2] for f in figures]),
            "runs": count}


def check_ended_by_signal(prog, procs, first, count, log, deadline):
    """Each run logged 'is terminating' and its finish line and exited 0;
    the numbers are FIRST .. FIRST+COUNT-1, each once."""
    lines = 2 * count
    # The shell's lines come from logger, not from the run itself: count the
    # datagrams rather than asking for two from each pid.
    log.wait_for(lines, procs, deadline)
    for p in procs:
        if p.wait(deadline, prog.label) != 0:
            raise BenchError(f"{prog.label} (pid {p.pid}) exit status {p.status} after SIGTERM")
    got = {}
    for _, priority, body in log.messages:
        m = FINISH_RE.fullmatch(body)
        if not m or priority != 13:
            raise BenchError(f"{prog.label}: unexpected syslog line {priority} {body!r}")
        got.setdefault(int(m.group(1)), []).append(m.group(2))
    if sorted(got) != list(range(first, first + count)):
        raise BenchError(f"{prog.label}: numbers in the log are not {first}..{first + count - 1} "
                         f"each once: {sorted(got)[:10]}...")
    for n, kinds in got.items():
        if kinds != [b"is terminating", "は終了しました".encode()]:
            raise BenchError(f"{prog.label}: run {n} logged {kinds!r}")
    log.messages.clear()


# ---------------------------------------------------------------- report

def ms(ns):
    return f"{ns / 1e6:8.3f}"


def report(result, out):
    m = result["machine"]
    w = out.write
    w(f"machine: {m['nproc']} CPUs ({m['cpu']}), kernel {m['kernel']}, glibc {m['glibc']}, "
      f"locale {m['locale']}\n")
    for p in result["programs"]:
        w(f"  {p['label']:<10} {p['path']} ({p['linkage']})\n")
    apitests = [p["label"] for p in result["programs"] if p["kind"] == "apitest"]
    shell = next(p["label"] for p in result["programs"] if p["kind"] == "shell")
    true = next(p["label"] for p in result["programs"] if p["kind"] == "true")

    one = result["one_run"]
    s = result["settings"]
    w(f"\n1. one complete run, foreground of its own pty, stdin /dev/null\n"
      f"   ({s['rounds']} rounds x {s['iterations']} runs, programs interleaved)\n")
    w(f"  {'program':<10} {'median ms':>9}  round medians ms (min .. max)\n")
    for label, r in one.items():
        rm = r["round_medians_ns"]
        w(f"  {label:<10} {ms(r['median_ns']):>9}  {min(rm) / 1e6:.3f} .. {max(rm) / 1e6:.3f}\n")
    for a in apitests:
        w(f"  {a} / {true}: {one[a]['median_ns'] / one[true]['median_ns']:.2f}    "
          f"{shell} / {a}: {one[shell]['median_ns'] / one[a]['median_ns']:.2f}"
          + "".join(f"    {a} / {b}: {one[a]['median_ns'] / one[b]['median_ns']:.2f}"
                    for b in apitests[:1] if b != a) + "\n")

    batch = result["at_once"]
    w(f"\n2. N runs at once, each in the foreground of its own pty, stdin /dev/null,\n"
      f"   released together by a gate; timed until all are reaped\n"
      f"   ({s['batch_rounds']} rounds; batches per round "
      f"{', '.join(f'N={n}: {repeats_for(n)}' for n in s['sizes'])})\n")
    w(f"  {'N':>5}  {'program':<10} {'median ms':>9}  {'per run us':>10}  {'/ ' + true:>8}\n")
    for n in s["sizes"]:
        base = batch[f"{true}@{n}"]["median_ns"]
        for p in result["programs"]:
            r = batch[f"{p['label']}@{n}"]
            w(f"  {n:>5}  {p['label']:<10} {ms(r['median_ns']):>9}  "
              f"{r['median_ns'] / n / 1e3:>10.1f}  {r['median_ns'] / base:>8.2f}\n")

    mem = result["waiting"]
    w(f"\n3. one waiting run's memory, {s['waiting']} waiting side by side in the background\n"
      f"   (own session, stdio /dev/null; medians; sync before)\n")
    w(f"  {'program':<14} {'Pss kB':>8} {'Private_Dirty kB':>17} {'Threads':>8}\n")
    for label, r in mem.items():
        w(f"  {label:<14} {r['pss_kb']:>8g} {r['private_dirty_kb']:>17g} {r['threads']:>8g}\n")
    w(f"  ({shell}: the shell process alone, not its sleep child)\n")


# ---------------------------------------------------------------- main

def parse_args(argv):
    ap = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    ap.add_argument("--binary", action="append",
                    help="apitest to measure (repeat to compare builds; "
                         "default build/release/apitest)")
    ap.add_argument("--rounds", type=int, default=7, help="rounds of one-run timing (7)")
    ap.add_argument("--iterations", type=int, default=300, help="runs per program per round (300)")
    ap.add_argument("--batch-rounds", type=int, default=5, help="rounds of N-at-once timing (5)")
    ap.add_argument("--sizes", default="10,100,1000", help="values of N (10,100,1000)")
    ap.add_argument("--waiting", type=int, default=100, help="runs waiting side by side (100)")
    ap.add_argument("--long", action="store_true",
                    help="a longer run: 15 rounds of 500, 11 batch rounds")
    ap.add_argument("--json", action="store_true", help="print the figures as JSON instead")
    args = ap.parse_args(argv)
    if args.long:
        args.rounds, args.iterations, args.batch_rounds = 15, 500, 11
    args.sizes = [int(n) for n in args.sizes.split(",")]
    if min(args.rounds, args.iterations, args.batch_rounds, args.waiting, *args.sizes) < 1:
        ap.error("counts must be at least 1")
    return args


def contenders(binaries):
    progs = []
    for i, path in enumerate(binaries):
        real = os.path.realpath(path)
        if not (os.path.isfile(real) and os.access(real, os.X_OK)):
            raise BenchError(f"{path} is not an executable file (build it first: "
                             f"cmake --preset release && cmake --build --preset release)")
        if real.startswith(("/tmp/", "/dev/")):
            raise BenchError(f"{path}: /tmp and /dev are private in the benchmark; "
                             f"put the binary elsewhere")
        label = "apitest" if len(binaries) == 1 else f"apitest{i + 1}"
        progs.append(Program(label, real, "run", "apitest"))
    progs.append(Program("true", "/bin/true", "empty", "true"))
    progs.append(Program("shell", SHELL_YARDSTICK, "run", "shell"))
    return progs


def measure_all(args, progs):
    """Every figure, measured in the benchmark's private namespace."""
    # Syslog checks each datagram's identity against the binary's name.
    harness.BINARY = types.SimpleNamespace(name="apitest")
    log = harness.Syslog()
    build_driver()
    say = (lambda text: print(text, file=sys.stderr, flush=True))
    result = {
        "machine": machine(),
        "settings": {"rounds": args.rounds, "iterations": args.iterations,
                     "batch_rounds": args.batch_rounds, "sizes": args.sizes,
                     "waiting": args.waiting},
        "programs": [{"label": p.label, "path": p.path, "kind": p.kind,
                      "linkage": linkage(p.path)} for p in progs],
    }
    say("1. one complete run")
    result["one_run"] = single_runs(progs, args.rounds, args.iterations, log, say)
    say("2. N runs at once")
    result["at_once"] = batch_runs(progs, args.batch_rounds, args.sizes, log, say)
    say("3. memory of waiting runs")
    sleeper = Program("sleep inf", "/bin/sleep", "empty", "sleep")
    result["waiting"] = {p.label: waiting_memory(p, args.waiting, log)
                         for p in progs + [sleeper] if p.kind != "true"}
    return result


def main(argv):
    args = parse_args(argv[1:])
    try:
        progs = contenders(args.binary or [os.path.join(TOP, "build", "release", "apitest")])
        for tool in ("flock", "logger", "cc", "sync", "sleep"):
            if not any(os.access(os.path.join(d, tool), os.X_OK)
                       for d in child_env()["PATH"].split(":")):
                raise BenchError(f"{tool} is missing (tools/install-deps installs it)")
        harness.become_subreaper()
        result = harness.in_isolation(lambda: measure_all(args, progs), "bench", timeout=None)
    except (harness.Fail, harness.Skip, OSError) as e:
        print(f"bench: {e}", file=sys.stderr)
        return 1

    if args.json:
        json.dump(result, sys.stdout, indent=2, ensure_ascii=False)
        print()
    else:
        report(result, sys.stdout)
    return 0


if __name__ == "__main__":
    sys.exit(main(sys.argv))
