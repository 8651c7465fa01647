#!/usr/bin/python3
"""How soon a run ends under an unbroken SIGTERM storm, and how many lines it
writes meanwhile.

    python3 bench/signal_storm.py [--binary PATH]... [--runs 20] [--storm 3]

Needs root: every run is in a private mount namespace with its own /tmp and
/dev/log, as in the end-to-end tests.  Each run waits (in the foreground of a
fresh pty, or in the background with stdout a pipe) until a storm process
sends it SIGTERM without pause for STORM seconds at most.  In the background
the system log is read only every 10 ms, as a busy log daemon would, until
the storm is over; after that it is read at once, so that what a run still
has to write comes out quickly.

Reports, for each binary and mode: how many runs ended while the storm was
still going, the time from the first signal to the run's exit (median and
worst), and the number of "is terminating" lines it wrote (median and most).
"""

import argparse
import os
import select
import statistics
import sys
import threading
import time

HERE = os.path.dirname(os.path.realpath(__file__))
sys.path.insert(0, os.path.join(os.path.dirname(HERE), "tests", "e2e"))
import harness  # noqa: E402  (isolation, spawning, the private syslog socket)

LOG_READ_EVERY = 0.010
TERMINATING = b"is terminating"


class SlowReader(threading.Thread):
    """Drains the log every 10 ms while `slow` is set, at once afterwards."""

    def __init__(self, log):
        super().__init__(daemon=True)
        self.log = log
        self.slow = True
        self.done = False

    def run(self):
        while not self.done:
            if self.slow:
                time.sleep(LOG_READ_EVERY)
            else:
                select.select([self.log.sock], [], [], 0.01)
            self.log.drain()


def wait_out(proc, storm, limit, on_turn=lambda: None):
    """Seconds from the storm's first signal until PROC exits, and whether the
    storm was still going then."""
    deadline = harness.Deadline(limit)
    while not harness.ended(proc):
        if deadline.passed():
            raise harness.Fail(f"run (pid {proc.pid}) did not end in {limit:.0f} s")
        on_turn()
    return time.monotonic() - storm.started, storm.going()


def background_run(limit):
    if os.path.exists("/dev/log"):     # the private one of the run before
        os.unlink("/dev/log")
    log = harness.Syslog()
    reader = SlowReader(log)
    reader.start()
    proc = harness.start_background()
    harness.wait_handlers(proc.pid, proc=proc)
    storm = harness.SignalStorm(proc.pid, limit)

    def turn():
        if not storm.going():
            reader.slow = False
        time.sleep(0.0002)

    try:
        took, during = wait_out(proc, storm, limit + 600, turn)
    finally:
        storm.stop()
    proc.wait()
    reader.done = True      # what the run sent is queued by now: drained below
    reader.join()
    log.drain()
    lines = [body for _, _, body in log.messages]
    return took, during, sum(TERMINATING in line for line in lines)


def foreground_run(limit):
    result = {}

    def act(proc, master):
        storm = harness.SignalStorm(proc.pid, limit)
        seen = []

        def turn():     # keep the pty from filling up under a flood of lines
            r, _, _ = select.select([master], [], [], 0.0002)
            if r:
                try:
                    seen.append(os.read(master, 65536))
                except OSError:     # EIO: the run has closed the terminal
                    time.sleep(0.0002)

        try:
            result["took"], result["during"] = wait_out(proc, storm, limit + 600, turn)
        finally:
            storm.stop()
        result["seen"] = b"".join(seen)

    _, rest = harness.run_foreground(act=act)
    return result["took"], result["during"], (result["seen"] + rest).count(TERMINATING)


MODES = {"foreground": foreground_run, "background": background_run}


def measure(path, mode, runs, limit):
    """RUNS runs of MODE in one private namespace; their results."""
    def body():
        harness.BINARY = harness.Binary(path)
        return [MODES[mode](limit) for _ in range(runs)]

    try:
        return harness.in_isolation(body, f"{path} {mode}", timeout=None)
    except (harness.Fail, harness.Skip) as e:
        raise SystemExit(f"{path} {mode}: measurement failed: {e}")


def summary(results):
    took = [r[0] * 1000 for r in results]
    lines = [r[2] for r in results]
    during = sum(r[1] for r in results)
    return (f"ended during the storm {during}/{len(results)}; "
            f"ms to end median {statistics.median(took):.1f} worst {max(took):.1f}; "
            f"'is terminating' lines median {statistics.median(lines):.0f} most {max(lines)}")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", action="append", default=[])
    parser.add_argument("--runs", type=int, default=20)
    parser.add_argument("--storm", type=float, default=3.0, help="seconds a storm lasts at most")
    args = parser.parse_args()
    binaries = args.binary or [os.path.join(os.path.dirname(HERE), "build/release/apitest")]
    for path in binaries:
        for mode in MODES:
            print(f"{path} {mode}: {summary(measure(path, mode, args.runs, args.storm))}",
                  flush=True)
    return 0


if __name__ == "__main__":
    sys.exit(main())
