"""System calls made to fail under strace, for the end-to-end suites: a
row names the call it wants by its text, a first traced run finds its
number, and a second run makes that call fail.

    tracer = Tracer(faults)                      # Skip where strace cannot trace
    spawn(..., wrap=tracer.wrap())               # nothing injected: lists the calls
    injections = [tracer.next_injection(f) for f in faults]
    spawn(..., wrap=tracer.wrap(injections))     # the chosen calls fail
    tracer.check_injected()

`strace -f -e inject=SYSCALL:error=ERRNO:when=N` fails the Nth call of
SYSCALL.  strace counts per thread: N counts the calls of the thread that
makes the chosen one, and any other thread's Nth call of SYSCALL fails too.
strace runs the program as its child (harness.spawn's WRAP), on the same
terminal or pipes; the pid the test gets is strace's, and `tracee` finds the
program's.  The log is written in the row's own /tmp.
"""

import errno
import os
import re
import shutil
import subprocess
import time

import harness
from harness import Deadline, Fail, Skip, no_leak_check, skip_expected, skip_under_emulator

STRACE_LOG = "/tmp/strace.log"      # in the row's own /tmp


class Fault:
    """The call of SYSCALL whose text in strace's log matches PICK (from its
    opening parenthesis on), made to fail with ERRNO; with ONWARD every
    later call of SYSCALL in its thread fails too."""

    def __init__(self, syscall, err, pick, onward=False):
        self.syscall, self.err, self.onward = syscall, err, onward
        self.pick = re.compile(re.escape(syscall) + pick)

    def inject(self, when):
        return f"inject={self.syscall}:error={self.err}:when={when}{'+' if self.onward else ''}"


def elf_machine(path):
    with open(path, "rb") as f:
        header = f.read(20)
    if header[:4] != b"\x7fELF":
        raise Fail(f"{path} is not an ELF file")
    return int.from_bytes(header[18:20], "little" if header[5] == 1 else "big")


EM_X86_64 = 62
# x86-64's, as /proc/PID/syscall shows them (harness.thread_waiting_in)
READ_SYSCALL_NUMBER = "0"
POLL_SYSCALL_NUMBER = "7"


def strace_or_skip():
    """strace's path, once it is known to trace here; else Skip."""
    skip_under_emulator("strace under an emulator")
    # The rows name x86-64's calls: glibc's poll is the poll call there, and
    # unlink the unlink call (arm64 has ppoll and unlinkat instead).
    if os.uname().machine != "x86_64":
        skip_expected("strace rows on another machine", f"on {os.uname().machine}: ")
    if elf_machine(harness.BINARY.path) != EM_X86_64:
        raise Skip(f"{harness.BINARY.path} is not built for x86-64: it runs under an emulator, and "
                   "strace would trace the emulator's calls")
    strace = shutil.which("strace")
    if strace is None:
        raise Fail("strace is not installed (tools/install-deps installs it)")
    probe = subprocess.run([strace, "-o", "/dev/null", "/bin/true"], capture_output=True,
                           timeout=10, check=False)
    if probe.returncode != 0:
        raise Skip(f"strace cannot trace here: {probe.stderr.decode(errors='replace').strip()}")
    return strace


def parse_calls(text):
    """(thread id, syscall, text from the opening parenthesis on) for each
    call in a log of `strace -f`, an interrupted call joined with its
    resumption."""
    calls, pending = [], {}
    for line in text.splitlines():
        m = re.match(r"(\d+) +(.*)", line)
        if not m:
            continue
        tid, body = int(m.group(1)), m.group(2)
        resumed = re.match(r"<\.\.\. (\w+) resumed>(.*)", body)
        if resumed:
            if tid in pending:
                name, start = pending.pop(tid)
                calls.append((tid, name, start + resumed.group(2)))
            continue
        call = re.match(r"(\w+)(\(.*)", body)
        if not call:
            continue                        # a signal, an exit
        if body.endswith(" <unfinished ...>"):
            pending[tid] = (call.group(1), call.group(2)[:-len(" <unfinished ...>")])
        else:
            calls.append((tid, call.group(1), call.group(2)))
    return calls


def nth_call(calls, fault):
    """Which call of its syscall, in the thread that makes it, FAULT picks."""
    counts = {}
    for tid, name, args in calls:
        if name != fault.syscall:
            continue
        counts[tid] = counts.get(tid, 0) + 1
        if fault.pick.match(name + args):
            return counts[tid]
    seen = [name + args for _, name, args in calls if name == fault.syscall]
    raise Fail(f"the traced run made no call that matches {fault.pick.pattern!r}; its "
               f"{fault.syscall} calls: {seen[:8]!r}")


class Tracer:
    """strace command lines for the runs of one row whose FAULTS are to be
    found and then made to fail; OPTIONS, more strace options that narrow
    the calls it counts (-P PATH, say)."""

    def __init__(self, faults, options=()):
        self.path = strace_or_skip()
        self.faults, self.options = faults, options
        self.syscalls = ",".join(sorted({f.syscall for f in faults}))
        self.runs = 0

    def wrap(self, injections=()):
        self.runs += 1
        self.log = f"{STRACE_LOG}.{self.runs}"
        # Quiet options first: they hold only for what follows them.
        return [self.path, "--quiet=attach,personality,path-resolution", *self.options,
                "-f", "-o", self.log, "-e", f"trace={self.syscalls}",
                *(arg for injection in injections for arg in ("-e", injection))]

    def calls(self):
        with open(self.log) as f:
            return parse_calls(f.read())

    def next_injection(self, fault):
        """From the log of the last run: the -e inject= that fails FAULT's call."""
        return fault.inject(nth_call(self.calls(), fault))

    def check_injected(self):
        """Each fault's call failed with its errno in the last run; returns
        every call that strace made fail."""
        failed = [(name, args) for _, name, args in self.calls() if args.endswith(" (INJECTED)")]
        for f in self.faults:
            failure = f" = -1 {f.err} ({os.strerror(getattr(errno, f.err))}) (INJECTED)"
            if not any(f.pick.match(name + args) and args.endswith(failure)
                       for name, args in failed):
                raise Fail(f"the call that {f.pick.pattern!r} picks did not fail with {f.err} "
                           f"under strace; the calls that strace made fail: {failed!r}")
        return failed


# ---------------------------------------------------------------- the traced program

def runs_the_binary(pid):
    try:
        return os.readlink(f"/proc/{pid}/exe") == harness.BINARY.path
    except (FileNotFoundError, ProcessLookupError):
        return False


def tracee(proc, deadline=None):
    """The pid of the program that the strace process PROC runs, once it runs
    the binary (strace first starts short-lived children of its own, to see
    what the kernel's ptrace offers)."""
    deadline = deadline or Deadline()
    path = f"/proc/{proc.pid}/task/{proc.pid}/children"
    while True:
        try:
            with open(path) as f:
                children = [int(pid) for pid in f.read().split()]
        except FileNotFoundError:
            children = []
        for pid in children:
            if runs_the_binary(pid):
                return pid
        if proc.poll() is not None or deadline.passed():
            raise Fail(f"strace (pid {proc.pid}) did not start apitest"
                       + (f" (exit status {proc.status})" if proc.status is not None else ""))
        time.sleep(0.002)


def before_traced_exec():
    """In the child before exec of a traced run: a traced process cannot be
    stopped through ptrace once more by LeakSanitizer at its exit, so a
    sanitized build checks for leaks only where strace is not there."""
    no_leak_check()
