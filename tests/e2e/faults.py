#!/usr/bin/python3
"""Injected system-call failures: apitest's error paths that the machine
itself never takes.

    python3 faults.py --list               "CASE LABELS TIMEOUT" per line
    python3 faults.py --binary PATH CASE   run one case: exit 0 pass, 1 fail, 77 skip

A sigaction, a signal mask, a flock or a poll practically never fails, yet
each has its own error line or its own way of going on.  strace makes one
chosen call fail (strace_faults.py).  Its number is not written into a row:
a first traced run, with nothing injected, lists the calls, and the row
names the one it wants by its text (the rt_sigaction of SIGHUP, the flock
with LOCK_EX), so that the row holds whatever order the program, the C
library or a sanitizer make their calls in.  strace counts per thread, and
another thread's call of the same number fails too: the row says so where
one has that many.

Every run, traced or not, happens in the row's own namespaces (harness.py's
driver).  A row then checks the whole outcome: the exact line on the
terminal or at error level in the system log, the exit status, no prompt or
finish line where the run cannot go on, and the counter file.  Where strace
cannot trace (no ptrace, or a binary for another machine that runs under an
emulator, which strace would trace instead) a row skips.
"""

import os
import signal
import sys
import time

import harness
from harness import (COUNTER, LOST_SIGNAL_GRACE, PROMPT_LINE, Deadline, Syslog, defers_signals,
                     expect, expect_with_echo, finished, main, read_all, read_counter,
                     run_foreground, skip_expected, start_background, terminating, tty_lines,
                     unread, wait_handlers, wait_thread_waiting_in, write_counter)
from strace_faults import (POLL_SYSCALL_NUMBER, READ_SYSCALL_NUMBER, Fault, Tracer,
                           before_traced_exec, tracee)

ERROR = b"***ERROR***:"
# The number the counter file holds before each run: the lines show it.
NUMBER = 41
# The key reader's read of the terminal: strace takes the real path of each
# -P at its own start, and its standard input is the run's terminal.
ONLY_THE_TERMINAL = ("-P", "/proc/self/fd/0")
# Where the key reader waits: its read of standard input in the foreground,
# its poll of the signal pipe in the background.
KEY_WAITS = (READ_SYSCALL_NUMBER, POLL_SYSCALL_NUMBER)


def wait_for_the_key_wait(pid, deadline=None):
    wait_thread_waiting_in(pid, KEY_WAITS, "its read of standard input or its poll of the "
                           "signal pipe", deadline)


class Row:
    """FAULTS in a run started with ARGS and the counter holding BEFORE.

    ENDS says how the run ends: "line" (the error line LINE, exit status 255;
    AFTER_PROMPT when it comes once the prompt is there), "as_usual" (the
    finish line, once ended by Enter in the foreground or SIGTERM in the
    background, status 0) or "on_sigterm" (SIGTERM in either mode).  The counter
    then holds what it held before when KEEPS_COUNTER, else the next number.
    NUMBER: the number a run gets, where it gets one.  MODES: the foreground
    on a pty, the background (stdout a pipe, lines in the system log), or
    both.  STDIN_CLOSED: standard input closed at exec.  FILTER: more strace
    options that narrow the calls it counts.  WAITS_AGAIN: the run is ended
    only once its key reader waits again after the failed call (in its read
    of standard input, or its poll of the signal pipe).
    NOT_UNDER_TSAN: the entry of harness.EXPECTED_SKIPS that says why the row
    cannot hold in a ThreadSanitizer build."""

    def __init__(self, faults, ends="line", line=None, after_prompt=False, keeps_counter=False,
                 before=str(NUMBER).encode(), args=(), modes=("foreground", "background"),
                 stdin_closed=False, filter_=(), waits_again=False, number=NUMBER,
                 not_under_tsan=None):
        self.faults = faults if isinstance(faults, tuple) else (faults,)
        self.ends, self.line, self.after_prompt = ends, line, after_prompt
        self.keeps_counter, self.before, self.args = keeps_counter, before, args
        self.modes, self.stdin_closed, self.filter = modes, stdin_closed, filter_
        self.waits_again, self.number = waits_again, number
        self.not_under_tsan = not_under_tsan


# The counter's lines come before the run knows its mode: they always take
# the terminal form, and only the foreground rows show them.
COUNTER_ONLY_FOREGROUND = ("foreground",)


def handler(signame, line):
    return Row(Fault("rt_sigaction", "EINVAL", rf"\({signame}, \{{sa_handler=0x"), line=line)


def counter_line(words):
    return f"[0] {COUNTER} {words}".encode()


# The counter's read of its first 32 bytes (the dynamic loader reads with
# pread64 too).
COUNTER_READ = r"\(\d+, .*, 32, 0\)"


def reset_in_place(fault, words):
    """FAULT in a "reset" whose removal of the file fails."""
    cannot_remove = Fault("unlink", "EPERM", rf'\("{COUNTER}"\)')
    return Row((cannot_remove, fault), line=counter_line(words), keeps_counter=True,
               before=b"57", args=("reset",), number=0, modes=COUNTER_ONLY_FOREGROUND)


# case: {row: Row}
TABLE = {
    "handler_installation": {
        "SIGINT": handler("SIGINT", b"signal(SIGINT, handler) error"),
        "SIGHUP": handler("SIGHUP", b"signal(SIGHUP, handler) error."),
        "SIGTERM": handler("SIGTERM", b"signal(SIGTERM, handler) error"),
    },
    # The main thread keeps the three signals off itself before the handlers
    # exist ...
    "main_thread_signal_mask": {
        "block": Row(Fault("rt_sigprocmask", "EINVAL", r"\(SIG_BLOCK, \[HUP INT TERM\], "),
                     line=b"pthread_sigmask(SIG_BLOCK) error"),
    },
    # ... and the key reader takes them once the prompt is there.  strace
    # counts per thread: the main thread's call of the same number fails too
    # (the C library's own, whose result it does not look at; under
    # ThreadSanitizer the sanitizer's own, which aborts the run).  A case of
    # its own, since a skipped row skips the rest of its case.
    "key_reader_signal_mask": {
        "unblock": Row(Fault("rt_sigprocmask", "EINVAL", r"\(SIG_UNBLOCK, \[HUP INT TERM\], "),
                       line=b"pthread_sigmask(SIG_UNBLOCK) error", after_prompt=True,
                       not_under_tsan="key reader's signal mask under ThreadSanitizer"),
    },
    "signal_pipe": {
        "creation": Row(Fault("pipe2", "EMFILE", r"\(.*O_NONBLOCK\|O_CLOEXEC\)"),
                        line=b"pipe(signal handler) error"),
        # With standard input closed the pipe's read end lands on 0 and is
        # moved above the standard descriptors.
        "move_of_an_end": Row(Fault("fcntl", "EMFILE", r"\(\d+, F_DUPFD_CLOEXEC, 3\)"),
                              line=b"pipe(signal handler) error", stdin_closed=True),
    },
    "counter": {
        "lock": Row(Fault("flock", "ENOLCK", r"\(\d+, LOCK_EX\)"), line=counter_line("lock error"),
                    keeps_counter=True, modes=COUNTER_ONLY_FOREGROUND),
        "read": Row(Fault("pread64", "EIO", COUNTER_READ), line=counter_line("read error"),
                    keeps_counter=True, modes=COUNTER_ONLY_FOREGROUND),
        "write": Row(Fault("pwrite64", "ENOSPC", rf'\(\d+, "{NUMBER + 1}", '),
                     line=counter_line("write error"),
                     keeps_counter=True, modes=COUNTER_ONLY_FOREGROUND),
        # "41\n", as `echo 41 >` leaves it: the new digits do not cover it.
        "cut": Row(Fault("ftruncate", "EIO", r"\(\d+, 2\)"), line=counter_line("write error"),
                   keeps_counter=True, before=b"41\n", modes=COUNTER_ONLY_FOREGROUND),
        # "reset" where the file cannot be removed starts the count over in
        # the file itself; a failed cut there must not leave "1" over the
        # start of the old number ("17"), nor go on where it cannot read
        # what to put back.
        "cut_of_a_reset_in_place": reset_in_place(Fault("ftruncate", "EIO", r"\(\d+, 1\)"),
                                                  "write error"),
        "read_of_a_reset_in_place": reset_in_place(Fault("pread64", "EIO", COUNTER_READ),
                                                   "read error"),
    },
    "key_wait": {
        # A failed poll of the signal pipe (in the foreground the look for a
        # signal before the read, in the background the wait itself) is
        # made again: the run goes on waiting.
        "poll_fails_once": Row(Fault("poll", "ENOMEM", r"\(\["), ends="as_usual",
                               waits_again=True),
        # A terminal that fails every read (hung up) ends the wait.
        "key_read_fails": Row(Fault("read", "EIO", r"\(\d+, ", onward=True), ends="as_usual",
                              modes=("foreground",), filter_=ONLY_THE_TERMINAL),
        # A read interrupted without a termination signal is made again: the
        # run still waits for its key.
        "key_read_interrupted": Row(Fault("read", "EINTR", r"\(\d+, "), ends="as_usual",
                                    modes=("foreground",), filter_=ONLY_THE_TERMINAL,
                                    waits_again=True),
        # With no descriptor to spare for a duplicate of standard input the
        # key reader reads descriptor 0 itself: a key ends the wait, and so
        # does a signal while it reads.
        "no_duplicate_of_stdin": Row(Fault("fcntl", "EMFILE", r"\(0, F_DUPFD_CLOEXEC, 3\)"),
                                     ends="as_usual", modes=("foreground",), waits_again=True),
        "no_duplicate_of_stdin_then_sigterm":
            Row(Fault("fcntl", "EMFILE", r"\(0, F_DUPFD_CLOEXEC, 3\)"), ends="on_sigterm",
                modes=("foreground",), waits_again=True),
    },
}


# ---------------------------------------------------------------- runs

def before_exec(row):
    """In the child before exec: what a traced run needs, and standard input
    closed as ROW says."""
    before_traced_exec()
    if row.stdin_closed:
        os.close(0)


def run_in_foreground(row, wrap, failing):
    """(exit status, terminal output) of a foreground run under WRAP."""
    if failing and row.ends == "line":
        # The run ends by itself with its line: nothing is typed, since the
        # echo of a key could come before the line or after it.
        return run_foreground(row.args, prompt=row.after_prompt, then=lambda: before_exec(row),
                              wrap=wrap)

    def act(proc, master):
        if row.waits_again:
            wait_for_the_key_wait(tracee(proc))
        if row.ends == "on_sigterm":
            os.kill(tracee(proc), signal.SIGTERM)
        elif not row.stdin_closed:      # else the run has ended at once
            os.write(master, b"\n")

    return run_foreground(row.args, act=act, then=lambda: before_exec(row), wrap=wrap)


def end_by_sigterm(proc, pid):
    """Sends SIGTERM to PID (the traced run of PROC); in a build that defers
    signals, again once if PROC has not ended after LOST_SIGNAL_GRACE.
    Whether it was sent again."""
    os.kill(pid, signal.SIGTERM)
    if not defers_signals():
        return False
    grace = Deadline(LOST_SIGNAL_GRACE)
    while proc.poll() is None and not grace.passed():
        time.sleep(0.002)
    if proc.poll() is not None:
        return False
    os.kill(pid, signal.SIGTERM)
    return True


def run_in_background(row, wrap, failing, log):
    """(exit status, syslog lines) of a background run under WRAP; stdout and
    stderr stay empty and stdin unread."""
    proc = start_background(row.args, then=lambda: before_exec(row), wrap=wrap)
    deadline = Deadline()
    resent = False
    if not failing or row.ends != "line":
        pid = tracee(proc, deadline)
        wait_handlers(pid, deadline)
        if failing and row.waits_again:
            wait_for_the_key_wait(pid, deadline)
        resent = end_by_sigterm(proc, pid)
    proc.wait(deadline)
    status = proc.status
    out = read_all(proc.stdout, deadline)
    err = read_all(proc.stderr, deadline)
    expect(f"stdout and stderr of the background run (exit status {status})", (b"", b""),
           (out, err))
    left = unread(proc.stdin_r)
    for fd in (proc.stdout, proc.stderr, proc.stdin_r):
        os.close(fd)
    expect("bytes left unread in the background run's stdin", 1, left)
    log.drain()     # a datagram is queued when it is sent
    lines = [m[1:] for m in log.messages]
    log.messages.clear()
    if resent and lines[:2] == [(13, terminating(row.number))] * 2:
        del lines[0]
    return status, lines


def usual_end(row, mode):
    n = row.number
    if mode == "foreground" and row.ends == "on_sigterm":
        return tty_lines(PROMPT_LINE, terminating(n), finished(n))
    if mode == "foreground":    # ended by Enter: (before, echo, lines) for expect_end
        return tty_lines(PROMPT_LINE), b"\r\n", [tty_lines(finished(n))]
    return [(13, terminating(n)), (13, finished(n))]


def failing_end(row, mode):
    if row.ends != "line":
        return usual_end(row, mode)
    if mode == "foreground":
        return tty_lines(*((PROMPT_LINE,) if row.after_prompt else ()), ERROR + row.line)
    return [(11, row.line)]


def first_run_end(row, mode):
    """A run with nothing injected ends as usual; in the foreground without
    standard input it ends at once, as at end of input."""
    if mode == "foreground" and row.stdin_closed:
        return tty_lines(PROMPT_LINE, finished(row.number))
    return usual_end(row, mode)


def expect_end(what, want, got):
    if isinstance(want, tuple):
        expect_with_echo(what, *want, got)
    else:
        expect(what, want, got)


def run(row, mode, wrap, failing, log):
    if mode == "foreground":
        return run_in_foreground(row, wrap, failing)
    return run_in_background(row, wrap, failing, log)


def check_row(row, mode):
    if harness.SANITIZER == "thread" and row.not_under_tsan:
        skip_expected(row.not_under_tsan, "under ThreadSanitizer: ")
    tracer = Tracer(row.faults, row.filter)
    log = Syslog()

    # Runs with the faults found so far injected (none at first) end as
    # usual, and the log of each shows which call the next fault picks: a
    # call that the program makes only after an earlier failure (the cut of
    # a file that could not be removed) is found with that failure in place.
    injections = []
    for fault in row.faults:
        write_counter(row.before)
        status, got = run(row, mode, tracer.wrap(injections), False, log)
        what = f"traced run with {' '.join(injections) or 'nothing'} injected ({mode})"
        expect_end(f"{what}: output", first_run_end(row, mode), got)
        expect(f"{what}: exit status", 0, status)
        injections.append(tracer.next_injection(fault))

    write_counter(row.before)
    status, got = run(row, mode, tracer.wrap(injections), True, log)
    failed = tracer.check_injected()
    what = f"run with {' '.join(injections)} ({mode}; the calls made to fail: {failed!r})"
    expect_end(f"{what}: {'terminal output' if mode == 'foreground' else 'syslog lines'}",
               failing_end(row, mode), got)
    expect(f"{what}: exit status", 255 if row.ends == "line" else 0, status)
    after = row.before if row.keeps_counter else str(row.number + 1).encode()
    expect(f"{what}: contents of {COUNTER} afterwards", after, read_counter())


def rows_of(case):
    return [f"{name}_{mode}" for name, row in TABLE[case].items() for mode in row.modes]


def runner(case):
    """The function that runs a row of CASE, named ROW_MODE."""
    def run_row(name):
        row, mode = name.rsplit("_", 1)
        check_row(TABLE[case][row], mode)
    return run_row


# name: (function, rows, CTest labels, CTest timeout in seconds)
CASES = {case: (runner(case), rows_of(case), "e2e,fault", 90) for case in TABLE}


if __name__ == "__main__":
    sys.exit(main(sys.argv, CASES))
