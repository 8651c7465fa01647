#!/usr/bin/python3
"""End-to-end tests of apitest, run against the built binary.

    python3 e2e.py --list                  one case a line: name [labels timeout]
    python3 e2e.py --binary PATH CASE      run one case: exit 0 pass, 1 fail, 77 skip

Each case, and each row of a table case, runs on harness.py: in a forked
child with a mount namespace, /tmp, /dev and /dev/log of its own, so that
cases never see each other or the machine's own /tmp/apitest and can run in
parallel.

Python standard library only.
"""

import contextlib
import ctypes
import fcntl
import os
import select
import signal
import socket
import struct
import sys
import termios
import time

import harness
from strace_faults import (POLL_SYSCALL_NUMBER, Fault, Tracer, before_traced_exec, nth_call,
                           tracee)
from harness import (COUNTER, ERR_NEGATIVE, ERR_OPEN, ERR_RANGE, HANDLED_MASK, MS_BIND, PROMPT_LINE,
                     RSYSLOG_FILE, TERMINATION_SIGNALS, Deadline, Fail, Proc, Syslog,
                     become_session_leader_of_a_pty, check_background_end,
                     end_and_collect, expect, expect_with_echo, fill_terminal_output, finished, job_shell,
                     logged_lines, main, mount, on_terminal, proc_state,
                     proc_status, read_all, read_counter, read_for, read_report, read_until,
                     run_foreground, run_piped, set_terminal_group, snapshot, spawn,
                     start_background, start_rsyslogd, start_together, stop_daemon, terminal_probe, terminating,
                     thread_waiting_in, wait_thread_waiting_in,
                     tty_lines, unread, wait_all_threads, wait_asleep, wait_handlers,
                     wait_job_state, write_counter)


def typed_and_taken(keys):
    """An act that types KEYS; once the run has ended, nothing of them may be
    left in the terminal for the shell to read as a command."""
    def act(proc, master):
        with terminal_probe(proc.pid) as probe:
            os.write(master, keys)
            proc.wait()
            left = unread(probe)
        expect("bytes typed and left in the terminal's input queue after the run", 0, left)
    return act


def exec_from_a_child():
    """In the child before exec: fork, and let the new process, a member of this
    one's process group (the terminal's foreground group) but not its leader,
    exec apitest, as the second command of a shell's pipeline does.  This one
    waits for it and exits with its status."""
    pid = os.fork()
    if pid:
        os.closerange(3, os.sysconf("SC_OPEN_MAX"))     # spawn waits for the exec
        _, st = os.waitpid(pid, 0)
        os._exit(os.waitstatus_to_exitcode(st) & 0xff)


class Input:
    """A standard input for a foreground run on a fresh pty: STDIN and THEN as
    for run_foreground, ACT (proc, master) what the test then does, ECHO what
    that puts on the terminal between the prompt and the run's last lines,
    AFTER a check once the run has ended, AS_NOBODY to run as nobody, ONLCR
    false for a terminal without output processing ("\n" arrives bare)."""

    def __init__(self, stdin=None, then=None, act=None, echo=b"", after=None, as_nobody=False,
                 onlcr=True):
        self.stdin, self.then, self.act, self.echo = stdin, then, act, echo
        self.after, self.as_nobody, self.onlcr = after, as_nobody, onlcr


def typed(keys, echo=None):
    return Input(act=lambda p, m: os.write(m, keys), echo=keys if echo is None else echo)


def empty_file():
    with open("/tmp/empty-input", "wb"):
        pass
    return Input(stdin="/tmp/empty-input")


def file_with_a_line():
    """The run's read shows in the offset of the open file that it shares."""
    with open("/tmp/input", "wb") as f:
        f.write(b"abc\n")
    fd = os.open("/tmp/input", os.O_RDONLY)

    def after():
        expect("offset of the file after the run", 4, os.lseek(fd, 0, os.SEEK_CUR))
    return Input(stdin=lambda: os.dup(fd), after=after)


def terminal_mode(change, keys=b"", onlcr=True):
    """The pty as stdin, its mode changed by CHANGE(attributes) before exec;
    KEYS typed once the prompt is there."""
    def then():
        attrs = termios.tcgetattr(0)
        change(attrs)
        termios.tcsetattr(0, termios.TCSANOW, attrs)
    return Input(then=then, act=typed_and_taken(keys) if keys else None, echo=keys, onlcr=onlcr)


def non_canonical(min_chars, tenths):
    def change(attrs):
        attrs[3] &= ~termios.ICANON
        attrs[6][termios.VMIN], attrs[6][termios.VTIME] = min_chars, tenths
    return change


def raw(attrs):
    """What `stty raw` changes: no line editing, signals or output processing."""
    attrs[0] &= ~(termios.IGNBRK | termios.BRKINT | termios.IGNPAR | termios.PARMRK |
                  termios.INPCK | termios.ISTRIP | termios.INLCR | termios.IGNCR |
                  termios.ICRNL | termios.IXON | termios.IXOFF | termios.IXANY | termios.IMAXBEL)
    attrs[1] &= ~termios.OPOST
    attrs[3] &= ~(termios.ICANON | termios.ISIG)
    attrs[6][termios.VMIN], attrs[6][termios.VTIME] = 1, 0


def write_only_terminal(as_nobody=False):
    """`apitest 0>/dev/tty`; as nobody, a descriptor that root opened on a
    terminal that nobody may not open.  The run ends before anything is
    typed, so it cannot take the next line from the shell."""
    return Input(stdin=lambda: os.open("/dev/tty", os.O_WRONLY), as_nobody=as_nobody)


def check_left(fd, what, count=0):
    def after():
        expect(f"bytes left unread in {what}", count, unread(fd))
    return after


def pipe(line=None, writer_stays=False, write_end=False):
    r, w = os.pipe()
    if line:
        os.write(w, line)
    if write_end:
        return Input(stdin=lambda: os.dup(w))
    if not writer_stays:
        os.close(w)
    return Input(stdin=lambda: os.dup(r), after=check_left(r, "the pipe"))


def fifo(line=None, writer="leaves", opened=os.O_RDONLY):
    """A named FIFO opened as `<fifo` opens it (OPENED: or O_PATH, or O_RDWR,
    which makes the run a writer of its own), once a writer is there; the
    WRITER then "leaves" before the run, "stays", or leaves once the run
    waits ("stays_then_leaves").  What a read of the run does not take stays
    in the FIFO."""
    os.mkfifo("/tmp/fifo")
    r = os.open("/tmp/fifo", os.O_RDONLY | os.O_NONBLOCK)
    w = os.open("/tmp/fifo", os.O_WRONLY)
    os.set_blocking(r, True)
    if line:
        os.write(w, line)
    if writer == "leaves":
        os.close(w)
    act = None
    if writer == "stays_then_leaves":
        def act(proc, master):
            wait_all_threads(proc, "S", "settle into its wait", threads=2)
            os.close(w)
    stdin = (lambda: os.dup(r)) if opened == os.O_RDONLY else (lambda: os.open("/tmp/fifo", opened))
    left = len(line) if line and opened == os.O_PATH else 0
    return Input(stdin=stdin, act=act, after=check_left(r, "the FIFO", left))


def connected_socket(line=None, shut_down=False, kind=socket.SOCK_STREAM, timeout=None,
                     peer_closes=False):
    """A socket pair of KIND, the run's end with a receive TIMEOUT (seconds)
    if given; LINE sent to it, its peer's writing SHUT_DOWN or the peer
    closed (PEER_CLOSES) before the run."""
    ours, theirs = socket.socketpair(socket.AF_UNIX, kind)
    if line:
        ours.sendall(line)
    if shut_down:
        ours.shutdown(socket.SHUT_WR)
    if timeout is not None:
        theirs.setsockopt(socket.SOL_SOCKET, socket.SO_RCVTIMEO, struct.pack("ll", timeout, 0))
    given = Input(stdin=lambda: os.dup(theirs.fileno()),
                  after=check_left(theirs.fileno(), "the socket"))
    if peer_closes:
        ours.close()
    else:
        given.peer = ours       # open for as long as the row runs
    return given


def listening_socket():
    server = socket.socket(socket.AF_UNIX, socket.SOCK_STREAM)
    server.bind("/tmp/listening")
    server.listen()
    return Input(stdin=lambda: os.dup(server.fileno()))


def master_of_another_terminal():
    """Stdin the master of a second pty, a line typed on that terminal."""
    other_master, other_slave = os.openpty()

    def act(proc, master):
        os.write(other_slave, b"abc\n")
    return Input(stdin=lambda: os.dup(other_master), act=act,
                 after=check_left(other_master, "the other terminal's master"))


def directory():
    return Input(stdin=lambda: os.open("/tmp", os.O_RDONLY | os.O_DIRECTORY))


def dev_tty_of_another_session():
    """/dev/tty opened by a process on its own controlling terminal and handed
    to a run in a new session (as a shell's `setsid apitest </dev/tty`
    would): a read of it reads that other terminal, where a line is typed."""
    other_master, _ = become_session_leader_of_a_pty()
    tty = os.open("/dev/tty", os.O_RDWR)
    return Input(stdin=lambda: os.dup(tty), act=lambda p, m: os.write(other_master, b"abc\n"),
                 after=check_left(tty, "the other session's terminal"))


def nothing_left(fd, what):
    """An after-check: a read of FD (an eventfd, a timerfd, inotify) finds
    nothing, since the run took what there was."""
    def after():
        os.set_blocking(fd, False)
        try:
            got = os.read(fd, 4096)
        except BlockingIOError:
            return
        raise Fail(f"{what} still held {got!r} after the run")
    return after


def epoll():
    watcher = select.epoll()
    given = Input(stdin=lambda: os.dup(watcher.fileno()))
    given.watcher = watcher     # open for as long as the row runs
    return given


def eventfd(counted_up=False):
    """An eventfd, counted up once the run waits (COUNTED_UP) or never."""
    fd = os.eventfd(0)
    act = (lambda p, m: os.eventfd_write(fd, 1)) if counted_up else None
    return Input(stdin=lambda: os.dup(fd), act=act, after=nothing_left(fd, "the eventfd"))


_libc = ctypes.CDLL(None, use_errno=True)
CLOCK_MONOTONIC = 1
IN_CREATE = 0x100


def _checked(fd, what):
    if fd < 0:
        raise Fail(f"{what}: {os.strerror(ctypes.get_errno())}")
    return fd


def timerfd_that_expires():
    """A timerfd armed to expire once, 0.1 s on."""
    fd = _checked(_libc.timerfd_create(CLOCK_MONOTONIC, os.O_CLOEXEC), "timerfd_create")
    armed = (ctypes.c_long * 4)(0, 0, 0, 100_000_000)  # it_interval 0, it_value 0.1 s
    _checked(_libc.timerfd_settime(fd, 0, armed, None), "timerfd_settime")
    return Input(stdin=lambda: os.dup(fd), after=nothing_left(fd, "the timerfd"))


def inotify_with_an_event():
    """inotify watching a directory of its own (the run makes its counter
    file in /tmp), a file made there once the run waits."""
    os.mkdir("/tmp/watched")
    fd = _checked(_libc.inotify_init1(os.O_CLOEXEC), "inotify_init1")
    _checked(_libc.inotify_add_watch(fd, b"/tmp/watched", IN_CREATE), "inotify_add_watch")

    def act(proc, master):
        with open("/tmp/watched/made-while-waiting", "wb"):
            pass
    return Input(stdin=lambda: os.dup(fd), act=act, after=nothing_left(fd, "inotify"))


def signalfd():
    """A signalfd for SIGUSR2, which never comes: a read of it waits."""
    mask = (ctypes.c_uint64 * 16)(1 << (signal.SIGUSR2 - 1))     # a sigset_t of the C library
    fd = _checked(_libc.signalfd(-1, mask, os.O_CLOEXEC), "signalfd")
    return Input(stdin=lambda: os.dup(fd))


def terminal_whose_master_closes():
    """The slave of a second pty, whose master (the test's only descriptor of
    it) is closed once the run waits: that terminal hangs up."""
    other_master, other_slave = os.openpty()

    def act(proc, master):
        wait_all_threads(proc, "S", "settle into its wait", threads=2)
        os.close(other_master)
    return Input(stdin=lambda: os.dup(other_slave), act=act)


# name: (the standard input, how a read of descriptor 0 ends the wait: with a
# "key", at "end" of input, with an "error", or not at all, so that a
# "signal" must).  Every ending but "signal" comes without one.
FOREGROUND_INPUT_ROWS = {
    "enter": (lambda: typed(b"\n", b"\r\n"), "key"),
    "ctrl_d": (lambda: typed(b"\x04", b""), "end"),
    "a_line_of_text": (lambda: Input(act=typed_and_taken(b"abc\n"), echo=b"abc\r\n"), "key"),
    "in_a_group_that_another_process_leads":
        (lambda: Input(act=lambda p, m: os.write(m, b"\n"), then=exec_from_a_child,
                       echo=b"\r\n"), "key"),
    "terminal_non_canonical_min_0_time_0": (lambda: terminal_mode(non_canonical(0, 0)), "end"),
    "terminal_non_canonical_min_0_time_1": (lambda: terminal_mode(non_canonical(0, 1)), "end"),
    "terminal_non_canonical_min_1": (lambda: terminal_mode(non_canonical(1, 0), b"x"), "key"),
    "terminal_raw": (lambda: terminal_mode(raw, b"x", onlcr=False), "key"),
    "terminal_write_only": (write_only_terminal, "error"),
    "terminal_write_only_of_another_user": (lambda: write_only_terminal(as_nobody=True),
                                            "error"),
    "master_of_another_terminal": (master_of_another_terminal, "key"),
    "pipe_with_a_line": (lambda: pipe(b"abc\n"), "key"),
    "pipe_whose_writer_has_gone": (pipe, "end"),
    "pipe_whose_writer_stays": (lambda: pipe(writer_stays=True), "signal"),
    "pipe_write_end": (lambda: pipe(write_end=True), "error"),
    "fifo_with_a_line": (lambda: fifo(b"abc\n", writer="stays"), "key"),
    "fifo_whose_writer_has_left": (fifo, "end"),
    "fifo_whose_writer_stays": (lambda: fifo(writer="stays"), "signal"),
    "fifo_whose_writer_stays_then_leaves": (lambda: fifo(writer="stays_then_leaves"), "end"),
    "socket_with_a_line": (lambda: connected_socket(b"abc\n"), "key"),
    "socket_shut_down_by_its_peer": (lambda: connected_socket(shut_down=True), "end"),
    "socket_that_stays_quiet": (connected_socket, "signal"),
    "socket_listening": (listening_socket, "error"),
    "file_with_a_line": (file_with_a_line, "key"),
    "stdin_empty_file": (empty_file, "end"),
    "dev_null": (lambda: Input(stdin="/dev/null"), "end"),
    "directory": (directory, "error"),
    "stdin_closed": (lambda: Input(then=lambda: os.close(0)), "error"),
    "dev_tty_of_another_session": (dev_tty_of_another_session, "key"),
    "o_path_of_a_fifo_whose_writer_stays":
        (lambda: fifo(b"abc\n", writer="stays", opened=os.O_PATH), "error"),
    "pidfd": (lambda: Input(stdin=lambda: os.pidfd_open(os.getppid())), "error"),
    "epoll": (epoll, "error"),
    "socket_with_a_receive_timeout_of_1_s": (lambda: connected_socket(timeout=1), "error"),
    "terminal_left_non_blocking": (lambda: Input(then=lambda: os.set_blocking(0, False)),
                                   "error"),
    "eventfd_counted_up": (lambda: eventfd(counted_up=True), "key"),
    "eventfd_that_stays_quiet": (eventfd, "signal"),
    "timerfd_that_expires": (timerfd_that_expires, "key"),
    "inotify_with_an_event": (inotify_with_an_event, "key"),
    "signalfd": (signalfd, "signal"),
    "datagram_socket_with_a_message":
        (lambda: connected_socket(b"abc\n", kind=socket.SOCK_DGRAM), "key"),
    "seqpacket_socket_whose_peer_has_closed":
        (lambda: connected_socket(kind=socket.SOCK_SEQPACKET, peer_closes=True), "end"),
    "dev_zero": (lambda: Input(stdin="/dev/zero"), "key"),
    "proc_file": (lambda: Input(stdin="/proc/uptime"), "key"),
    "fifo_open_read_write": (lambda: fifo(writer="stays", opened=os.O_RDWR), "signal"),
    "terminal_whose_master_closes": (terminal_whose_master_closes, "end"),
}


def fg_input(row):
    """A foreground run ends its wait when a read of its standard input would
    return, and only then: with a key (a typed line is taken whole), at end of
    input or with an error, at once where the read would not wait; where it
    would wait for good, a signal ends the run."""
    make, ending = FOREGROUND_INPUT_ROWS[row]
    given = make()

    newline = b"\r\n" if given.onlcr else b"\n"
    prompt = PROMPT_LINE + newline
    seen = []

    def act(proc, master):
        if not given.onlcr:     # run_foreground waits for the prompt as ONLCR gives it
            seen.append(read_until(master, prompt))
        if given.act:
            given.act(proc, master)
        if ending == "signal":
            wait_all_threads(proc, "S", "settle into its wait", threads=2)
            os.kill(proc.pid, signal.SIGTERM)

    status, got = run_foreground(stdin=given.stdin, then=given.then, act=act,
                                 as_nobody=given.as_nobody, prompt=given.onlcr)
    last = [terminating(0)] if ending == "signal" else []
    expect_with_echo(f"terminal output (ending: {ending})", prompt, given.echo,
                     [line + newline for line in [*last, finished(0)]], b"".join(seen) + got)
    expect("exit status", 0, status)
    if given.after:
        given.after()
    expect(f"contents of {COUNTER} afterwards", b"1", read_counter())


def next_read(fd):
    """What the next reader of FD gets now, without waiting: the bytes there,
    b"" for end of input (a Ctrl-D on a terminal, which FIONREAD does not
    count), or None where nothing waits."""
    os.set_blocking(fd, False)
    try:
        return os.read(fd, 4096)
    except BlockingIOError:
        return None


class Sent:
    """A standard input for a run that is stopped while it waits: STDIN for
    run_foreground (None: the terminal), SEND (master) what comes while it
    is stopped, STAYS what the next reader gets when the run leaves it
    there, ECHO what the terminal shows of it, PROBE (proc) a context that
    gives a descriptor which reads what the run's input holds afterwards."""

    def __init__(self, stdin, send, stays, probe, echo=b""):
        self.stdin, self.send, self.stays, self.probe, self.echo = stdin, send, stays, probe, echo


def typed_on_the_terminal(keys, stays, echo):
    return Sent(None, lambda master: os.write(master, keys), stays,
                lambda proc: terminal_probe(proc.pid, flags=os.O_RDONLY), echo)


def written_into_a_pipe():
    r, w = os.pipe()
    return Sent(lambda: os.dup(r), lambda master: os.write(w, b"abc\n"), b"abc\n",
                lambda proc: contextlib.nullcontext(r))


def sent_on_a_socket():
    ours, theirs = socket.socketpair()
    given = Sent(lambda: os.dup(theirs.fileno()), lambda master: ours.sendall(b"abc\n"),
                 b"abc\n", lambda proc: contextlib.nullcontext(theirs.fileno()))
    given.sockets = (ours, theirs)      # open for as long as the row runs
    return given


def counted_up_on_an_eventfd(taken_by_another=False):
    """An eventfd counted up while the run is stopped; with TAKEN_BY_ANOTHER
    another reader takes the count before the signal comes, so that a read
    of the run would wait."""
    fd = os.eventfd(0)

    def send(master):
        os.eventfd_write(fd, 1)
        if taken_by_another:
            os.eventfd_read(fd)
    return Sent(lambda: os.dup(fd), send, struct.pack("=Q", 1),
                lambda proc: contextlib.nullcontext(fd))


# name: (the input, run as nobody (who may not open the terminal or root's
# pipe anew), whether what came with the signal is taken: where a read can
# take it without waiting; else it stays, whole, for the next reader)
KEY_WITH_SIGNAL_ROWS = {
    "line_on_the_terminal": (lambda: typed_on_the_terminal(b"abc\n", b"abc\n", b"abc\r\n"),
                             False, False),
    "ctrl_d_on_the_terminal": (lambda: typed_on_the_terminal(b"\x04", b"", b""), False, False),
    "line_on_the_terminal_of_another_user":
        (lambda: typed_on_the_terminal(b"abc\n", b"abc\n", b"abc\r\n"), True, False),
    "line_in_a_pipe": (written_into_a_pipe, False, True),
    "line_in_a_pipe_of_another_user": (written_into_a_pipe, True, True),
    "line_on_a_socket": (sent_on_a_socket, False, True),
    "count_on_an_eventfd": (counted_up_on_an_eventfd, False, True),
    "count_on_an_eventfd_taken_by_another_reader":
        (lambda: counted_up_on_an_eventfd(taken_by_another=True), False, True),
    "ctrl_d_on_the_terminal_of_another_user": (lambda: typed_on_the_terminal(b"\x04", b"", b""),
                                               True, False),
}


def key_with_signal(row):
    """What comes together with a signal: with the run stopped in its wait, a
    line (a Ctrl-D, a count) comes on its input, then SIGTERM and SIGCONT.
    The run ends on the signal, with its two lines; what came is taken where
    a read can take it without waiting (a pipe, a socket, an eventfd), and
    stays whole on a terminal, for the shell to read next.  qemu-user 7.2
    refuses such a read (preadv2 with RWF_NOWAIT) without asking the kernel,
    so under an emulator it may stay in the others too."""
    make, as_nobody, taken = KEY_WITH_SIGNAL_ROWS[row]
    given = make()
    left = []

    def act(proc, master):
        wait_all_threads(proc, "S", "settle into its wait", threads=2)
        with given.probe(proc) as probe:
            os.kill(proc.pid, signal.SIGSTOP)
            wait_all_threads(proc, "T", "stop")
            given.send(master)
            os.kill(proc.pid, signal.SIGTERM)
            os.kill(proc.pid, signal.SIGCONT)
            proc.wait()
            left.append(next_read(probe))

    status, got = run_foreground(stdin=given.stdin, act=act, as_nobody=as_nobody)
    expect_with_echo("terminal output", tty_lines(PROMPT_LINE), given.echo,
                     [tty_lines(terminating(0)), tty_lines(finished(0))], got)
    expect("exit status", 0, status)
    allowed = [None] if taken else [given.stays]
    if taken and harness.EMULATOR:
        allowed.append(given.stays)
    if left[0] not in allowed:
        raise Fail(f"what the next reader of the input gets after the run: expected "
                   f"{' or '.join(map(repr, allowed))} (None: nothing), got {left[0]!r}")


# How long strace holds back the return of the key reader's last look at
# its signal pipe before it reads: the test sends the signal meanwhile, and
# checks that it did so within the hold.
HOLD_SECONDS = 3
SIGNAL_LOOK = r"\(\[\{fd=\d+, events=POLLIN\}\], 1, 0\)"

# name: the standard input, as run_foreground takes it (None: the terminal)
SIGNAL_AS_THE_READ_BEGINS_ROWS = {
    "terminal": None,
    "pipe_whose_writer_stays": "pipe",
}


def signal_as_the_read_begins(row):
    """A signal that comes once the key reader has looked for one and before
    its read of standard input begins, too early to interrupt that read,
    still ends the run at once: strace holds back the return of the look
    (a poll of the signal pipe that does not wait) while the test sends
    SIGTERM, which the key reader then takes on its way out of the look.
    The run ends on it with its two lines, and nothing is typed."""
    if SIGNAL_AS_THE_READ_BEGINS_ROWS[row] == "pipe":
        r, w = os.pipe()
        stdin = lambda: os.dup(r)   # noqa: E731
    else:
        stdin = None
    look = Fault("poll", "ENOMEM", SIGNAL_LOOK)
    tracer = Tracer([look])
    status, _ = run_foreground(stdin=stdin, act=lambda p, m: os.kill(tracee(p), signal.SIGTERM),
                               then=before_traced_exec, wrap=tracer.wrap())
    expect("traced run ended by SIGTERM: exit status", 0, status)
    hold = HOLD_SECONDS * harness.SLOWDOWN
    injection = f"inject=poll:delay_exit={hold * 1000000}:when={nth_call(tracer.calls(), look)}"

    def act(proc, master):
        pid = tracee(proc)
        tid = wait_thread_waiting_in(pid, (POLL_SYSCALL_NUMBER,), "strace's hold of its look at "
                                     "the signal pipe", state="t")
        os.kill(pid, signal.SIGTERM)
        if thread_waiting_in(pid, (POLL_SYSCALL_NUMBER,), state="t") != tid:
            raise Fail(f"strace's hold of {hold} s ended before the signal was sent")

    status, got = run_foreground(stdin=stdin, act=act, then=before_traced_exec,
                                 wrap=tracer.wrap([injection]))
    expect("terminal output (the second run: number 1)",
           tty_lines(PROMPT_LINE, terminating(1), finished(1)), got)
    expect("exit status", 0, status)


def fg_signal(row):
    """A signal while waiting for Enter ends the run with two lines."""
    sig = getattr(signal, row)
    status, got = run_foreground(act=lambda p, m: os.kill(p.pid, sig))
    expect(f"terminal output after {row}", tty_lines(PROMPT_LINE, terminating(0), finished(0)), got)
    expect(f"exit status after {row}", 0, status)
    expect(f"contents of {COUNTER} afterwards", b"1", read_counter())


def fg_signal_while_prompt_waits(row):
    """A signal while the prompt waits for room on a full terminal: the write
    is not cut short (the main thread does not take the signal), it goes on
    once there is room, and the prompt comes whole before both lines."""
    master, slave = os.openpty()
    try:
        filler = fill_terminal_output(slave)

        def setup():
            os.close(master)
            os.login_tty(slave)

        proc = spawn((), setup)
        os.close(slave)
        deadline = Deadline()
        # The main thread blocks the termination signals just before it
        # installs the handlers, and it is the only thread of the run until
        # the prompt is out: asleep with them blocked, it waits in that write.
        wait_asleep(proc, "in the write of its prompt to the full terminal", deadline,
                    signals_blocked=True)
        os.kill(proc.pid, getattr(signal, row))
        got = read_all(master, deadline)
        status = proc.wait(deadline)
    finally:
        os.close(master)
    expect(f"the first {len(filler)} bytes on the terminal (what filled it)", True,
           got.startswith(filler))
    expect(f"terminal output after {row}, behind what filled it",
           tty_lines(PROMPT_LINE, terminating(0), finished(0)), got[len(filler):])
    expect("exit status", 0, status)


def ignore_and_block_handled_signals():
    """What a parent may hand down through exec: a job of a non-interactive
    shell starts with SIGINT ignored, and a mask blocks what it names."""
    for s in TERMINATION_SIGNALS:
        signal.signal(s, signal.SIG_IGN)
    signal.pthread_sigmask(signal.SIG_BLOCK, TERMINATION_SIGNALS)


def bg_pipe_signal(row):
    """Stdout a pipe: no prompt, lines go to syslog, only a signal ends the run;
    the second run also when it inherited the signals ignored and blocked."""
    sig = getattr(signal, row)
    log = Syslog()
    for n in (0, 1):
        proc = start_background(then=ignore_and_block_handled_signals if n else None)
        wait_handlers(proc.pid, proc=proc)
        got = read_for(proc.stdout, 0.05)
        expect("stdout while waiting in the background", b"", got)
        expect(f"syslog datagrams before {row}", 0, log.drain())
        os.kill(proc.pid, sig)
        log.wait_for(2 * (n + 1), [proc])
        check_background_end(proc)
        expect(f"syslog lines of run {n} (pid {proc.pid}) after {row} (priority, text)",
               [(13, terminating(n)), (13, finished(n))], log.of(proc.pid))
    expect(f"contents of {COUNTER} afterwards", b"2", read_counter())


def bg_stdout_redirected(row):
    """Started in the terminal's foreground group with only stdout redirected
    (stdin and stderr still the terminal): the background form, and the
    terminal is neither written nor read."""
    log = Syslog()
    proc, master = harness.start_on_terminal_stdout_redirected()
    try:
        wait_handlers(proc.pid, proc=proc)
        with terminal_probe(proc.pid, fd=0) as probe:
            os.write(master, b"x\n")
            got = read_until(master, b"x\r\n")
            got += read_for(master, 0.1)
            expect("terminal output after typing 'x' Enter (only its echo)", b"x\r\n", got)
            expect("bytes still in the terminal's input queue", 2, unread(probe))
        expect("syslog datagrams before the signal", 0, log.drain())
        os.kill(proc.pid, signal.SIGTERM)
        log.wait_for(2, [proc])
        check_background_end(proc)
        expect(f"syslog lines (priority, text) of pid {proc.pid}",
               [(13, terminating(0)), (13, finished(0))], log.of(proc.pid))
    finally:
        os.close(master)


def cpu_ticks(pid):
    """The CPU time that every thread of PID has used so far, in clock ticks
    (utime and stime of /proc/PID/stat)."""
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return int(fields[11]) + int(fields[12])


IDLE_WINDOW = 1.0   # seconds in which a waiting run must use no CPU
IDLE_TRIES = 3      # windows, the first of which may still hold the end of start-up


def check_idle(proc):
    """A run waits without using the CPU: every thread asleep, and its CPU
    time the same a window later. Under an emulator a thread that sleeps
    may still be on its way into its wait (it also sleeps in the emulator's
    locks), so the run has a few windows to show one without CPU time; a
    run that spins uses CPU in every one, however fast the machine."""
    wait_all_threads(proc, "S", "sleep in its waits", threads=2)
    used = []
    while len(used) < IDLE_TRIES and 0 not in used:
        before = cpu_ticks(proc.pid)
        time.sleep(IDLE_WINDOW * harness.SLOWDOWN)
        used.append(cpu_ticks(proc.pid) - before)
    if 0 not in used:
        raise Fail(f"clock ticks of CPU time that the waiting run used in each of "
                   f"{IDLE_TRIES} windows of {IDLE_WINDOW * harness.SLOWDOWN} s: {used}")


def idle_in_the_background(on_terminal):
    """A background run, its standard input a pipe holding a line, or (ON_TERMINAL)
    the terminal whose foreground group it is in, with only standard output
    redirected: it reads neither."""
    log = Syslog()
    if on_terminal:
        proc, master = harness.start_on_terminal_stdout_redirected()
    else:
        proc = start_background()
    wait_handlers(proc.pid, proc=proc)
    check_idle(proc)
    os.kill(proc.pid, signal.SIGTERM)
    log.wait_for(2, [proc])
    check_background_end(proc)
    if on_terminal:
        os.close(master)


def idle_in_the_foreground(kind):
    """A foreground run whose input sends nothing (KIND, a row of
    FOREGROUND_INPUT_ROWS that only a signal ends, or the terminal itself)."""
    given = Input() if kind == "terminal" else FOREGROUND_INPUT_ROWS[kind][0]()

    def act(proc, master):
        check_idle(proc)
        os.kill(proc.pid, signal.SIGTERM)

    status, got = run_foreground(stdin=given.stdin, then=given.then, act=act)
    expect("terminal output", tty_lines(PROMPT_LINE, terminating(0), finished(0)), got)
    expect("exit status", 0, status)


IDLE_ROWS = {
    "background_with_a_line_waiting": lambda: idle_in_the_background(on_terminal=False),
    "background_on_a_terminal": lambda: idle_in_the_background(on_terminal=True),
    **{f"foreground_{kind}": (lambda kind=kind: idle_in_the_foreground(kind))
       for kind in ("terminal", "pipe_whose_writer_stays", "fifo_open_read_write",
                    "socket_that_stays_quiet", "eventfd_that_stays_quiet", "signalfd")},
}


def idle_while_waiting(row):
    """A run that waits on an input that sends nothing, or in the background
    only for a signal, uses no CPU time while it waits."""
    IDLE_ROWS[row]()


def block_sigusr1():
    """In the child before exec: a signal blocked that the run does not handle."""
    signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGUSR1])


def shared_pending(pid):
    """The signals pending for the whole of PID (ShdPnd of /proc/PID/status)."""
    st = proc_status(pid)
    return 0 if st is None else int(st["ShdPnd"], 16)


def other_blocked_signal_stays_blocked(row):
    """A run started with SIGUSR1 blocked keeps it blocked in every thread: sent
    SIGUSR1, it goes on waiting (the signal stays pending), and ends on Enter
    with status 0."""
    usr1 = 1 << (signal.SIGUSR1 - 1)

    def act(proc, master):
        wait_handlers(proc.pid, proc=proc)
        os.kill(proc.pid, signal.SIGUSR1)
        deadline = Deadline()
        while not shared_pending(proc.pid) & usr1:
            if proc.poll() is not None or deadline.passed():
                raise Fail(f"SIGUSR1 did not wait, blocked, for apitest (pid {proc.pid}): "
                           f"exit status {proc.status}")
            time.sleep(0.002)
        os.write(master, b"\n")

    status, got = run_foreground(act=act, then=block_sigusr1)
    expect("exit status after SIGUSR1, then Enter", 0, status)
    expect_with_echo("terminal output", tty_lines(PROMPT_LINE), b"\r\n", [tty_lines(finished(0))],
                     got)


def block_and_raise_sigterm():
    """In the child before exec: a SIGTERM that waits, blocked, through exec."""
    signal.pthread_sigmask(signal.SIG_BLOCK, TERMINATION_SIGNALS)
    os.kill(os.getpid(), signal.SIGTERM)


def bg_signal_waiting_at_start(row):
    """A SIGTERM already waiting when the run starts, blocked by the mask it
    inherited, is taken by the handler once the run unblocks it, and not by
    the default action that kills."""
    log = Syslog()
    proc = start_background(then=block_and_raise_sigterm)
    log.wait_for(2, [proc])
    check_background_end(proc)
    expect(f"syslog lines (priority, text) of pid {proc.pid}",
           [(13, terminating(0)), (13, finished(0))], log.of(proc.pid))


def send_all_three_while_stopped(proc):
    """SIGSTOP, then SIGINT, SIGHUP and SIGTERM, then SIGCONT: the three wait
    side by side until the run goes on, as each kind is held once."""
    os.kill(proc.pid, signal.SIGSTOP)
    wait_all_threads(proc, "T", "stop")
    for sig in TERMINATION_SIGNALS:
        os.kill(proc.pid, sig)
    status = proc_status(proc.pid) or {}
    expect("the termination signals waiting for the stopped run (ShdPnd)", HANDLED_MASK,
           int(status.get("ShdPnd", "0"), 16) & HANDLED_MASK)
    os.kill(proc.pid, signal.SIGCONT)


# The number the runs below get: every line must show it, not 0.
THREE_SIGNALS_NUMBER = 7


def three_signals_waiting(row):
    """SIGINT, SIGHUP and SIGTERM all waiting at once: one "is terminating" line
    for each, then the finish line, on the terminal or in the log."""
    n = THREE_SIGNALS_NUMBER
    write_counter(str(n).encode())
    if row == "foreground":
        status, got = run_foreground(act=lambda p, m: send_all_three_while_stopped(p))
        expect("terminal output after three different signals",
               tty_lines(PROMPT_LINE, *[terminating(n)] * 3, finished(n)), got)
        expect("exit status", 0, status)
    else:
        log = Syslog()
        proc = start_background()
        wait_handlers(proc.pid, proc=proc)
        send_all_three_while_stopped(proc)
        log.wait_for(4, [proc])
        check_background_end(proc)
        expect(f"syslog lines (priority, text) of pid {proc.pid} after three different signals",
               [(13, terminating(n))] * 3 + [(13, finished(n))], log.of(proc.pid))
    expect(f"contents of {COUNTER} afterwards", str(n + 1).encode(), read_counter())


def start_behind_the_counter_lock(held):
    """Starts a background run while HELD, the counter file open here, holds
    its lock, and returns it once it waits there."""
    fcntl.flock(held, fcntl.LOCK_EX)
    proc = start_background()
    wait_asleep(proc, "for the counter's lock")
    expect(f"contents of {COUNTER} while the lock is held", b"5", read_counter())
    return proc


def counter_lock_held_then_sigterm(row):
    """Killed by SIGTERM while it waits for another's lock on the counter,
    before it has its handlers, a run dies of it and leaves the counter alone."""
    write_counter(b"5")
    log = Syslog()
    with open(COUNTER, "rb") as held:
        proc = start_behind_the_counter_lock(held)
        os.kill(proc.pid, signal.SIGTERM)
        expect("how the run ended", -signal.SIGTERM, proc.wait())
    expect("stdout", b"", read_all(proc.stdout))
    expect(f"contents of {COUNTER} afterwards", b"5", read_counter())
    log.drain()
    expect("syslog lines (priority, text)", [], [m[1:] for m in log.messages])


def counter_lock_held_then_released(row):
    """A run waits while another holds the counter's lock; once the lock is
    free it takes the number and runs."""
    write_counter(b"5")
    log = Syslog()
    with open(COUNTER, "rb") as held:
        proc = start_behind_the_counter_lock(held)
    wait_handlers(proc.pid, proc=proc)
    os.kill(proc.pid, signal.SIGTERM)
    check_background_end(proc)
    expect(f"contents of {COUNTER} afterwards", b"6", read_counter())
    log.drain()
    expect("syslog lines (priority, text)", [(13, terminating(5)), (13, finished(5))],
           [m[1:] for m in log.messages])


def _close_and_limit(*fds):
    def then():
        for fd in fds:
            os.close(fd)
        harness.at_most_4_descriptors()
    return then


# name: (descriptors closed at start, foreground on a pty or background with
#        stdout a pipe).  With 0-2 open the pipe itself is refused; with a
#        standard descriptor closed the pipe takes it, and moving that end
#        above 2 is what is refused.
DESCRIPTOR_LIMIT_ROWS = {
    "foreground": ((), True),
    "background": ((), False),
    "stdin_closed_foreground": ((0,), True),
    "stdin_and_stdout_closed_background": ((0, 1), False),
}


def descriptor_limit(row):
    """With no descriptor to spare for the signal pipe the run reports it as an
    error (terminal or user.err), does not wait and exits 255; the counter has
    still advanced."""
    closed, foreground = DESCRIPTOR_LIMIT_ROWS[row]
    log = Syslog()
    then = _close_and_limit(*closed)
    if foreground:
        status, got = run_foreground(then=then, prompt=False)
        expect("terminal output", tty_lines(b"***ERROR***:" + harness.PIPE_ERROR), got)
        want_log = []
    else:
        status, out, err = run_piped(then=then)
        expect("stdout and stderr", (b"", b""), (out, err))
        want_log = [(11, harness.PIPE_ERROR)]
    expect("exit status", 255, status)
    log.drain()
    expect("syslog lines (priority, text)", want_log, [m[1:] for m in log.messages])
    expect(f"contents of {COUNTER} afterwards", b"1", read_counter())


def real_syslog_daemon(row):
    """rsyslogd files a background run's lines as user.notice and its error line
    as user.err, tagged with the program's name, with the texts unchanged."""
    daemon = start_rsyslogd()
    try:
        proc = start_background()
        wait_handlers(proc.pid, proc=proc)
        os.kill(proc.pid, signal.SIGTERM)
        check_background_end(proc)
        status, out, err = run_piped(then=harness.at_most_4_descriptors)
        expect("exit status of the run without a descriptor for its pipe", 255, status)
        expect("its stdout and stderr", (b"", b""), (out, err))
        # %syslogtag% is the identity with its colon, "apitest:"; %msg% is the
        # rest of the datagram, the blank after the colon included.
        tag = f"{harness.BINARY.name}:".encode()
        lines = logged_lines(b" " + tag + b" ", 3, Deadline())
    finally:
        stop_daemon(daemon)
    expect(f"lines tagged {tag!r} in {RSYSLOG_FILE}",
           [b"user.notice " + tag + b" " + terminating(0),
            b"user.notice " + tag + b" " + finished(0),
            b"user.err " + tag + b" " + harness.PIPE_ERROR], lines)


def bg_job_to_foreground(row):
    """Started as a background job, later made the foreground job: stays in the
    background form, never reads the terminal, only a signal ends it."""
    log = Syslog()
    master, slave = os.openpty()
    slave_name = os.ttyname(slave)
    cmd_r, cmd_w = os.pipe()
    rep_r, rep_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(cmd_w)
        os.close(rep_r)
        job_shell(slave, master, cmd_r, rep_w)
    shell = Proc(pid)
    os.close(slave)
    os.close(cmd_r)
    os.close(rep_w)
    rep = os.fdopen(rep_r, "rb", buffering=0)
    cmd = os.fdopen(cmd_w, "w", buffering=1)
    try:
        deadline = Deadline()
        word, prog, shell_pgrp = read_report(rep, deadline, "the job's start")
        prog = int(prog)
        expect("report from job-control helper", "pid", word)
        if int(shell_pgrp) == prog:
            raise Fail("apitest's group is already the terminal's foreground group at start")
        wait_handlers(prog)
        early = read_for(master, 0.05)
        expect("terminal output of the background job", b"", early)

        cmd.write("fg\n")
        word, fg = read_report(rep, deadline, "moving the job to the foreground")
        expect("terminal foreground group after tcsetpgrp", str(prog), fg)
        os.write(master, b"x\n")
        got = read_until(master, b"x\r\n", deadline=deadline)
        # Give the program time to misbehave: it must neither print nor read.
        got += read_for(master, 0.3)
        expect("terminal output after typing 'x' Enter (only its echo)", b"x\r\n", got)
        state = proc_state(prog)
        if state in (None, "Z", "X"):
            raise Fail("apitest ended after the job was made the foreground job; "
                       "only a signal may end it")
        if state in ("T", "t"):
            raise Fail("apitest is stopped (state T): it tried to read the terminal")
        with terminal_probe(slave_name) as probe:
            expect("bytes still in the terminal's input queue", 2, unread(probe))
        expect("syslog datagrams before the signal", 0, log.drain())

        os.kill(prog, signal.SIGTERM)
        word, status = read_report(rep, deadline, "the job's end")
        expect("exit status after SIGTERM", "0", status)
        expect("exit status of job-control helper", 0, shell.wait(deadline, "job-control helper"))
        log.wait_for(2)
        expect(f"syslog lines (priority, text) of pid {prog}",
               [(13, terminating(0)), (13, finished(0))], log.of(prog))
        expect("syslog datagrams from other processes", [], [m for m in log.messages if m[0] != prog])
        rest = read_all(master, deadline)
        expect("terminal output after SIGTERM", b"", rest)
        expect(f"contents of {COUNTER} afterwards", b"1", read_counter())
    finally:
        os.close(master)


def start_job_and_ctrl_z(master, slave, then=None):
    """A foreground job of a job-control shell (this process) on the terminal,
    stopped with Ctrl-Z once it waits.  Returns (proc, terminal output, deadline)."""
    proc = spawn((), on_terminal(slave, own_group=True), then=then)
    deadline = Deadline()
    got = read_until(master, tty_lines(PROMPT_LINE), deadline=deadline)
    wait_handlers(proc.pid, proc=proc)
    os.write(master, b"\x1a")                       # Ctrl-Z
    wait_job_state(proc.pid, signal.SIGTSTP, deadline)
    return proc, got, deadline


def bg(slave, proc):
    set_terminal_group(slave, os.getpgrp())         # the shell takes the terminal
    os.killpg(proc.pid, signal.SIGCONT)


def fg(slave, proc):
    set_terminal_group(slave, proc.pid)
    os.killpg(proc.pid, signal.SIGCONT)


def stopped_reading_then_signalled(row):
    """Ctrl-Z and `bg` move a foreground run to the background, where its
    read of the terminal stops it with SIGTTIN at once; a line typed then is
    the shell's.  Then `kill %1`; continued (by `fg`, or by `kill -CONT`
    while still in the background), the run ends at once on the signal that
    waited, with no key.  Under `stty tostop` a run continued in the
    background stops again (SIGTTOU) as it writes its lines, and ends at
    `fg`."""
    tostop = row.startswith("tostop_")
    write_counter(b"5")
    master, slave = become_session_leader_of_a_pty()
    if tostop:
        attrs = termios.tcgetattr(slave)
        attrs[3] |= termios.TOSTOP
        termios.tcsetattr(slave, termios.TCSANOW, attrs)
    proc, got, deadline = start_job_and_ctrl_z(master, slave)
    bg(slave, proc)     # its stop on SIGTTIN may come before its continuing can be seen
    wait_job_state(proc.pid, signal.SIGTTIN, deadline)
    os.write(master, b"echo hi\n")                  # a command for the shell
    with terminal_probe(os.ttyname(slave), flags=os.O_RDONLY) as shell_input:
        expect("the line the shell reads", b"echo hi\n", os.read(shell_input, 100))

    os.killpg(proc.pid, signal.SIGTERM)             # kill %1
    if row == "fg":
        set_terminal_group(slave, proc.pid)
    os.killpg(proc.pid, signal.SIGCONT)
    if tostop:
        wait_job_state(proc.pid, signal.SIGTTOU, deadline)
        got = read_until(master, got + b"^Zecho hi\r\n", got, deadline)
        expect("terminal output of the run stopped as it writes its lines", b"",
               read_for(master, 0.05))
        fg(slave, proc)
    status = proc.wait(deadline)
    os.close(slave)                                 # the master then reads to its end
    got += read_all(master, deadline)
    lines = got.split(b"\r\n")
    expect("the run's last lines on the terminal", [terminating(5), finished(5), b""], lines[-3:])
    expect("exit status", 0, status)
    expect(f"contents of {COUNTER} afterwards", b"6", read_counter())


def ignore_sigttin():
    signal.signal(signal.SIGTTIN, signal.SIG_IGN)


def stopped_then_continued(row):
    """Ctrl-Z, then `fg`: the run waits for Enter again and ends on it.  Or
    `bg` for a run that inherited SIGTTIN ignored: its read of the terminal
    in the background fails at once (EIO) instead of stopping it, and it
    ends as at end of input, with its finish line."""
    master, slave = become_session_leader_of_a_pty()
    proc, got, deadline = start_job_and_ctrl_z(
        master, slave, then=ignore_sigttin if row == "bg_with_sigttin_ignored" else None)
    if row == "fg_then_enter":
        fg(slave, proc)
        wait_job_state(proc.pid, None, deadline)
        wait_all_threads(proc, "S", "settle into its wait again", deadline, threads=2)
        os.write(master, b"\n")
    else:
        bg(slave, proc)
    status = proc.wait(deadline)
    os.close(slave)
    got += read_all(master, deadline)
    echo = b"\r\n" if row == "fg_then_enter" else b""
    expect_with_echo("terminal output", tty_lines(PROMPT_LINE), b"^Z" + echo,
                     [tty_lines(finished(0))], got)
    expect("exit status", 0, status)


TWO_RUNS_ROUNDS = 20


def two_runs_one_enter_round(master, slave, first):
    """Two runs side by side in the terminal's foreground group (a script's
    `apitest </dev/tty & apitest`), numbers FIRST and FIRST + 1; one Enter,
    taken by one of them, then SIGINT to the other. Returns the terminal output."""
    deadline = Deadline()
    got = b""
    runs = []
    for _ in range(2):              # one after the other: the first gets FIRST
        runs.append(spawn((), on_terminal(slave)))
        got = read_until(master, got + tty_lines(PROMPT_LINE), got, deadline)
        wait_handlers(runs[-1].pid, proc=runs[-1])
    for run in runs:                # both key readers wait on the terminal
        wait_all_threads(run, "S", "settle into its wait", deadline, threads=2)
    os.write(master, b"\n")
    while all(run.poll() is None for run in runs):
        if deadline.passed():
            raise Fail("neither run ended on Enter in time")
        time.sleep(0.002)
    taker = 0 if runs[0].status is not None else 1
    other = runs[1 - taker]
    os.kill(other.pid, signal.SIGINT)
    status = other.wait(deadline, "the run that did not take the Enter, after SIGINT")
    expect("exit status of the run that took the Enter", 0, runs[taker].status)
    expect("exit status of the other run after SIGINT", 0, status)
    want = sorted([PROMPT_LINE, PROMPT_LINE, b"", finished(first + taker),
                   terminating(first + 1 - taker), finished(first + 1 - taker)])
    got += read_for(master, 0.05)
    expect("terminal lines of the round (in any order)", want, sorted(got.split(b"\r\n")[:-1]))
    return got


def two_runs_one_terminal(row):
    """Two runs waiting on one terminal in its foreground group: one Enter ends
    one of them, and SIGINT ends the other at once, whether or not that one
    was left in a read of the terminal with nothing to read."""
    master, slave = become_session_leader_of_a_pty()
    for r in range(TWO_RUNS_ROUNDS):
        two_runs_one_enter_round(master, slave, 2 * r)
    expect(f"contents of {COUNTER} afterwards", str(2 * TWO_RUNS_ROUNDS).encode(), read_counter())


CONCURRENT_RUNS = 50


def concurrent_runs(row):
    """Runs started together from no counter file each get a number of their own."""
    log = Syslog()
    pending = start_together(CONCURRENT_RUNS)
    numbers = end_and_collect(pending, log, Deadline(20))
    expect(f"numbers the {CONCURRENT_RUNS} runs got", list(range(CONCURRENT_RUNS)), sorted(numbers))
    expect(f"contents of {COUNTER} afterwards", str(CONCURRENT_RUNS).encode(), read_counter())


# name: (counter file before or None, arguments, number the run gets, file afterwards,
#        run as nobody with the file root's and shared at mode 0666)
COUNTER_ROWS = {
    "no_file": (None, (), 0, b"1", False),
    "41": (b"41", (), 41, b"42", False),
    "9_grows_a_digit": (b"9", (), 9, b"10", False),
    "not_a_number": (b"abc", (), 0, b"1", False),
    "blanks_and_plus_sign": (b" \t+7", (), 7, b"8", False),
    "33_digits_only_32_count": (b"0" * 31 + b"12", (), 1, b"2", False),
    "nul_byte_ends_the_number": (b"4\0" + b"9", (), 4, b"5", False),
    "text_behind_the_digits_is_cut_off": (b"41xyz", (), 41, b"42", False),
    "largest_with_a_successor": (b"2147483646", (), 2147483646, b"2147483647", False),
    "reset": (b"57", ("reset",), 0, b"1", False),
    "reset_upper_with_more_args": (b"57", ("RESET", "extra"), 0, b"1", False),
    "reset_mixed_case": (b"57", ("ReSeT",), 0, b"1", False),
    "resetx_is_not_reset": (b"57", ("resetx",), 57, b"58", False),
    # The sticky /tmp lets nobody write root's file but not remove it.
    "reset_of_other_users_shared_file": (b"12345", ("reset",), 0, b"1", True),
}


def counter_contents(row):
    """The number a run gets and what the counter file holds afterwards."""
    before, args, number, after, shared = COUNTER_ROWS[row]
    if before is not None:
        write_counter(before)
    if shared:
        os.chmod(COUNTER, 0o666)
    status, got = run_foreground(args, stdin="/dev/null", as_nobody=shared)
    expect(f"terminal output with {COUNTER} {before!r} and arguments {list(args)}",
           tty_lines(PROMPT_LINE, finished(number)), got)
    expect("exit status", 0, status)
    expect(f"contents of {COUNTER} afterwards (was {before!r})", after, read_counter())


def _setup_symlink():
    write_counter(b"7", "/tmp/target")
    os.symlink("/tmp/target", COUNTER)


def _setup_dangling():
    os.symlink("/tmp/missing-target", COUNTER)


def _setup_hardlink():
    write_counter(b"7", "/tmp/other-name")
    os.link("/tmp/other-name", COUNTER)


def _setup_foreign():
    write_counter(b"7")
    os.chmod(COUNTER, 0o600)


def _setup_foreign_readable():
    write_counter(b"7")
    os.chmod(COUNTER, 0o644)


def _setup_foreign_symlink():
    write_counter(b"7", "/tmp/target")
    os.chmod("/tmp/target", 0o666)
    os.symlink("/tmp/target", COUNTER)


def _setup_null_device():
    harness.device_node(COUNTER, "null")


def _setup_bound_pty():
    """A pty slave bound at the counter's name: a write to it, or the run taking
    it as its controlling terminal, would show on the master."""
    master, slave = os.openpty()
    write_counter(b"")
    mount(os.ttyname(slave), COUNTER, None, MS_BIND, None)
    os.close(slave)

    def check():
        expect("bytes that reached the pty bound at the counter's name", b"",
               read_for(master, 0.1))
        os.close(master)
    return check


# name: (setup, arguments, run as nobody, stdout, file afterwards or None for
#        "untouched", other paths that must stay untouched); a setup may return
#        a check to make after the run.  The reset rows as nobody meet a name
#        in the sticky /tmp that nobody may not remove.
ERROR_ROWS = {
    "symlink_to_file": (_setup_symlink, (), False, ERR_OPEN, None, ("/tmp/target",)),
    "dangling_symlink": (_setup_dangling, (), False, ERR_OPEN, None, ("/tmp/missing-target",)),
    "directory": (lambda: os.mkdir(COUNTER), (), False, ERR_OPEN, None, ()),
    "reset_of_a_directory": (lambda: os.mkdir(COUNTER), ("reset",), False, ERR_OPEN, None, ()),
    "fifo": (lambda: os.mkfifo(COUNTER, 0o644), (), False, ERR_OPEN, None, ()),
    "null_device": (_setup_null_device, (), False, ERR_OPEN, None, ()),
    "pty_bound_at_the_name": (_setup_bound_pty, (), False, ERR_OPEN, None, ()),
    "hard_link": (_setup_hardlink, (), False, ERR_OPEN, None, ("/tmp/other-name",)),
    "other_users_file_as_nobody": (_setup_foreign, (), True, ERR_OPEN, None, ()),
    "reset_of_other_users_unwritable_file_as_nobody":
        (_setup_foreign_readable, ("reset",), True, ERR_OPEN, None, ()),
    "reset_of_other_users_symlink_as_nobody":
        (_setup_foreign_symlink, ("reset",), True, ERR_OPEN, None, ("/tmp/target",)),
    "minus_1": (lambda: write_counter(b"-1"), (), False, ERR_NEGATIVE, b"0", ()),
    "minus_5": (lambda: write_counter(b"-5"), (), False, ERR_NEGATIVE, b"-4", ()),
    "int_min": (lambda: write_counter(b"-2147483648"), (), False, ERR_NEGATIVE, b"-2147483647", ()),
    "int_max": (lambda: write_counter(b"2147483647"), (), False, ERR_RANGE, None, ()),
    "below_int_min": (lambda: write_counter(b"-2147483649"), (), False, ERR_RANGE, None, ()),
    "too_many_digits": (lambda: write_counter(b"99999999999"), (), False, ERR_RANGE, None, ()),
}


def error_lines(row):
    """What cannot be used as the counter gives an error line and status 255."""
    setup, args, as_nobody, want, after, others = ERROR_ROWS[row]
    log = Syslog()
    check = setup()
    before = snapshot(COUNTER, *others)
    status, out, err = run_piped(args, as_nobody=as_nobody)
    expect(f"stdout (stderr was {err!r})", want, out)
    expect("stderr", b"", err)
    expect("exit status", 255, status)
    if after is None:
        expect(f"{COUNTER} and what it points to afterwards", before, snapshot(COUNTER, *others))
    else:
        expect(f"contents of {COUNTER} afterwards", after, read_counter())
    if check:
        check()
    log.drain()
    expect("syslog datagrams", [], log.messages)


# name: (counter file before, and after a run started with stdout closed)
STDOUT_CLOSED_ROWS = {
    "negative_number": (b"-1", b"0"),
    "out_of_range": (b"2147483647", b"2147483647"),
}


def stdout_closed(row):
    """Started with standard output closed, a run still fails on a bad counter,
    and its error line, which has nowhere to go, never lands in the counter
    file (the first file it opens then gets descriptor 1)."""
    before, after = STDOUT_CLOSED_ROWS[row]
    write_counter(before)
    status, out, err = run_piped(then=lambda: os.close(1))
    expect("exit status", 255, status)
    expect("stdout and stderr", (b"", b""), (out, err))
    expect(f"contents of {COUNTER} afterwards", after, read_counter())


# name: (function, rows or None for a case without rows)
CASES = {
    "foreground_input": (fg_input, list(FOREGROUND_INPUT_ROWS)),
    "key_with_signal": (key_with_signal, list(KEY_WITH_SIGNAL_ROWS)),
    "signal_as_the_read_begins": (signal_as_the_read_begins,
                                  list(SIGNAL_AS_THE_READ_BEGINS_ROWS), "e2e,fault", 90),
    "foreground_signals": (fg_signal, ["SIGINT", "SIGHUP", "SIGTERM"]),
    "foreground_signal_while_prompt_waits": (fg_signal_while_prompt_waits, ["SIGTERM"]),
    "background_pipe_signals": (bg_pipe_signal, ["SIGTERM", "SIGINT", "SIGHUP"]),
    "background_job_made_foreground": (bg_job_to_foreground, None),
    "foreground_job_stopped_reading_then_signalled": (stopped_reading_then_signalled,
                                                      ["fg", "kill_cont", "tostop_kill_cont"]),
    "foreground_job_stopped_then_continued": (stopped_then_continued,
                                              ["fg_then_enter", "bg_with_sigttin_ignored"]),
    "two_runs_one_terminal": (two_runs_one_terminal, None),
    "background_stdout_redirected": (bg_stdout_redirected, None),
    "background_signal_waiting_at_start": (bg_signal_waiting_at_start, None),
    "idle_while_waiting": (idle_while_waiting, list(IDLE_ROWS)),
    "other_blocked_signal_stays_blocked": (other_blocked_signal_stays_blocked, None),
    "three_signals_waiting_at_once": (three_signals_waiting, ["foreground", "background"]),
    "descriptor_limit": (descriptor_limit, list(DESCRIPTOR_LIMIT_ROWS)),
    "counter_lock_held_then_sigterm": (counter_lock_held_then_sigterm, None),
    "counter_lock_held_then_released": (counter_lock_held_then_released, None),
    "real_syslog_daemon": (real_syslog_daemon, None),
    "concurrent_runs": (concurrent_runs, None),
    "counter_contents": (counter_contents, list(COUNTER_ROWS)),
    "error_lines": (error_lines, list(ERROR_ROWS)),
    "stdout_closed": (stdout_closed, list(STDOUT_CLOSED_ROWS)),
}


if __name__ == "__main__":
    sys.exit(main(sys.argv, CASES))
