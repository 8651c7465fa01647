#!/usr/bin/python3
"""Fault and stress tests of apitest, run against the built binary.

    python3 stress.py --list               "CASE LABELS TIMEOUT" per line
    python3 stress.py --binary PATH CASE   run one case: exit 0 pass, 1 fail, 77 skip

The cases run on harness.py, as e2e.py's do: every row in a forked child
with a mount namespace, /tmp and /dev/log of its own.  Fault cases take away
what a run needs (space in /tmp, the right to start a thread) or hand it a
counter it cannot use; stress cases start hundreds of runs and signals at
once and check that no number is handed out twice and no run hangs.

Random choices come from a fixed seed, printed by each row; set
APITEST_STRESS_SEED to replay another one.  The figures a stress row prints
(counts, seconds) are for reading only: nothing here asserts a time.
"""

import collections
import ctypes
import errno
import locale
import os
import random
import re
import resource
import shutil
import signal
import statistics
import sys
import time

from harness import (COUNTER, LOST_SIGNAL_GRACE, NOBODY, PROMPT_LINE, STORM_LIMIT,
                     TERMINATION_SIGNALS, Deadline, Fail, Proc, SharedStdio, SignalStorm, Skip,
                     Syslog, become_nobody, check_background_end, check_ending_lines,
                     check_first_terminating, defers_signals, end_and_collect, ended, expect,
                     finished, key_reader_takes_signals, main, mount, need_second_user,
                     no_leak_check, read_all, read_counter, run_foreground, run_piped,
                     skip_under_emulator, start_background, start_together, terminating,
                     tty_lines, wait_handlers, write_counter)

SEED = int(os.environ.get("APITEST_STRESS_SEED", "20240611"))

ERR_WRITE = b"***ERROR***:[0] /tmp/apitest write error\n"


def no_thread_line(n):
    """The exception line of run N whose key reader could not start."""
    return f"test [{n}] Exception raised:Resource temporarily unavailable".encode()


def rng_for(name):
    """A random source of its own for each row, from the printed seed."""
    print(f"{name}: seed {SEED} (APITEST_STRESS_SEED={SEED} replays it)", flush=True)
    return random.Random(f"{SEED}:{name}")


def report(name, text, since):
    print(f"{name}: {text} in {time.monotonic() - since:.2f} s", flush=True)


def counter_number():
    """The counter file's contents, which must be a number and nothing else."""
    text = read_counter()
    if text is None or not re.fullmatch(rb"\d+", text):
        raise Fail(f"{COUNTER} afterwards: expected only digits, got {text!r}")
    return int(text)


def check_once_each(numbers, what):
    """No number among NUMBERS was handed out to more than one run."""
    twice = sorted({n for n in numbers if numbers.count(n) > 1})
    if twice:
        raise Fail(f"{what}: numbers handed out to more than one run: {twice[:10]}"
                   + (" ..." if len(twice) > 10 else ""))


def fg_body(got, what):
    """The lines after the prompt on the pty master, each checked to be whole."""
    head = tty_lines(PROMPT_LINE)
    if not got.startswith(head):
        raise Fail(f"{what}: expected the prompt first, got {got!r}")
    body = got[len(head):]
    if not body.endswith(b"\r\n"):
        raise Fail(f"{what}: output does not end with a whole line: {body!r}")
    return body[:-2].split(b"\r\n")


# ---------------------------------------------------------------- /tmp full

def fill_tmp():
    """Take every free block of /tmp; then prove a one-byte write finds no room."""
    with open("/tmp/filler", "wb", buffering=0) as f:
        try:
            while True:
                f.write(b"\0" * 4096)
        except OSError as e:
            if e.errno != errno.ENOSPC:
                raise
    try:
        with open("/tmp/room-probe", "wb", buffering=0) as f:
            f.write(b"1")
    except OSError as e:
        if e.errno != errno.ENOSPC:
            raise
    else:
        raise Fail("/tmp still took a one-byte file after it was filled")
    finally:
        os.unlink("/tmp/room-probe")


# name: (counter file before or None, what the run prints, exit status, file afterwards)
TMP_FULL_ROWS = {
    # No page is left for the first byte of a new file.
    "no_counter_file": (None, tty_lines(ERR_WRITE[:-1]), 255, b""),
    "empty_counter_file": (b"", tty_lines(ERR_WRITE[:-1]), 255, b""),
    # tmpfs gives a file whole pages: "10" goes in the page that held "9".
    "counter_9_grows_to_10": (b"9", tty_lines(PROMPT_LINE, finished(9)), 0, b"10"),
}


def tmp_full(row):
    """With /tmp full a run that cannot store the next number says so and leaves
    no text but digits behind; one whose number still fits in its page runs."""
    before, want, status_wanted, after = TMP_FULL_ROWS[row]
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777,size=16k")
    if before is not None:
        write_counter(before)
    fill_tmp()
    log = Syslog()
    status, got = run_foreground(stdin="/dev/null", prompt=False)
    expect(f"terminal output with /tmp full and {COUNTER} {before!r}", want, got)
    expect("exit status", status_wanted, status)
    left = read_counter()
    if left is None or not re.fullmatch(rb"\d*", left):
        raise Fail(f"{COUNTER} afterwards: expected empty or digits, got {left!r}")
    expect(f"contents of {COUNTER} afterwards", after, left)
    log.drain()
    expect("syslog datagrams", [], log.messages)


# ---------------------------------------------------------------- no thread

def no_more_processes():
    # RLIMIT_NPROC binds only a user other than root, and only if set after the
    # switch: set before it, the switch itself marks the process as over the
    # limit and execve fails.
    resource.setrlimit(resource.RLIMIT_NPROC, (0, 0))
    # LeakSanitizer stops the world from a task of its own, which the limit
    # denies.
    no_leak_check()


def skip_under_the_emulator():
    skip_under_emulator("RLIMIT_NPROC 0 under an emulator")


def check_fork_fails_under_the_limit():
    """The setup the runs get, applied in a probe that then tries one fork."""
    need_second_user()
    pid = os.fork()
    if pid == 0:
        code = 2
        try:
            become_nobody()
            no_more_processes()
            try:
                child = os.fork()
            except BlockingIOError:
                code = 0
            else:
                if child == 0:
                    os._exit(0)
                os.waitpid(child, 0)
                code = 1
        finally:
            os._exit(code)
    status = Proc(pid).wait(what="fork probe")
    if status == 1:
        raise Fail("as nobody with RLIMIT_NPROC 0 a fork still succeeded: the runs below "
                   "would not prove anything about a failed thread start")
    expect("exit status of the fork probe (0: fork failed with EAGAIN)", 0, status)


def check_counter_owned_by_nobody(after):
    expect(f"contents of {COUNTER} afterwards", after, read_counter())
    expect(f"owner of {COUNTER} afterwards", NOBODY, os.stat(COUNTER).st_uid)


def counter_of_nobody_at(n):
    """Run N next: from no counter file for 0, else from the file an earlier run
    of nobody left holding N."""
    need_second_user()
    if n:
        write_counter(str(n).encode())
        os.chown(COUNTER, NOBODY, NOBODY)


def no_thread_foreground(n=0):
    skip_under_the_emulator()
    counter_of_nobody_at(n)
    check_fork_fails_under_the_limit()
    status, got = run_foreground(stdin="/dev/null", as_nobody=True, then=no_more_processes)
    # 255 is exit(-1): a run that aborted would show -SIGABRT here.
    expect("terminal output when no thread can start",
           tty_lines(PROMPT_LINE, no_thread_line(n)), got)
    expect("exit status when no thread can start", 255, status)
    check_counter_owned_by_nobody(str(n + 1).encode())


def no_thread_background(n=0):
    skip_under_the_emulator()
    counter_of_nobody_at(n)
    check_fork_fails_under_the_limit()
    log = Syslog()
    status, out, err = run_piped(as_nobody=True, then=no_more_processes)
    expect("stdout in the background when no thread can start", b"", out)
    expect("stderr in the background when no thread can start", b"", err)
    expect("exit status when no thread can start", 255, status)
    log.drain()
    expect("syslog lines (priority, text)", [(13, no_thread_line(n))],
           [(prio, body) for _, prio, body in log.messages])
    check_counter_owned_by_nobody(str(n + 1).encode())


def nobody_without_the_limit():
    # The same run as in "foreground" but without the limit: what fails there
    # is the thread, not the user or the copy of the binary.
    status, got = run_foreground(stdin="/dev/null", as_nobody=True)
    expect("terminal output as nobody with no limit", tty_lines(PROMPT_LINE, finished(0)), got)
    expect("exit status as nobody with no limit", 0, status)
    check_counter_owned_by_nobody(b"1")


NO_THREAD_ROWS = {
    "foreground": no_thread_foreground,
    "background": no_thread_background,
    # The line shows the run's own number.
    "foreground_as_run_41": lambda: no_thread_foreground(41),
    "background_as_run_41": lambda: no_thread_background(41),
    "nobody_without_the_limit_finishes": nobody_without_the_limit,
}


def no_thread(row):
    """A run that cannot start its key reader reports the exception and exits 255,
    without the finish line and without aborting."""
    NO_THREAD_ROWS[row]()


# The C library's locale without a language, copied under a German name
# into a LOCPATH of the case's own: a locale that is neither C nor
# C.UTF-8, under which the C library honours LANGUAGE and LC_MESSAGES
# (glibc 2.41 ignores LANGUAGE in both of those), with no German locale
# installed on the machine.
C_UTF8_LOCALE = "/usr/lib/locale/C.utf8"
GERMAN_LOCALE = "de_DE.UTF-8"


def german_locale_environment():
    """Makes the German locale in the case's /tmp, readable by nobody, and sets
    the environment that selects it for the case and the runs it starts."""
    if not os.path.isdir(C_UTF8_LOCALE):
        raise Skip(f"no {C_UTF8_LOCALE} here to copy a locale from (Debian's libc-bin has it)")
    locales = "/tmp/locales"
    os.mkdir(locales)
    os.chmod(locales, 0o755)
    shutil.copytree(C_UTF8_LOCALE, f"{locales}/{GERMAN_LOCALE}")
    os.environ.update(LOCPATH=locales, LC_ALL=GERMAN_LOCALE, LANGUAGE="de")


def no_thread_in_german(row):
    """The locale comes from the environment: with LC_ALL and LANGUAGE naming
    German, the description of the failed thread start is the C library's
    German text."""
    libc = ctypes.CDLL(None)
    libc.strerror.restype = ctypes.c_char_p
    english = libc.strerror(errno.EAGAIN)
    german_locale_environment()
    locale.setlocale(locale.LC_ALL, "")
    german = libc.strerror(errno.EAGAIN)
    if german == english:
        raise Skip("the C library has no German text for EAGAIN here (Debian's libc-l10n)")
    skip_under_the_emulator()
    check_fork_fails_under_the_limit()
    status, got = run_foreground(stdin="/dev/null", as_nobody=True, then=no_more_processes)
    expect(f"terminal output when no thread can start, with LC_ALL={GERMAN_LOCALE}",
           tty_lines(PROMPT_LINE, b"test [0] Exception raised:" + german), got)
    expect("exit status when no thread can start", 255, status)


# ---------------------------------------------------------------- many runs

MANY_RUNS = 500
KILLED_RUNS = 200
KILL_WITHIN = 0.005


def many_concurrent_runs(row):
    """500 runs started at once from no counter file get 0..499, each once."""
    started = time.monotonic()
    log = Syslog()
    shared = SharedStdio()
    runs = start_together(MANY_RUNS, shared)
    deadline = Deadline(40)
    numbers = end_and_collect(runs, log, deadline)
    shared.check(deadline)
    check_once_each(numbers, f"the {MANY_RUNS} runs")
    missing = sorted(set(range(MANY_RUNS)) - set(numbers))
    if missing:
        raise Fail(f"numbers below {MANY_RUNS} that no run got: {missing[:10]}"
                   + (" ..." if len(missing) > 10 else ""))
    expect(f"contents of {COUNTER} afterwards", str(MANY_RUNS).encode(), read_counter())
    report("many_concurrent_runs", f"{MANY_RUNS} runs got 0..{MANY_RUNS - 1} and left "
           f"{MANY_RUNS}", started)


def start_released(shared):
    """A background run let go to exec at once, and that moment: the random
    moments below count from there, so that they fall before the exec, in the
    program's start-up, or during its wait."""
    gate = os.pipe()
    proc = start_background(gate=gate, shared=shared)
    os.close(gate[0])
    os.close(gate[1])
    return proc, time.monotonic()


def fire_due(kills, now):
    """SIGKILL to each run in KILLS whose moment has come; returns the rest."""
    rest = []
    for due, proc in kills:
        if due <= now:
            os.kill(proc.pid, signal.SIGKILL)
        else:
            rest.append((due, proc))
    return rest


def concurrent_runs_with_kills(row):
    """While 500 runs start at once, 200 more are killed at random moments: the
    counter stays a number, above every number handed out, and no number is
    handed out twice."""
    rng = rng_for("concurrent_runs_with_kills")
    started = time.monotonic()
    log = Syslog()
    shared = SharedStdio()
    survivors = start_together(MANY_RUNS, shared)
    killed, kills = [], []
    for _ in range(KILLED_RUNS):
        proc, begun = start_released(shared)
        killed.append(proc)
        kills.append((begun + rng.uniform(0, KILL_WITHIN), proc))
        kills = fire_due(kills, time.monotonic())
    deadline = Deadline(40)
    while kills:
        if deadline.passed():
            raise Fail("the SIGKILLs were not all sent in time")
        kills = fire_due(kills, time.monotonic())
    for proc in killed:
        status = proc.wait(deadline, "a run sent SIGKILL")
        out = read_all(proc.stdout, deadline)
        os.close(proc.stdout)
        expect(f"how the run sent SIGKILL ended (pid {proc.pid})", -signal.SIGKILL, status)
        expect(f"stdout of the run sent SIGKILL (pid {proc.pid})", b"", out)

    numbers = end_and_collect(survivors, log, deadline)
    shared.check(deadline)
    expect("syslog datagrams from the killed runs", [],
           [m for m in log.messages if m[0] in {p.pid for p in killed}])
    check_once_each(numbers, "the runs that reported a number")
    final = counter_number()
    if final <= max(numbers):
        raise Fail(f"{COUNTER} holds {final}, not above the largest number handed out, "
                   f"{max(numbers)}")
    if not MANY_RUNS <= final <= MANY_RUNS + KILLED_RUNS:
        raise Fail(f"{COUNTER} holds {final}: expected {MANY_RUNS} up to "
                   f"{MANY_RUNS + KILLED_RUNS} after that many runs")
    report("concurrent_runs_with_kills",
           f"{MANY_RUNS} survivors got distinct numbers below {final}; {KILLED_RUNS} runs "
           f"killed, {final - MANY_RUNS} of them after taking a number", started)


# ---------------------------------------------------------------- signals

SIGNAL_BURST = 1000
# The number the burst and the storm runs get: their lines must show it, not 0.
SIGNALLED_RUN = 300


def start_at_signalled_run():
    write_counter(str(SIGNALLED_RUN).encode())


def check_counter_after_signalled_run():
    expect(f"contents of {COUNTER} afterwards", str(SIGNALLED_RUN + 1).encode(), read_counter())


def burst(rng, pid, count):
    for sig in [rng.choice(TERMINATION_SIGNALS) for _ in range(count)]:
        os.kill(pid, sig)   # a run that has exited is a zombie until reaped


def signal_burst_background():
    rng = rng_for("signal_burst[background]")
    started = time.monotonic()
    log = Syslog()
    start_at_signalled_run()
    proc = start_background()
    wait_handlers(proc.pid, proc=proc)
    burst(rng, proc.pid, SIGNAL_BURST)
    log.wait_for(2, [proc])
    check_background_end(proc)
    lines = log.of(proc.pid)
    expect("syslog lines at a priority other than 13", [], [l for l in lines if l[0] != 13])
    count = check_first_terminating([body for _, body in lines], SIGNALLED_RUN,
                                    "syslog lines after the burst")
    check_counter_after_signalled_run()
    report("signal_burst[background]",
           f"{SIGNAL_BURST} signals gave {count} 'is terminating' lines and one finish line",
           started)


def signal_burst_foreground():
    rng = rng_for("signal_burst[foreground]")
    started = time.monotonic()
    seen = []

    def act(proc, master):
        burst(rng, proc.pid, SIGNAL_BURST)
        seen.append(read_all(master))

    start_at_signalled_run()
    status, got = run_foreground(act=act)
    expect("exit status after the burst", 0, status)
    lines = fg_body(tty_lines(PROMPT_LINE) + b"".join(seen) + got[len(tty_lines(PROMPT_LINE)):],
                    "terminal output after the burst")
    count = check_first_terminating(lines, SIGNALLED_RUN, "terminal output after the burst")
    check_counter_after_signalled_run()
    report("signal_burst[foreground]",
           f"{SIGNAL_BURST} signals gave {count} 'is terminating' lines and one finish line",
           started)


SIGNAL_BURST_ROWS = {"background": signal_burst_background, "foreground": signal_burst_foreground}

LOG_READ_EVERY = 0.010  # the slow log reader's pace


def end_under_storm(proc, each_round=lambda: None, what="run"):
    """Storms PROC with SIGTERM until it exits; fails unless it exits while the
    storm is still going.  EACH_ROUND runs while waiting (a log reader's turn)."""
    storm = SignalStorm(proc.pid, STORM_LIMIT)
    try:
        deadline = Deadline(STORM_LIMIT / 2)
        while not ended(proc):
            if not storm.going():
                raise Fail(f"the SIGTERM storm at the {what} stopped early "
                           f"(status {storm.proc.status})")
            if deadline.passed():
                raise Fail(f"the {what} did not end within {STORM_LIMIT / 2:.0f} s of a "
                           f"SIGTERM storm")
            each_round()
        took = time.monotonic() - storm.started
        if not storm.going():
            raise Fail(f"the SIGTERM storm stopped before the {what} ended")
    finally:
        storm.stop()
    return took


def signal_storm_background():
    log = Syslog()
    start_at_signalled_run()
    proc = start_background()
    wait_handlers(proc.pid, proc=proc)
    took = end_under_storm(proc, lambda: (time.sleep(LOG_READ_EVERY), log.drain()),
                           "background run")
    check_background_end(proc)
    log.drain()
    lines = log.of(proc.pid)
    stray = [line for line in lines if line[0] != 13]
    expect("syslog lines at a priority other than 13", [], stray)
    count = check_first_terminating([body for _, body in lines], SIGNALLED_RUN,
                                    "syslog lines under the storm")
    check_counter_after_signalled_run()
    print(f"signal_storm[background]: ended {took * 1000:.1f} ms after the storm began, with "
          f"{count} 'is terminating' lines", flush=True)


def signal_storm_foreground():
    took = []

    def act(proc, master):
        took.append(end_under_storm(proc, lambda: time.sleep(0.001), "foreground run"))

    start_at_signalled_run()
    status, got = run_foreground(act=act)
    expect("exit status after the storm", 0, status)
    count = check_first_terminating(fg_body(got, "terminal output after the storm"),
                                    SIGNALLED_RUN, "terminal output after the storm")
    check_counter_after_signalled_run()
    print(f"signal_storm[foreground]: ended {took[0] * 1000:.1f} ms after the storm began, "
          f"with {count} 'is terminating' lines", flush=True)


SIGNAL_STORM_ROWS = {"background": signal_storm_background,
                     "foreground": signal_storm_foreground}


def signal_storm(row):
    """An unbroken SIGTERM storm at a waiting run, whose log is read only every
    10 ms in the background: the run ends while the storm goes on, with at most
    MAX_TERMINATING_LINES lines before its one finish line."""
    SIGNAL_STORM_ROWS[row]()


def signal_burst(row):
    """1000 mixed termination signals at one waiting run: one whole finish line,
    status 0, no crash."""
    SIGNAL_BURST_ROWS[row]()


SIGTERM_RUNS = 500
IN_FLIGHT = 8
# The moments are taken from what this build needs to get its handlers in,
# timed in the case: a ThreadSanitizer build needs ten times as long as a
# release build, and a loaded machine longer than an idle one. Every
# TIMED_EVERY-th run (and each of the first TIMED_FIRST) is timed from its
# release until its key reader takes the signals (from then on a signal is
# handled, see key_reader_takes_signals), and only then sent SIGTERM; the
# others get theirs at a random moment up to twice the median of the last
# TIMINGS_KEPT timings, so that about half of them come before the handlers
# are in and half after, on every build and machine.
TIMED_EVERY = 10
TIMED_FIRST = 3
TIMINGS_KEPT = 5


def end_of_early_sigterm(proc, log, numbers, deadline):
    """Checks one run sent SIGTERM at a random moment; returns how it ended."""
    status = proc.wait(deadline, "a run sent SIGTERM")
    out = read_all(proc.stdout, deadline)
    os.close(proc.stdout)
    expect(f"stdout of the run sent SIGTERM (pid {proc.pid})", b"", out)
    log.drain()
    lines = log.take(proc.pid)
    if status == -signal.SIGTERM:
        expect(f"syslog lines of the run that SIGTERM killed (pid {proc.pid})", [], lines)
        return "killed"
    if status != 0:
        raise Fail(f"run sent SIGTERM (pid {proc.pid}) ended with status {status}: expected "
                   f"death by SIGTERM or exit status 0; syslog lines {lines!r}")
    m = re.fullmatch(rb"test \[(\d+)\] is terminating", lines[0][1]) if lines else None
    n = int(m.group(1)) if m else -1
    # A run sent SIGTERM twice may report both.
    reported = 2 if proc.resent and lines[1:2] == [(13, terminating(n))] else 1
    expect(f"syslog lines of the run that handled SIGTERM (pid {proc.pid})",
           [(13, terminating(n))] * reported + [(13, finished(n))], lines)
    numbers.append(n)
    return "handled"


class EarlySigterms:
    """The runs of sigterm_at_random_moments in flight, and the signals due to
    them. `tend` sends what is due; it is called between two starts as well,
    since a start (a fork of this process) takes longer than a run of a fast
    build needs to get its handlers in."""

    def __init__(self, rng):
        self.rng = rng
        self.in_flight = []
        self.timings = collections.deque(maxlen=TIMINGS_KEPT)
        self.latest = 0.0       # the latest moment drawn, after the start
        self.resent = 0

    def ready(self):
        return len(self.timings) >= TIMED_FIRST

    def start(self, shared, timed):
        proc, proc.begun_at = start_released(shared)
        proc.timed = timed
        proc.sent = proc.resent = False
        proc.unseen_at = proc.begun_at      # the last look that found no handlers
        if not timed:
            after = self.rng.uniform(0, 2 * statistics.median(self.timings))
            proc.due = proc.begun_at + after
            self.latest = max(self.latest, after)
        self.in_flight.append(proc)

    def tend(self):
        for proc in self.in_flight:
            now = time.monotonic()
            if proc.sent:
                if defers_signals() and not proc.resent and \
                        now - proc.sent_at > LOST_SIGNAL_GRACE and proc.poll() is None:
                    os.kill(proc.pid, signal.SIGTERM)
                    proc.resent = True
                    self.resent += 1
            elif proc.timed:
                if key_reader_takes_signals(proc.pid):
                    os.kill(proc.pid, signal.SIGTERM)
                    proc.sent, proc.sent_at = True, time.monotonic()
                    # They went in between this look and the last one.
                    self.timings.append((proc.unseen_at + now) / 2 - proc.begun_at)
                else:
                    proc.unseen_at = now
            elif proc.due <= now:
                os.kill(proc.pid, signal.SIGTERM)
                proc.sent, proc.sent_at = True, now


def sigterm_at_random_moments(row):
    """500 runs, each sent SIGTERM at a random moment from its start to twice
    the time that this build needs to install its handlers (timed on every
    tenth run): each dies by it before its handlers are in or ends normally
    with both lines; none hangs; both ends come."""
    started = time.monotonic()
    log = Syslog()
    shared = SharedStdio()
    deadline = Deadline(40)
    runs = EarlySigterms(rng_for("sigterm_at_random_moments"))
    numbers, ends = [], {"killed": 0, "handled": 0}
    begun = 0
    while begun < SIGTERM_RUNS or runs.in_flight:
        while begun < SIGTERM_RUNS and len(runs.in_flight) < IN_FLIGHT:
            timed = begun < TIMED_FIRST or begun % TIMED_EVERY == 0
            if not timed and not runs.ready():
                break       # no moments to draw before the first timings
            runs.start(shared, timed)
            begun += 1
            runs.tend()
        runs.tend()
        log.drain()     # the socket holds only a few datagrams
        for proc in [p for p in runs.in_flight if p.poll() is not None]:
            if not proc.sent:
                raise Fail(f"run (pid {proc.pid}) ended before it was sent SIGTERM, with status "
                           f"{proc.status}")
            end = end_of_early_sigterm(proc, log, numbers, deadline)
            if proc.timed:
                expect(f"how the run sent SIGTERM once its handlers were in ended (pid {proc.pid})",
                       "handled", end)
            else:
                ends[end] += 1
            runs.in_flight.remove(proc)
        if deadline.passed():
            raise Fail(f"runs still there long after their SIGTERM: "
                       f"{[p.pid for p in runs.in_flight if p.sent]}")
        time.sleep(0.0002)
    shared.check(deadline)
    check_once_each(numbers, "the runs that reported a number")
    final = counter_number()
    if numbers and final <= max(numbers):
        raise Fail(f"{COUNTER} holds {final}, not above the largest number handed out, "
                   f"{max(numbers)}")
    at_random = ends["killed"] + ends["handled"]
    timings = [round(t * 1000, 2) for t in runs.timings]
    if not ends["killed"] or not ends["handled"]:
        raise Fail(f"of {at_random} runs sent SIGTERM at random moments up to "
                   f"{runs.latest * 1000:.1f} ms, {ends['killed']} died by it and "
                   f"{ends['handled']} handled it: the moments missed one side of the handlers' "
                   f"installation (the last timings: {timings} ms)")
    report("sigterm_at_random_moments",
           f"handlers in after {timings} ms (the last timed runs); {at_random} runs sent SIGTERM "
           f"at random moments up to {runs.latest * 1000:.1f} ms: {ends['handled']} handled it, "
           f"{ends['killed']} died by it; {final - len(numbers)} numbers taken by runs that died"
           + (f"; {runs.resent} sent SIGTERM again after their first was lost"
              if runs.resent else ""),
           started)


def race_rounds():
    """A line after the finish line came in a few rounds of a hundred where
    the code let it; ThreadSanitizer's runs are slow (and reorder signals
    anyway)."""
    return 40 if defers_signals() else 300


RACE_SIGNALS = 50


def _term(rng, proc, master):
    os.kill(proc.pid, signal.SIGTERM)


def _enter(rng, proc, master):
    os.write(master, b"\n")


def _signals(rng, proc, master):
    burst(rng, proc.pid, RACE_SIGNALS)


# name: (what is done, one right after the other, once the prompt is there;
#        whether an "is terminating" line must come before the finish line).
# Where the signals come first, kill() has made them pending before Enter is
# written, so a handler runs before either thread goes on in user space:
# their line is due before the finish line even when Enter ends the wait.
# Where Enter comes first, the run may be gone before the signals arrive.
RACE_ROWS = {
    "sigterm_then_enter": ((_term, _enter), True),
    "enter_then_sigterm": ((_enter, _term), False),
    "enter_then_signals_during_the_finish_line": ((_enter, _signals), False),
    "signals_then_enter": ((_signals, _enter), True),
}


def signal_and_key_races(row):
    """A key and signals at nearly the same moment, in either order: no deadlock,
    status 0, one whole finish line."""
    steps, signal_first = RACE_ROWS[row]
    rng = rng_for(f"signal_and_key_races[{row}]")
    started = time.monotonic()
    with_line = 0
    rounds = race_rounds()
    for n in range(rounds):
        def act(proc, master):
            for step in steps:
                step(rng, proc, master)

        status, got = run_foreground(act=act)
        what = f"round {n}: terminal output"
        expect(f"round {n}: exit status", 0, status)
        lines = fg_body(got, what)
        with_line += check_ending_lines(lines, n, what) > 0
        if signal_first and not defers_signals() and \
                terminating(n) not in lines[:lines.index(finished(n))]:
            raise Fail(f"{what}: the signals came before Enter, but no {terminating(n)!r} "
                       f"came before the finish line: {lines!r}")
    expect(f"contents of {COUNTER} afterwards", str(rounds).encode(), read_counter())
    report(f"signal_and_key_races[{row}]",
           f"{rounds} rounds, {with_line} with an 'is terminating' line", started)


# name: (function, rows or None, CTest labels, CTest timeout in seconds)
CASES = {
    "tmp_full": (tmp_full, list(TMP_FULL_ROWS), "e2e,fault", 60),
    "no_thread": (no_thread, list(NO_THREAD_ROWS), "e2e,fault", 60),
    "no_thread_in_german": (no_thread_in_german, None, "e2e,fault", 60),
    "many_concurrent_runs": (many_concurrent_runs, None, "e2e,stress", 60),
    "concurrent_runs_with_kills": (concurrent_runs_with_kills, None, "e2e,stress", 60),
    "signal_burst": (signal_burst, list(SIGNAL_BURST_ROWS), "e2e,stress", 60),
    "signal_storm": (signal_storm, list(SIGNAL_STORM_ROWS), "e2e,stress", 60),
    "sigterm_at_random_moments": (sigterm_at_random_moments, None, "e2e,stress", 60),
    "signal_and_key_races": (signal_and_key_races, list(RACE_ROWS), "e2e,stress", 90),
}


if __name__ == "__main__":
    sys.exit(main(sys.argv, CASES))
