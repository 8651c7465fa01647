#!/usr/bin/python3
"""The background form's lines in the journal, where a Debian machine of
today keeps its system log.

    python3 journal.py --list              "CASE LABELS TIMEOUT" per line
    python3 journal.py --binary PATH CASE  run one case: exit 0 pass, 1 fail, 77 skip

Each case starts Debian's own systemd-journald (harness.Journald) in the
row's namespaces, with /run, /var/log and /dev/log of its own, and reads
back what a run sent with `journalctl --directory=... -o json`: the
fields a user filters on (PRIORITY, SYSLOG_FACILITY, SYSLOG_IDENTIFIER,
_PID) and the text byte for byte.  Where journald cannot start, the case
skips with the reason.

Python standard library only.
"""

import os
import signal
import sys
import time

import harness
from harness import (PIPE_ERROR, STORM_LIMIT, Deadline, Fail, Journald, SignalStorm,
                     at_most_4_descriptors, check_background_end, check_first_terminating, ended,
                     expect, finished, main, run_piped, start_background, terminating,
                     wait_all_threads, wait_handlers)

NOTICE = 5
ERROR = 3
USER_FACILITY = 1


def fields(entry):
    """What a line of the run must carry in the journal."""
    return (int(entry["PRIORITY"]), int(entry["SYSLOG_FACILITY"]), entry["SYSLOG_IDENTIFIER"],
            int(entry["_PID"]), entry["MESSAGE"])


def line(priority, pid, text):
    return (priority, USER_FACILITY, harness.BINARY.name, pid, text)


def with_journald(case):
    """Runs CASE(journald) with a journald of the row's own, stopped afterwards."""
    def row(_):
        journald = Journald()
        try:
            case(journald)
        finally:
            journald.stop()
    row.__doc__ = case.__doc__
    return row


def sigterm_at_a_background_run(journald):
    """SIGTERM ends a background run: its two lines, in order, at user.notice,
    under the program's name and the run's pid."""
    proc = start_background()
    wait_handlers(proc.pid, proc=proc)
    os.kill(proc.pid, signal.SIGTERM)
    check_background_end(proc)
    entries = journald.wait_entries(f"_PID={proc.pid}", 2)
    expect("journal entries of the run (PRIORITY, SYSLOG_FACILITY, SYSLOG_IDENTIFIER, _PID, "
           "MESSAGE)", [line(NOTICE, proc.pid, terminating(0)), line(NOTICE, proc.pid, finished(0))],
           [fields(e) for e in entries])


def error_line(journald):
    """A background run without a descriptor for its signal pipe: its error line
    at user.err."""
    status, out, err = run_piped(then=at_most_4_descriptors)
    expect("exit status of the run without a descriptor for its pipe", 255, status)
    expect("its stdout and stderr", (b"", b""), (out, err))
    entries = journald.wait_entries(f"SYSLOG_IDENTIFIER={harness.BINARY.name}", 1)
    pid = int(entries[0]["_PID"])
    if pid in (0, os.getpid(), journald.proc.pid):
        raise Fail(f"the error entry's _PID is {pid}, not the run's")
    expect("journal entries of the program", [line(ERROR, pid, PIPE_ERROR)],
           [fields(e) for e in entries])


def signal_storm(journald):
    """An unbroken SIGTERM storm at a waiting run: at most 16 'is terminating'
    entries, then the one finish entry, all at user.notice."""
    proc = start_background()
    wait_handlers(proc.pid, proc=proc)
    storm = SignalStorm(proc.pid, STORM_LIMIT)
    try:
        deadline = Deadline()
        while not ended(proc):
            if deadline.passed():
                raise Fail("the run did not end under the SIGTERM storm in time")
            time.sleep(0.001)
    finally:
        storm.stop()
    check_background_end(proc)
    # The finish entry is the last a run sends: once it is in, so is every other.
    deadline = Deadline()
    entries = journald.wait_entries(f"_PID={proc.pid}", 1, deadline)
    while entries[-1]["MESSAGE"] != finished(0) and not deadline.passed():
        time.sleep(0.02)
        entries = journald.entries(f"_PID={proc.pid}")
    expect("journal entries at a priority other than notice", [],
           [(e["PRIORITY"], e["MESSAGE"]) for e in entries if int(e["PRIORITY"]) != NOTICE])
    check_first_terminating([e["MESSAGE"] for e in entries], 0, "journal entries of the run")


def stopped_journald(journald):
    """journald stopped (SIGSTOP) while a run waits: SIGTERM still ends the run,
    whose two lines wait in the socket; once journald is continued, both are
    in the journal."""
    proc = start_background()
    wait_handlers(proc.pid, proc=proc)
    os.kill(journald.proc.pid, signal.SIGSTOP)
    wait_all_threads(journald.proc, "T", "stop on SIGSTOP (systemd-journald)")
    os.kill(proc.pid, signal.SIGTERM)
    check_background_end(proc)
    expect("journal entries while journald is stopped", [], journald.entries(f"_PID={proc.pid}"))
    os.kill(journald.proc.pid, signal.SIGCONT)
    entries = journald.wait_entries(f"_PID={proc.pid}", 2)
    expect("journal entries of the run once journald goes on",
           [line(NOTICE, proc.pid, terminating(0)), line(NOTICE, proc.pid, finished(0))],
           [fields(e) for e in entries])


# name: (function, rows or None, CTest labels, CTest timeout in seconds)
CASES = {
    "sigterm_at_a_background_run": (with_journald(sigterm_at_a_background_run), None,
                                    "e2e,journal", 60),
    "error_line": (with_journald(error_line), None, "e2e,journal", 60),
    "signal_storm": (with_journald(signal_storm), None, "e2e,journal,stress", 60),
    "stopped_journald": (with_journald(stopped_journald), None, "e2e,journal", 60),
}


if __name__ == "__main__":
    sys.exit(main(sys.argv, CASES))
