"""The harness of apitest's end-to-end suites (e2e.py, stress.py, faults.py,
journal.py) and of the benchmark: isolation, processes, ptys, the syslog
socket and the system log daemons, waiting and reading, and the driver
that runs a suite's cases.

A suite is a script with a table of cases, name: (function, rows or None,
and optionally CTest labels and a timeout), that ends in
`sys.exit(harness.main(sys.argv, CASES))`:

    python3 SUITE --list                   one case a line: name [labels timeout]
    python3 SUITE --binary PATH CASE       run one case: exit 0 pass, 1 fail, 77 skip
    python3 SUITE --emulator CMD --binary PATH CASE
                                           the same, the program run by the
                                           words of CMD (qemu-user for a
                                           cross build)
    python3 SUITE --sanitizer NAME --binary PATH CASE
                                           the same, for a program built with
                                           the sanitizer NAME (address or
                                           thread)

    python3 SUITE --skips DIR ... CASE     the same, and where CASE skips, its
                                           reasons in DIR/SUITE.CASE (for
                                           tests/e2e/skipped.py)

Every case, and every row of a table case, runs in a forked child that first
gets a mount namespace of its own with a fresh tmpfs on /tmp (so the counter
file /tmp/apitest is private to it) and a fresh tmpfs on /dev holding only a
few device nodes, a new devpts instance for its ptys and the syslog socket
/dev/log bound by the test itself.  Cases therefore never see each other or
the machine's own /tmp/apitest, and can run in parallel.  For an ordinary
user the child first becomes root of a user namespace of its own, in which
it may make those mounts (isolate).

A row that cannot run here raises Skip with the reason.  With APITEST_NO_SKIP
set in the environment (CI and tools/check-fresh-root set it) only the skips
of EXPECTED_SKIPS may happen: any other fails its case.

Python standard library only.
"""

import contextlib
import ctypes
import errno
import fcntl
import glob
import json
import os
import pwd
import re
import resource
import select
import shlex
import shutil
import signal
import socket
import stat
import struct
import sys
import termios
import time
import traceback

COUNTER = "/tmp/apitest"
# The prompt, without its newline: a line as tty_lines, finished and
# terminating take it.
PROMPT_LINE = "*** Enterで終了 *** ".encode()
ERR_OPEN = b"***ERROR***:[0] /tmp/apitest open error\n"
ERR_NEGATIVE = b"***ERROR***:[0] /tmp/apitest holds a negative number\n"
ERR_RANGE = b"***ERROR***:[0] /tmp/apitest number out of range\n"
NOBODY = 65534

TERMINATION_SIGNALS = (signal.SIGINT, signal.SIGHUP, signal.SIGTERM)
# Their bits in the signal sets of /proc/PID/status (SigBlk, ShdPnd).
HANDLED_MASK = sum(1 << (s - 1) for s in TERMINATION_SIGNALS)

STEP_TIMEOUT = 10.0     # one wait for one process or one piece of output
ROW_TIMEOUT = 45.0      # a whole row, enforced from outside the row's child

# The command that runs the program of another architecture (--emulator:
# qemu-user with its options), before the program's path; empty when the
# program runs itself.
EMULATOR = []
# Under the emulator a run starts in some 30 ms instead of one, and its
# code runs several times slower: every bounded wait, and every window in
# which something must not happen, is that many times as long there. The
# CTest timeouts follow (tests/e2e/CMakeLists.txt).
EMULATED_SLOWDOWN = 4
SLOWDOWN = 1

CLONE_NEWNS = 0x00020000
CLONE_NEWCGROUP = 0x02000000
CLONE_NEWUSER = 0x10000000
CLONE_NEWNET = 0x40000000
MS_RDONLY = 1
MS_BIND = 0x1000
MS_REC = 0x4000
MS_PRIVATE = 1 << 18


def terminating(n):
    return f"test [{n}] is terminating".encode()


def finished(n):
    return f"test [{n}] は終了しました".encode()


def tty_lines(*lines):
    """What lines written with '\\n' look like on the pty master (ONLCR)."""
    return b"".join(line + b"\r\n" for line in lines)


class Fail(Exception):
    pass


def expect_with_echo(what, before, echo, lines, got):
    """Checks the terminal output BEFORE + ECHO + LINES (each of LINES a
    whole line as written). The terminal wakes a waiting reader before it
    writes its echo of the keys typed, so a run that ends at once on the
    key may write its lines first, and may even have closed the terminal
    before the echo is written, which loses it: ECHO may also come right
    after any of LINES, or not at all."""
    allowed = [before + b"".join(lines[:k]) + echo + b"".join(lines[k:])
               for k in range(len(lines) + 1)]
    allowed.append(before + b"".join(lines))
    if got not in allowed:
        raise Fail(f"{what}: expected {allowed[0]!r} (the echo {echo!r} perhaps later or lost), "
                   f"got {got!r}")


class Skip(Exception):
    """A row that cannot run here.  EXPECTED names the entry of EXPECTED_SKIPS
    that the reason is, or is None for a skip that a complete setup would
    not have."""

    def __init__(self, reason, expected=None):
        super().__init__(reason)
        self.expected = expected


# What cannot be done where a case runs, whatever is installed: the only
# skips that a run with APITEST_NO_SKIP set lets pass.  Name: why.
EXPECTED_SKIPS = {
    "strace under an emulator": "strace would trace the emulator's calls, not the program's",
    "RLIMIT_NPROC 0 under an emulator":
        "with RLIMIT_NPROC 0 the emulator cannot start a thread of its own and stops before "
        "the program runs",
    "strace rows on another machine": "the rows of strace's faults name the system calls of "
        "x86-64",
    "key reader's signal mask under ThreadSanitizer":
        "the main thread's call of the same number, which strace makes fail too, is "
        "ThreadSanitizer's own, and it aborts the run",
}


def skip_expected(name, where=""):
    """Skips a row for the reason of EXPECTED_SKIPS[NAME], after WHERE."""
    raise Skip(where + EXPECTED_SKIPS[name], expected=name)


def expect(what, expected, got):
    if expected != got:
        raise Fail(f"{what}: expected {expected!r}, got {got!r}")


class Deadline:
    def __init__(self, seconds=STEP_TIMEOUT):
        self.end = time.monotonic() + seconds * SLOWDOWN

    def left(self):
        return max(0.0, self.end - time.monotonic())

    def passed(self):
        return time.monotonic() >= self.end


# ---------------------------------------------------------------- the build

# Which sanitizer the program is built with (--sanitizer: "address", which
# is AddressSanitizer with UndefinedBehaviorSanitizer, or "thread"), as the
# build that defines the tests says; "" for a plain build.  CTest gives each
# test the runtimes' options (ENVIRONMENT, tests/CMakeLists.txt), which a
# run may narrow below.
SANITIZER = ""
SANITIZER_OPTIONS = {"address": ("ASAN_OPTIONS", "UBSAN_OPTIONS"), "thread": ("TSAN_OPTIONS",)}

# ThreadSanitizer runs a handler not when the kernel delivers the signal but
# at a point of its own choosing later on: a signal sent before Enter may
# still be handled after the finish line, and now and then a SIGTERM that
# lands early in a run's start-up, or just as the key reader unblocks the
# signals, never reaches the handler (seen under load: the run asleep in
# its wait with nothing pending).  A run that has not ended this long after its
# SIGTERM is sent a second one, and the two "is terminating" lines that may
# then come count as one.
LOST_SIGNAL_GRACE = 2.0     # seconds


def defers_signals():
    return SANITIZER == "thread"


def _edit_options(var, drop=(), add=()):
    """Edits the colon-separated options in the environment variable VAR."""
    kept = [o for o in os.environ.get(var, "").split(":") if o and o.split("=", 1)[0] not in drop]
    os.environ[var] = ":".join(kept + list(add))


def no_leak_check():
    """In a child before exec: a sanitized build's run without LeakSanitizer,
    whose check at exit stops the process's threads from a task of its own
    through ptrace and /proc, where a run cannot have them; the rest of the
    sanitizers stay on.  Nothing happens for another build."""
    if SANITIZER == "address":
        _edit_options("ASAN_OPTIONS", drop=("detect_leaks",), add=("detect_leaks=0",))


def reports_to_stderr():
    """In a child before exec: a sanitized build's reports on stderr, not in
    the build tree's report folder."""
    for var in SANITIZER_OPTIONS.get(SANITIZER, ()):
        _edit_options(var, drop=("log_path",))


# ---------------------------------------------------------------- isolation

_libc = ctypes.CDLL(None, use_errno=True)
_libc.mount.argtypes = [ctypes.c_char_p, ctypes.c_char_p, ctypes.c_char_p,
                        ctypes.c_ulong, ctypes.c_char_p]
_libc.unshare.argtypes = [ctypes.c_int]


def _sys_check(rc, what):
    if rc != 0:
        e = ctypes.get_errno()
        if e == errno.EPERM:
            raise Skip(f"{what} is not permitted here (needs root, or a user namespace of "
                       f"its own with mount namespaces): {os.strerror(e)}")
        raise OSError(e, f"{what}: {os.strerror(e)}")


def mount(source, target, fstype, flags, data):
    enc = lambda s: None if s is None else s.encode()
    _sys_check(_libc.mount(enc(source), enc(target), enc(fstype), flags, enc(data)),
               f"mount {fstype or ''} on {target}")


def _make_mounts_private():
    """Stops the mounts below from propagating to the machine's namespace.

    Only a mount point's propagation can be changed: in a plain chroot, whose
    / is a directory of some mount outside it, the kernel refuses with
    EINVAL, and the mount that holds the root cannot be named from inside.
    Were that mount shared, the case's /tmp and /dev would show up on the
    machine and outlive the case, so the case does not run there."""
    if _libc.mount(None, b"/", None, MS_REC | MS_PRIVATE, None) == 0:
        return
    if ctypes.get_errno() == errno.EINVAL:
        raise Skip("/ is not a mount point here (a plain chroot?), so the mounts of the case's "
                   "own /tmp and /dev cannot be made private; bind-mount the root onto itself "
                   "before entering it (mount --bind ROOT ROOT), as tools/check-fresh-root does")
    _sys_check(-1, "mount on / (MS_REC | MS_PRIVATE)")


# ---------------------------------------------------------------- an ordinary user's run

# Why a case of an ordinary user's run has no second user (nobody) in its
# user namespace, where it has none; set by isolate.
NO_SECOND_USER = None

USER_NAMESPACES_OFF = (
    "unprivileged user namespaces are off here ({error}), and an ordinary user's case "
    "needs one for its own /tmp, /dev and mounts: a kernel or distribution setting turns "
    "them off (user.max_user_namespaces 0, kernel.apparmor_restrict_unprivileged_userns, "
    "kernel.unprivileged_userns_clone 0), or this is a chroot; run the tests as root instead")


def _subordinate_range(path, user, uid):
    """The first range (start, count) that PATH (/etc/subuid or /etc/subgid)
    gives USER, named or numbered UID; None if it gives none."""
    try:
        with open(path) as f:
            for entry in f:
                fields = entry.strip().split(":")
                if len(fields) == 3 and fields[0] in (user, str(uid)) and \
                        fields[1].isdigit() and fields[2].isdigit() and int(fields[2]) > 0:
                    return int(fields[1]), int(fields[2])
    except FileNotFoundError:
        pass
    return None


def _id_map(own, subordinate):
    """The lines of a uid_map or gid_map, as (inside, outside, count): root is
    OWN, and 1 to 65534 (nobody) are the first ids of the SUBORDINATE range,
    or nobody alone where the range is shorter."""
    start, count = subordinate
    if count >= NOBODY:
        return [(0, own, 1), (1, start, NOBODY)]
    return [(0, own, 1), (NOBODY, start, 1)]


def _mapping_by_subordinate_ids():
    """((uid map, gid map), None) for newuidmap and newgidmap, or (None, why
    not): what to install or add."""
    uid, gid = os.getuid(), os.getgid()
    try:
        user = pwd.getpwuid(uid).pw_name
    except KeyError:
        user = str(uid)
    tools = [shutil.which(t) for t in ("newuidmap", "newgidmap")]
    if None in tools:
        return None, ("newuidmap and newgidmap are not installed (package uidmap; "
                      "tools/install-deps --tests installs it)")
    ranges = [_subordinate_range(f"/etc/sub{kind}", user, own)
              for kind, own in (("uid", uid), ("gid", gid))]
    if None in ranges:
        return None, (f"{user} has no range of subordinate ids in /etc/subuid and "
                      f"/etc/subgid (add 65536 ids that no other range there overlaps, as "
                      f"root: usermod --add-subuids 100000-165535 --add-subgids 100000-165535 "
                      f"{user})")
    maps = [(tool, _id_map(own, r)) for tool, own, r in zip(tools, (uid, gid), ranges)]
    return maps, None


def _fork_id_mapper(maps):
    """Forks the process that maps this one's ids once it is in its new user
    namespace: newuidmap and newgidmap must be run from outside it.  Returns
    (pid, the pipe's end to send the pid to map on, the pipe's end that
    brings back what failed)."""
    go_r, go_w = os.pipe()
    done_r, done_w = os.pipe()
    pid = os.fork()
    if pid == 0:
        code = 1
        try:
            os.close(go_w)
            os.close(done_r)
            target = os.read(go_r, 32).decode()
            if target:
                for tool, lines in maps:
                    _run_output([tool, target, *(str(n) for line in lines for n in line)])
                code = 0
        except BaseException as e:
            os.write(done_w, str(e).encode())
        finally:
            os._exit(code)
    os.close(go_r)
    os.close(done_w)
    return pid, go_w, done_r


def _map_self(uid, gid):
    """Maps this process's own ids UID and GID (as they were outside) alone,
    to root, as any process may in a user namespace it has just made; then
    no other user is there, and setgroups is refused for good (which an
    unprivileged map requires)."""
    for name, text in (("setgroups", "deny"), ("gid_map", f"0 {gid} 1"),
                       ("uid_map", f"0 {uid} 1")):
        with open(f"/proc/self/{name}", "w") as f:
            f.write(text)


def _enter_user_namespace():
    """Makes this process root of a user namespace of its own, with its user's
    subordinate ids behind 1 to 65534 where the machine gives some; else
    with its own ids alone (NO_SECOND_USER then says why).  Skip where the
    kernel makes no user namespace for an ordinary user."""
    global NO_SECOND_USER
    uid, gid = os.getuid(), os.getgid()     # unmapped ids read as 65534 inside
    maps, NO_SECOND_USER = _mapping_by_subordinate_ids()
    mapper = _fork_id_mapper(maps) if maps else None
    if _libc.unshare(CLONE_NEWUSER) != 0:
        error = f"unshare(CLONE_NEWUSER): {os.strerror(ctypes.get_errno())}"
        try:
            with open("/proc/sys/user/max_user_namespaces") as f:
                error += f"; user.max_user_namespaces is {f.read().strip()}"
        except OSError:
            pass
        if mapper:
            os.close(mapper[1])
            os.waitpid(mapper[0], 0)
        raise Skip(USER_NAMESPACES_OFF.format(error=error))
    failed = None
    if mapper:
        pid, go_w, done_r = mapper
        os.write(go_w, str(os.getpid()).encode())
        os.close(go_w)
        failed = _read_to_end(done_r, None).decode(errors="replace")
        os.close(done_r)
        os.waitpid(pid, 0)
        if not failed:
            return
        NO_SECOND_USER = f"newuidmap or newgidmap failed: {failed}"
    try:
        _map_self(uid, gid)
    except OSError as e:
        raise Skip(USER_NAMESPACES_OFF.format(error=f"no map for the user namespace: {e}")
                   ) from None


def _is_mapped(kind, number):
    """Whether the id NUMBER of KIND (uid or gid) is one of this process's
    user namespace."""
    with open(f"/proc/self/{kind}_map") as f:
        for entry in f:
            inside, _, count = map(int, entry.split())
            if inside <= number < inside + count:
                return True
    return False


def need_second_user():
    """Skip unless nobody (NOBODY) is a user and group of this row's user
    namespace: a case that runs as nobody, or gives nobody a file, needs it."""
    if not (_is_mapped("uid", NOBODY) and _is_mapped("gid", NOBODY)):
        raise Skip(f"needs a second user (nobody, {NOBODY}) in the case's user namespace, "
                   f"and {NO_SECOND_USER or f'its user namespace has no id {NOBODY}'}")


# ---------------------------------------------------------------- isolation of a row

# The device nodes of a row's /dev: name, major, minor.
DEVICES = (("null", 1, 3), ("zero", 1, 5), ("urandom", 1, 9), ("tty", 5, 0))


def device_node(path, name, source=None):
    """Makes PATH the device of DEVICES called NAME: a node of its own, or in a
    user namespace, where the kernel makes none (EPERM), the node SOURCE
    (the row's own /dev/NAME by default) bound onto an empty file, which
    opens the same device."""
    major, minor = next((major, minor) for n, major, minor in DEVICES if n == name)
    try:
        os.mknod(path, stat.S_IFCHR | 0o666, os.makedev(major, minor))
        os.chmod(path, 0o666)
    except PermissionError:
        os.close(os.open(path, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o666))
        mount(source or f"/dev/{name}", path, None, MS_BIND, None)


def isolate():
    """Private mount namespace with fresh /tmp and a minimal fresh /dev; for an
    ordinary user inside a user namespace of its own.

    Nothing is created under /tmp or /dev before both tmpfs mounts are in
    place: the machine's /dev is shared by everyone, and its /tmp may hold a
    real counter file."""
    if os.geteuid() != 0:
        _enter_user_namespace()
    _sys_check(_libc.unshare(CLONE_NEWNS), "unshare(CLONE_NEWNS)")
    _make_mounts_private()
    mount("tmpfs", "/tmp", "tmpfs", 0, "mode=1777")
    # The machine's nodes, hidden by the mount below, to bind where no node
    # can be made.
    machine = {name: os.open(f"/dev/{name}", os.O_PATH) for name, _, _ in DEVICES}
    mount("tmpfs", "/dev", "tmpfs", 0, "mode=755")
    for name, fd in machine.items():
        device_node(f"/dev/{name}", name, f"/proc/self/fd/{fd}")
        os.close(fd)
    os.mkdir("/dev/pts", 0o755)
    mount("devpts", "/dev/pts", "devpts", 0, "newinstance,ptmxmode=0666,mode=620")
    os.symlink("pts/ptmx", "/dev/ptmx")


# ---------------------------------------------------------------- processes

class Binary:
    def __init__(self, path):
        self.path = os.path.realpath(path)
        if not os.access(self.path, os.X_OK) or not os.path.isfile(self.path):
            raise Fail(f"binary {path!r} is not an executable file")
        self.name = os.path.basename(self.path)
        self.exec_path = self.path
        # /tmp and /dev get mounted over: keep a binary that lives there
        # reachable through a descriptor opened beforehand. An emulator
        # opens the program only after its own exec, which the descriptor
        # must then survive.
        if self.path.startswith(("/tmp/", "/dev/")):
            self.fd = os.open(self.path, os.O_RDONLY)
            os.set_inheritable(self.fd, bool(EMULATOR))
            self.exec_path = f"/proc/self/fd/{self.fd}"


def exec_program(exec_path, argv0, args, wrap=()):
    """Replace this process with the program, through the emulator if there is
    one (qemu-user's -0 gives the program its argv[0]), and through WRAP (see
    spawn) before that."""
    command = [exec_path, *args]
    if EMULATOR:
        command = [*EMULATOR, "-0", argv0, *command]
    if wrap:
        if hasattr(BINARY, "fd"):
            os.set_inheritable(BINARY.fd, True)     # the wrapper execs the program by it
        os.execv(wrap[0], [*wrap, *command])
    if EMULATOR:
        os.execv(EMULATOR[0], command)
    os.execv(exec_path, [argv0, *args])


def skip_under_emulator(name):
    """For a row that the emulator itself keeps from running: a skip there
    only, for the reason EXPECTED_SKIPS[NAME]."""
    if EMULATOR:
        skip_expected(name, f"under the emulator {EMULATOR[0]}: ")


BINARY = None
_spawned = []


class Proc:
    """A child process of the test, with a bounded wait."""

    def __init__(self, pid):
        self.pid = pid
        self.status = None
        _spawned.append(self)

    def poll(self):
        if self.status is None:
            pid, st = os.waitpid(self.pid, os.WNOHANG)
            if pid:
                self.status = os.waitstatus_to_exitcode(st)
        return self.status

    def wait(self, deadline=None, what="apitest"):
        deadline = deadline or Deadline()
        while self.poll() is None:
            if deadline.passed():
                self.kill()
                raise Fail(f"{what} (pid {self.pid}) did not exit in time; killed it")
            time.sleep(0.002)
        return self.status

    def kill(self):
        if self.status is None:
            try:
                os.kill(self.pid, signal.SIGKILL)
                os.waitpid(self.pid, 0)
            except OSError:
                pass
            self.status = -signal.SIGKILL


PR_SET_CHILD_SUBREAPER = 36


def become_subreaper():
    """Have orphaned descendants (a program whose job-control helper was killed,
    say) reparented to this process, so kill_leftovers can end them too."""
    _libc.prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0)


def _children():
    me = str(os.getpid())
    kids = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            st = proc_status(entry)
            if st and st.get("PPid") == me:
                kids.append(int(entry))
    return kids


def kill_leftovers():
    """Kill and reap every process this one started that is still there."""
    for p in _spawned:
        p.kill()
    for _ in range(100):
        kids = _children()
        if not kids:
            return
        for pid in kids:
            try:
                os.kill(pid, signal.SIGKILL)
            except ProcessLookupError:
                pass
        deadline = Deadline(0.05)
        while not deadline.passed():
            try:
                if os.waitpid(-1, os.WNOHANG)[0] == 0:
                    time.sleep(0.002)
            except ChildProcessError:
                break


def _reset_child_signals():
    for s in (signal.SIGPIPE, signal.SIGXFSZ, signal.SIGINT, signal.SIGHUP, signal.SIGTERM,
              signal.SIGTTOU, signal.SIGTTIN, signal.SIGTSTP):
        signal.signal(s, signal.SIG_DFL)
    signal.pthread_sigmask(signal.SIG_SETMASK, [])


def _start(argv, fds=(), before=None):
    """Forks and execs ARGV, a helper of the test's (a daemon, a reader of its
    output): in the child the signals as a fresh program expects them, then
    BEFORE(), then FDS (for 0, 1 and 2 in turn; None keeps that one) in
    their places.  Returns its Proc."""
    pid = os.fork()
    if pid == 0:
        try:
            _reset_child_signals()
            if before:
                before()
            for target, fd in enumerate(fds):
                if fd is not None:
                    os.dup2(fd, target)
            os.execv(argv[0], argv)
        finally:
            os._exit(127)
    return Proc(pid)


def _start_daemon(argv, out, before=None):
    """_start for a daemon: standard input /dev/null, standard output and
    error the new file OUT, for what it says where it cannot start."""
    null = os.open("/dev/null", os.O_RDONLY)
    said = os.open(out, os.O_WRONLY | os.O_CREAT | os.O_TRUNC, 0o644)
    try:
        return _start(argv, (null, said, said), before)
    finally:
        os.close(null)
        os.close(said)


def spawn(args=(), setup=None, argv0=None, exec_path=None, gate=None, as_nobody=False,
          then=None, wrap=()):
    """Fork and exec apitest with ARGS; SETUP runs in the child before exec,
    then with AS_NOBODY the switch to nobody (and the binary's copy that
    nobody can reach is run), then THEN.

    WRAP, a command line whose first word is a path, is exec'd instead, with
    what runs the program after it (the emulator's command, if any, then the
    binary's path and ARGS): a tracer, say, that runs the program as its
    child.  Without an emulator ARGV0 then cannot be chosen, and the
    returned process is the wrapper's.

    Returns only once the exec has happened (a close-on-exec pipe reports an
    exec failure), so /proc/PID already describes the program itself.
    With GATE, the two ends of a pipe, the child instead waits just before
    exec until the parent closes the write end, and spawn returns at once:
    that lets many runs start at the same moment."""
    if as_nobody:
        exec_path = binary_for_nobody()
    rd, wr = os.pipe() if gate is None else (None, None)
    pid = os.fork()
    if pid == 0:
        try:
            if rd is not None:
                os.close(rd)
            _reset_child_signals()
            os.chdir("/")
            if setup:
                setup()
            if as_nobody:
                become_nobody()
            if then:
                then()
            if gate is not None:
                os.close(gate[1])
                os.read(gate[0], 1)
            exec_program(exec_path or BINARY.exec_path, argv0 or BINARY.path, args, wrap)
        except BaseException as e:  # report anything to the parent
            try:
                if wr is not None:
                    os.write(wr, f"{type(e).__name__}: {e}".encode())
            finally:
                os._exit(127)
    proc = Proc(pid)
    if gate is not None:
        return proc
    os.close(wr)
    err = b""
    while True:
        chunk = os.read(rd, 4096)
        if not chunk:
            break
        err += chunk
    os.close(rd)
    if err:
        proc.wait()
        raise Fail(f"could not start apitest: {err.decode(errors='replace')}")
    return proc


class SignalStorm:
    """A process that sends SIGTERM to PID without pause, as a shell's
    `while kill -TERM $pid; do :; done` does, for LIMIT seconds at most or
    until it is stopped.  `started` is the moment of its first signal."""

    def __init__(self, pid, limit):
        first_r, first_w = os.pipe()
        child = os.fork()
        if child == 0:
            code = 0
            try:
                os.close(first_r)
                os.kill(pid, signal.SIGTERM)
                os.write(first_w, repr(time.monotonic()).encode())
                os.close(first_w)
                end = time.monotonic() + limit
                while time.monotonic() < end:
                    for _ in range(1000):
                        os.kill(pid, signal.SIGTERM)
            except ProcessLookupError:
                code = 1    # the target was reaped under the storm: see ended()
            finally:
                os._exit(code)
        os.close(first_w)
        self.proc = Proc(child)
        with os.fdopen(first_r, "rb") as first:
            sent = first.read()
        if not sent:
            self.proc.wait(what="signal storm")
            raise Fail(f"the signal storm could not send its first SIGTERM to pid {pid}")
        self.started = float(sent)

    def going(self):
        return self.proc.poll() is None

    def stop(self):
        self.proc.kill()


def ended(proc):
    """Whether PROC has exited, without reaping it: a reaped pid may be given to
    another process while a SignalStorm still aims at it."""
    return os.waitid(os.P_PID, proc.pid, os.WEXITED | os.WNOHANG | os.WNOWAIT) is not None


def proc_status(pid):
    fields = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                k, _, v = line.partition(":")
                fields[k] = v.strip()
    except (FileNotFoundError, ProcessLookupError):     # gone meanwhile
        return None
    return fields


def proc_state(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            data = f.read()
    except (FileNotFoundError, ProcessLookupError):
        return None
    return data[data.rindex(")") + 2]


def blocks_termination_signals(pid, tid):
    """Whether thread TID of PID blocks SIGINT, SIGHUP or SIGTERM (None once
    it is gone)."""
    st = proc_status(f"{pid}/task/{tid}")
    return None if st is None else int(st["SigBlk"], 16) & HANDLED_MASK != 0


def key_reader_takes_signals(pid):
    """Whether PID has a thread besides its main one that blocks none of the
    termination signals: the key reader, once it has unblocked them.

    The run starts its key reader only after the handlers are installed, and
    its main thread keeps the signals blocked, so from then on a signal sent
    to the process is handled. SigCgt would not tell under an emulator:
    qemu-user catches every signal itself from its start on. This sign holds
    there too, since qemu mirrors the program's signal mask on the thread
    that runs it, and a thread of the emulator's own (or a sanitizer's)
    blocks every signal."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except FileNotFoundError:
        return False
    return any(blocks_termination_signals(pid, tid) is False for tid in tids if tid != str(pid))


def wait_handlers(pid, deadline=None, proc=None):
    """Wait until a SIGINT, SIGHUP or SIGTERM sent to PID is handled: its key
    reader takes them (key_reader_takes_signals)."""
    deadline = deadline or Deadline()
    while True:
        st = proc_status(pid)
        if st is None or st.get("State", "").startswith(("Z", "X")) or \
                (proc is not None and proc.poll() is not None):
            raise Fail(f"apitest (pid {pid}) ended before its key reader took the signals"
                       + (f" (exit status {proc.status})" if proc and proc.status is not None else ""))
        if key_reader_takes_signals(pid):
            return
        if deadline.passed():
            raise Fail(f"apitest (pid {pid}) had no thread that takes SIGHUP, SIGINT and SIGTERM "
                       f"in time (threads {sorted(os.listdir(f'/proc/{pid}/task'))})")
        time.sleep(0.002)


def wait_asleep(proc, what, deadline=None, signals_blocked=False):
    """Wait until PROC's main thread sleeps (state S); with SIGNALS_BLOCKED,
    with the termination signals blocked as well."""
    deadline = deadline or Deadline()
    while proc_state(f"{proc.pid}/task/{proc.pid}") != "S" or \
            (signals_blocked and not blocks_termination_signals(proc.pid, proc.pid)):
        if deadline.passed() or proc.poll() is not None:
            raise Fail(f"apitest (pid {proc.pid}) did not wait {what} in time"
                       + (f" (exit status {proc.status})" if proc.status is not None else ""))
        time.sleep(0.002)


def wait_all_threads(proc, state, what, deadline=None, threads=1):
    """Wait until PROC has at least THREADS threads (a sanitizer may add one of
    its own) and every one of them is in STATE: "T" once SIGSTOP has stopped
    it, "S" once it sleeps in its waits."""
    deadline = deadline or Deadline()
    while True:
        try:
            tids = os.listdir(f"/proc/{proc.pid}/task")
        except FileNotFoundError:
            tids = []
        states = [proc_state(f"{proc.pid}/task/{tid}") for tid in tids]
        if len(states) >= threads and all(s == state for s in states):
            return
        if deadline.passed() or proc.poll() is not None:
            raise Fail(f"apitest (pid {proc.pid}) did not {what} in time (thread states {states})"
                       + (f" (exit status {proc.status})" if proc.status is not None else ""))
        time.sleep(0.002)


def thread_waiting_in(pid, numbers, state="S"):
    """The id of a thread of PID in a system call whose number (as
    /proc/PID/task/TID/syscall shows it, in the numbering of the machine's
    own kernel) is among NUMBERS, and in STATE: "S" asleep in it, "t" held
    there by a tracer; or None."""
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except (FileNotFoundError, ProcessLookupError):
        return None
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/syscall") as f:
                number = f.read().split()[0]
        except (FileNotFoundError, ProcessLookupError, IndexError):
            continue
        if number in numbers and proc_state(f"{pid}/task/{tid}") == state:
            return tid
    return None


def wait_thread_waiting_in(pid, numbers, what, deadline=None, state="S"):
    """Wait until a thread of PID is in one of the system calls NUMBERS in
    STATE (see thread_waiting_in; WHAT names the wait for the failure
    message); returns its id."""
    deadline = deadline or Deadline()
    while (tid := thread_waiting_in(pid, numbers, state)) is None:
        if proc_state(pid) in (None, "Z", "X"):
            raise Fail(f"apitest (pid {pid}) ended instead of waiting in {what}")
        if deadline.passed():
            raise Fail(f"apitest (pid {pid}) had no thread waiting in {what} in time")
        time.sleep(0.002)
    return tid


def _read_chunk(fd, deadline):
    """The next bytes from the non-blocking FD: b"" at end of file (or EIO on a
    pty master whose slave is closed), None if nothing came before DEADLINE."""
    while True:
        r, _, _ = select.select([fd], [], [], deadline.left())
        if not r:
            return None
        try:
            return os.read(fd, 65536)
        except BlockingIOError:
            continue
        except OSError as e:
            if e.errno == errno.EIO:
                return b""
            raise


def read_all(fd, deadline=None):
    """Read FD up to end of file."""
    deadline = deadline or Deadline()
    os.set_blocking(fd, False)
    data = b""
    while True:
        chunk = _read_chunk(fd, deadline)
        if chunk is None:
            raise Fail(f"output did not end in time; so far {data!r}")
        if not chunk:
            return data
        data += chunk


def read_until(fd, expected, got=b"", deadline=None):
    """Read FD until the bytes read so far start with EXPECTED."""
    deadline = deadline or Deadline()
    os.set_blocking(fd, False)
    while not got.startswith(expected):
        if len(got) >= len(expected):
            raise Fail(f"expected output {expected!r}, got {got!r}")
        chunk = _read_chunk(fd, deadline)
        if chunk is None:
            raise Fail(f"expected output {expected!r}, got only {got!r} in time")
        if not chunk:
            raise Fail(f"expected output {expected!r}, but it ended after {got!r}")
        got += chunk
    return got


def read_for(fd, seconds):
    """Whatever FD yields within SECONDS (used where nothing should come)."""
    deadline = Deadline(seconds)
    os.set_blocking(fd, False)
    data = b""
    while not deadline.passed():
        chunk = _read_chunk(fd, deadline)
        if not chunk:
            break
        data += chunk
    return data


# ---------------------------------------------------------------- syslog

SYSLOG_RE = re.compile(
    rb"<(\d+)>(Jan|Feb|Mar|Apr|May|Jun|Jul|Aug|Sep|Oct|Nov|Dec) ([ 12]\d|3[01]) "
    rb"([01]\d|2[0-3]):[0-5]\d:[0-5]\d ([^:\s]+): (.*)", re.S)


class Syslog:
    """The test's own /dev/log; records which process sent each datagram."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_UNIX, socket.SOCK_DGRAM)
        self.sock.setsockopt(socket.SOL_SOCKET, socket.SO_PASSCRED, 1)
        self.sock.bind("/dev/log")
        os.chmod("/dev/log", 0o666)
        self.sock.setblocking(False)
        self.messages = []          # (pid, priority, body)

    def _parse(self, data, pid):
        m = SYSLOG_RE.fullmatch(data)
        if not m:
            raise Fail(f"syslog datagram not of the form '<PRI>Mmm dd hh:mm:ss {BINARY.name}: "
                       f"text' (no trailing newline): {data!r}")
        expect("identity in syslog datagram", BINARY.name.encode(), m.group(5))
        return pid, int(m.group(1)), m.group(6)

    def drain(self):
        """Take every queued datagram; returns how many came."""
        n = 0
        while True:
            try:
                data, anc, _, _ = self.sock.recvmsg(65536, socket.CMSG_SPACE(12))
            except BlockingIOError:
                return n
            pid = None
            for level, kind, payload in anc:
                if level == socket.SOL_SOCKET and kind == socket.SCM_CREDENTIALS:
                    pid = struct.unpack("iII", payload[:12])[0]
            self.messages.append(self._parse(data, pid))
            n += 1

    def wait_for(self, count, procs=(), deadline=None):
        """Read until COUNT datagrams are in, reaping PROCS meanwhile."""
        deadline = deadline or Deadline()
        while True:
            self.drain()
            for p in procs:
                p.poll()
            if len(self.messages) >= count and all(p.status is not None for p in procs):
                return self.messages
            if procs and all(p.status is not None for p in procs):
                # A datagram is queued when it is sent: nothing more can come.
                self.drain()
                if len(self.messages) < count:
                    raise Fail(f"expected {count} syslog datagrams, got {len(self.messages)} "
                               f"before the runs ended: {[m[2] for m in self.messages][:8]!r}; "
                               + "; ".join(describe(p) for p in procs[:3]))
            if deadline.passed():
                running = [p.pid for p in procs if p.status is None]
                raise Fail(f"expected {count} syslog datagrams, got {len(self.messages)} in time"
                           + (f"; still running: {running}" if running else "")
                           + f"; got {[m[2] for m in self.messages][:8]!r}")
            select.select([self.sock], [], [], min(0.005, deadline.left()))

    def of(self, pid):
        return [(prio, body) for p, prio, body in self.messages if p == pid]

    def take(self, pid):
        """The lines of PID, forgotten here: for runs that follow one another,
        where a later run may be given the pid of one that has been reaped
        (pid_max is 32768 on many machines, and a busy one goes round it in
        seconds) and must not be shown that run's lines."""
        lines = self.of(pid)
        self.messages = [m for m in self.messages if m[0] != pid]
        return lines


# Debian's rsyslogd in place of the Syslog reader: it binds /dev/log itself.
RSYSLOG_DIR = "/tmp/rsyslog"
RSYSLOG_FILE = f"{RSYSLOG_DIR}/messages"
RSYSLOG_CONF = f"""\
module(load="imuxsock" SysSock.Name="/dev/log" SysSock.RateLimit.Interval="0")
global(workDirectory="{RSYSLOG_DIR}/work")
template(name="line" type="string"
         string="%syslogfacility-text%.%syslogseverity-text% %syslogtag%%msg%\\n")
action(type="omfile" file="{RSYSLOG_FILE}" template="line")
"""


# Where tools/install-deps unpacks Debian's rsyslog without installing it.
UNPACKED_RSYSLOG = os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "..", "..", "build", "rsyslog")


def find_rsyslogd():
    """rsyslogd and the folder of its modules: the copy in build/rsyslog, else
    the machine's own."""
    for root in (UNPACKED_RSYSLOG, "/"):
        daemon = os.path.join(root, "usr/sbin/rsyslogd")
        modules = sorted(glob.glob(os.path.join(root, "usr/lib/*/rsyslog/imuxsock.so")) +
                         glob.glob(os.path.join(root, "usr/lib/rsyslog/imuxsock.so")))
        if os.access(daemon, os.X_OK) and modules:
            return daemon, os.path.dirname(modules[0])
    raise Skip("no rsyslogd with its modules in build/rsyslog or on the machine "
               "(tools/install-deps unpacks one into build/rsyslog)")


def start_rsyslogd():
    """Debian's rsyslogd on this case's own /dev/log (the case's private /dev),
    with a configuration, work directory and output file in its private /tmp.
    Returns the daemon's Proc once the socket is there; Skip where it cannot
    start."""
    daemon, modules = find_rsyslogd()
    os.makedirs(f"{RSYSLOG_DIR}/work")
    with open(f"{RSYSLOG_DIR}/rsyslog.conf", "w") as f:
        f.write(RSYSLOG_CONF)
    proc = _start_daemon([daemon, "-n", "-f", f"{RSYSLOG_DIR}/rsyslog.conf",
                          "-i", f"{RSYSLOG_DIR}/pid", "-M", modules],
                         f"{RSYSLOG_DIR}/daemon.out")
    deadline = Deadline()
    while not (os.path.exists("/dev/log") and stat.S_ISSOCK(os.stat("/dev/log").st_mode)):
        if proc.poll() is not None or deadline.passed():
            proc.kill()
            with open(f"{RSYSLOG_DIR}/daemon.out", "rb") as f:
                said = f.read().decode(errors="replace").strip()
            raise Skip(f"rsyslogd did not start here (exit status {proc.status}): {said!r}")
        time.sleep(0.01)
    return proc


def stop_daemon(proc):
    os.kill(proc.pid, signal.SIGTERM)
    try:
        proc.wait(what="rsyslogd after SIGTERM")
    except Fail:
        pass    # killed by wait: the lines are in already


def logged_lines(tag, count, deadline):
    """The lines with TAG that the daemon has written, once there are COUNT."""
    while True:
        try:
            with open(RSYSLOG_FILE, "rb") as f:
                lines = [line for line in f.read().split(b"\n") if tag in line]
        except FileNotFoundError:
            lines = []
        if len(lines) >= count:
            return lines
        if deadline.passed():
            raise Fail(f"expected {count} lines tagged {tag!r} in {RSYSLOG_FILE} in time, "
                       f"got {lines!r}")
        time.sleep(0.01)


# ---------------------------------------------------------------- journald

# Debian's systemd-journald in place of the Syslog reader, as a Debian 12 or
# 13 machine logs: it makes its sockets under /run/systemd/journal and writes
# its journal to /run/log/journal, both in tmpfs mounts of the row's own,
# and /dev/log (the row's private /dev) links to its syslog socket.
JOURNAL_DIR = "/run/log/journal"
JOURNALD_SOCKET = "/run/systemd/journal/dev-log"
JOURNALD_OUT = "/tmp/journald.out"

# Where tools/install-deps unpacks Debian's systemd without installing it.
UNPACKED_SYSTEMD = os.path.join(os.path.dirname(os.path.realpath(__file__)),
                                "..", "..", "build", "systemd")


def find_journald():
    """systemd-journald and journalctl: the copies in build/systemd, else the
    machine's own."""
    for root in (UNPACKED_SYSTEMD, "/"):
        daemons = [os.path.join(root, d, "systemd/systemd-journald") for d in ("usr/lib", "lib")]
        readers = [os.path.join(root, d, "journalctl") for d in ("usr/bin", "bin")]
        daemon = next((d for d in daemons if os.access(d, os.X_OK)), None)
        reader = next((r for r in readers if os.access(r, os.X_OK)), None)
        if daemon and reader:
            return daemon, reader
    raise Skip("no systemd-journald and journalctl in build/systemd or on the machine "
               "(tools/install-deps --tests unpacks them into build/systemd)")


def _give_machine_id():
    """journald names its journal's folder after /etc/machine-id and will not
    start without one. A fresh root may have none: this row's /etc then
    becomes an overlay whose upper layer, in the row's /tmp, holds a new
    one; the machine's /etc is not written."""
    try:
        with open("/etc/machine-id") as f:
            if re.fullmatch(r"[0-9a-f]{32}\n?", f.read()):
                return
    except FileNotFoundError:
        pass
    os.makedirs("/tmp/etc/upper")
    os.makedirs("/tmp/etc/work")
    mount("overlay", "/etc", "overlay", 0,
          "lowerdir=/etc,upperdir=/tmp/etc/upper,workdir=/tmp/etc/work")
    with open("/etc/machine-id", "w") as f:
        f.write(os.urandom(16).hex() + "\n")


def _give_cgroup_hierarchy():
    """journald looks up its control group under /sys/fs/cgroup and will not
    start where nothing is mounted there (a fresh root, many containers).
    The row gets a cgroup namespace of its own, whose root is the group the
    row is in, and a read-only cgroup2 mount of it: nothing of the
    machine's hierarchy above that group is seen, and nothing is written."""
    _sys_check(_libc.unshare(CLONE_NEWCGROUP), "unshare(CLONE_NEWCGROUP)")
    if not os.path.isdir("/sys/fs/cgroup"):     # no sysfs in this root
        mount("tmpfs", "/sys", "tmpfs", 0, "mode=755")
        os.makedirs("/sys/fs/cgroup")
    mount("cgroup2", "/sys/fs/cgroup", "cgroup2", MS_RDONLY, None)


class Journald:
    """Debian's systemd-journald on this row's own /run, /var/log, /dev/log
    and control groups.

    It runs in a network namespace of its own as well, where the kernel's
    audit messages of the machine do not reach it; the row's /dev holds no
    /dev/kmsg. Skip where it cannot start."""

    def __init__(self):
        daemon, self.journalctl = find_journald()
        mount("tmpfs", "/run", "tmpfs", 0, "mode=755")
        mount("tmpfs", "/var/log", "tmpfs", 0, "mode=755")
        _give_machine_id()
        _give_cgroup_hierarchy()
        self.proc = _start_daemon(
            [daemon], JOURNALD_OUT,
            lambda: _sys_check(_libc.unshare(CLONE_NEWNET), "unshare(CLONE_NEWNET)"))
        # Its socket comes first, then the journal file it writes to; where
        # it cannot go on (no control group to be found, say) it makes the
        # one and exits before the other.
        deadline = Deadline()
        while not (os.path.exists(JOURNALD_SOCKET) and
                   stat.S_ISSOCK(os.stat(JOURNALD_SOCKET).st_mode) and
                   glob.glob(f"{JOURNAL_DIR}/*/system.journal")):
            if self.proc.poll() is not None or deadline.passed():
                self.proc.kill()
                with open(JOURNALD_OUT, "rb") as f:
                    said = f.read().decode(errors="replace").strip()
                raise Skip(f"systemd-journald did not start here (exit status "
                           f"{self.proc.status}): {said!r}")
            time.sleep(0.01)
        os.symlink(JOURNALD_SOCKET, "/dev/log")

    def entries(self, match):
        """The journal's entries that MATCH (journalctl's FIELD=VALUE), oldest
        first, as `journalctl -o json` gives them, with MESSAGE in bytes."""
        out = _run_output([self.journalctl, f"--directory={JOURNAL_DIR}", "--no-pager",
                           "-o", "json", match])
        entries = []
        for line in out.splitlines():
            entry = json.loads(line)
            message = entry.get("MESSAGE")
            # journalctl gives text that is not UTF-8 as a list of its bytes.
            entry["MESSAGE"] = bytes(message) if isinstance(message, list) else \
                (message or "").encode()
            entries.append(entry)
        return entries

    def wait_entries(self, match, count, deadline=None):
        """The entries that MATCH once there are COUNT, or Fail."""
        deadline = deadline or Deadline()
        while True:
            entries = self.entries(match)
            if len(entries) >= count or deadline.passed():
                break
            time.sleep(0.02)
        if len(entries) < count:
            raise Fail(f"expected {count} journal entries with {match} in time, got "
                       f"{[e['MESSAGE'] for e in entries]!r}")
        return entries

    def stop(self):
        if self.proc.poll() is None:
            os.kill(self.proc.pid, signal.SIGCONT)
            os.kill(self.proc.pid, signal.SIGTERM)
            try:
                self.proc.wait(what="systemd-journald after SIGTERM")
            except Fail:
                pass    # killed by wait: the entries were read already


def _run_output(argv):
    """ARGV's standard output; Fail if it does not exit 0 in time."""
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()
    proc = _start(argv, (None, out_w, err_w))
    os.close(out_w)
    os.close(err_w)
    deadline = Deadline()
    try:
        out, err = read_all(out_r, deadline), read_all(err_r, deadline)
    finally:
        os.close(out_r)
        os.close(err_r)
    status = proc.wait(deadline, what=os.path.basename(argv[0]))
    _spawned.remove(proc)
    if status != 0:
        raise Fail(f"{shlex.join(argv)} exited with status {status}: {err!r}")
    return out


# ---------------------------------------------------------------- the counter file

def write_counter(content, path=COUNTER):
    with open(path, "wb") as f:
        f.write(content)


def read_counter():
    try:
        with open(COUNTER, "rb") as f:
            return f.read()
    except FileNotFoundError:
        return None


def snapshot(*paths):
    """Everything about PATHS that apitest must leave as it was."""
    out = {}
    for p in paths:
        try:
            st = os.lstat(p)
        except FileNotFoundError:
            out[p] = "absent"
            continue
        entry = (stat.filemode(st.st_mode), st.st_uid, st.st_gid, st.st_nlink, st.st_ino,
                 st.st_size, st.st_mtime_ns)
        if stat.S_ISLNK(st.st_mode):
            entry += (os.readlink(p),)
        elif stat.S_ISREG(st.st_mode):
            with open(p, "rb") as f:
                entry += (f.read(),)
        elif stat.S_ISDIR(st.st_mode):
            entry += (sorted(os.listdir(p)),)
        out[p] = entry
    return out


# ---------------------------------------------------------------- runs

def become_nobody():
    """In a child before exec: drop root for the unprivileged user nobody.

    A sanitized build's reports then go to stderr, which every case that
    runs as nobody checks is empty: nobody may not reach the report folder
    in the build tree."""
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)
    reports_to_stderr()


def binary_for_nobody():
    """Path of a root-owned 0755 copy of the binary in the private /tmp.

    The build tree may be out of an unprivileged user's reach (under /root,
    say); the copy is made once per row.  Skip where nobody is not there
    (need_second_user)."""
    need_second_user()
    exec_path = f"/tmp/bin/{BINARY.name}"
    if not os.path.exists(exec_path):
        os.mkdir("/tmp/bin", 0o755)
        with open(BINARY.exec_path, "rb") as src, open(exec_path, "wb") as dst:
            dst.write(src.read())
        os.chmod(exec_path, 0o755)
    return exec_path


def run_piped(args=(), as_nobody=False, then=None, wrap=()):
    """Run apitest in a session of its own with stdout and stderr pipes and stdin
    /dev/null; returns (status, stdout, stderr).  THEN runs last in the child
    before exec, after the switch to nobody; WRAP as for spawn."""
    out_r, out_w = os.pipe()
    err_r, err_w = os.pipe()

    def setup():
        os.setsid()
        null = os.open("/dev/null", os.O_RDONLY)
        os.dup2(null, 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)

    proc = spawn(args, setup, as_nobody=as_nobody, then=then, wrap=wrap)
    os.close(out_w)
    os.close(err_w)
    deadline = Deadline()
    status = proc.wait(deadline)
    return status, read_all(out_r, deadline), read_all(err_r, deadline)


class SharedStdio:
    """One stdin pipe holding one line and one stderr pipe for many background
    runs at once, where a pipe of each per run would take too many
    descriptors (select() handles none above 1023)."""

    def __init__(self):
        self.stdin_r, in_w = os.pipe()
        os.write(in_w, b"\n")
        os.close(in_w)
        self.stderr_r, self.stderr_w = os.pipe()

    def check(self, deadline=None):
        """Once every run has ended: stdin still holds its line, stderr is empty."""
        os.close(self.stderr_w)
        err = read_all(self.stderr_r, deadline)
        left = unread(self.stdin_r)
        os.close(self.stderr_r)
        os.close(self.stdin_r)
        expect("stderr of the background runs", b"", err)
        expect("bytes left unread in the stdin the background runs shared", 1, left)


def start_background(args=(), gate=None, shared=None, then=None, wrap=()):
    """Start apitest with stdout/stderr pipes and stdin a pipe holding one line
    (GATE and WRAP: see spawn; SHARED: a SharedStdio for stdin and stderr
    instead; THEN runs last in the child before exec).

    The program must not read stdin in the background; the line still being in
    the pipe afterwards shows it did not."""
    if shared is None:
        in_r, in_w = os.pipe()
        os.write(in_w, b"\n")
        err_r, err_w = os.pipe()
    else:
        in_r, err_w = shared.stdin_r, shared.stderr_w
    out_r, out_w = os.pipe()

    def setup():
        os.setsid()
        os.dup2(in_r, 0)
        os.dup2(out_w, 1)
        os.dup2(err_w, 2)

    proc = spawn(args, setup, gate=gate, then=then, wrap=wrap)
    os.close(out_w)
    proc.stdout = out_r
    if shared is None:
        os.close(err_w)
        os.close(in_w)
        proc.stdin_r, proc.stderr = in_r, err_r
    return proc


def start_on_terminal_stdout_redirected(args=()):
    """Start apitest as the leader of a new pty's session, in its foreground
    group, with only stdout redirected to a pipe (stdin and stderr still the
    terminal): a background run by its test.  Returns (proc, the master)."""
    master, slave = os.openpty()
    out_r, out_w = os.pipe()

    def setup():
        os.close(master)
        os.login_tty(slave)
        os.dup2(out_w, 1)

    proc = spawn(args, setup)
    os.close(slave)
    os.close(out_w)
    proc.stdout = out_r
    return proc, master


def unread(fd):
    """How many bytes wait to be read on FD (a pipe, or a terminal's input queue)."""
    return struct.unpack("i", fcntl.ioctl(fd, termios.FIONREAD, b"\0" * 4))[0]


@contextlib.contextmanager
def terminal_probe(of, fd=1, flags=os.O_RDWR):
    """A descriptor of a terminal opened anew, with O_NOCTTY so that it never
    becomes this process's controlling terminal, to see what is left in its
    input queue (unread) or what the next reader would read there.  OF is a
    path, or the pid of a process whose descriptor FD is on the terminal.
    It is closed again at the end of the block: a master reads to its end
    only once no descriptor of its terminal is left open."""
    try:
        path = of if isinstance(of, str) else os.readlink(f"/proc/{of}/fd/{fd}")
    except FileNotFoundError:
        raise Fail(f"pid {of} ended before its terminal could be opened") from None
    probe = os.open(path, flags | os.O_NOCTTY)
    try:
        yield probe
    finally:
        os.close(probe)


def describe(proc):
    """Exit status and output of an ended background run, for failure messages."""
    out = err = b"?"
    if hasattr(proc, "stdout"):
        out = read_for(proc.stdout, 0.05)
    if hasattr(proc, "stderr"):
        err = read_for(proc.stderr, 0.05)
    return f"pid {proc.pid}: exit status {proc.status}, stdout {out!r}, stderr {err!r}"


def check_background_end(proc, deadline=None):
    """After the program exited: status 0, nothing on stdout, stdin unread (for
    a run with SharedStdio, its check() covers stdin and stderr)."""
    deadline = deadline or Deadline()
    status = proc.wait(deadline)
    out = read_all(proc.stdout, deadline)
    os.close(proc.stdout)
    if not hasattr(proc, "stderr"):
        expect(f"stdout of background run (pid {proc.pid})", b"", out)
        expect(f"exit status of background run (pid {proc.pid})", 0, status)
        return
    err = read_all(proc.stderr, deadline)
    left = unread(proc.stdin_r)
    for fd in (proc.stderr, proc.stdin_r):
        os.close(fd)
    expect(f"stdout of background run (pid {proc.pid}; stderr {err!r})", b"", out)
    expect(f"exit status of background run (pid {proc.pid}; stderr {err!r})", 0, status)
    expect(f"bytes left unread in stdin of background run (pid {proc.pid})", 1, left)


def run_foreground(args=(), stdin=None, act=None, as_nobody=False, then=None, prompt=True,
                   wrap=()):
    """Run apitest as the foreground job of a fresh pty.

    STDIN: None for the pty itself, a path to open in its place, or a
    function that gives the descriptor to put there (called in the child,
    on the pty and before the switch to nobody).  ACT is
    called with (proc, master) once the prompt has come (with PROMPT false,
    at once: for a run that fails before its prompt).  AS_NOBODY, THEN and
    WRAP as for run_piped.  Returns (status, everything that came on the
    master)."""
    master, slave = os.openpty()

    def setup():
        os.close(master)
        os.login_tty(slave)     # setsid, controlling terminal, fds 0/1/2
        if stdin is not None:
            fd = stdin() if callable(stdin) else os.open(stdin, os.O_RDONLY)
            os.dup2(fd, 0)
            os.close(fd)

    proc = spawn(args, setup, as_nobody=as_nobody, then=then, wrap=wrap)
    os.close(slave)
    try:
        deadline = Deadline()
        got = read_until(master, tty_lines(PROMPT_LINE), deadline=deadline) if prompt else b""
        if act:
            act(proc, master)
        status = proc.wait(deadline)
        got += read_all(master, deadline)
        return status, got
    finally:
        os.close(master)


def fill_terminal_output(slave):
    """Writes to the pty through a non-blocking descriptor of SLAVE until the
    way to the master takes nothing more, not even once the kernel has moved
    what waited in its buffers on to the master's side; returns what was
    written."""
    probe = os.open(os.ttyname(slave), os.O_WRONLY | os.O_NOCTTY | os.O_NONBLOCK)
    written = 0
    try:
        for _ in range(100):
            took = 0
            while True:
                try:
                    took += os.write(probe, b"x" * 4096)
                except BlockingIOError:
                    break
            written += took
            if took == 0 and written:
                return b"x" * written
            time.sleep(0.01)
        raise Fail(f"the pty kept taking output: {written} bytes")
    finally:
        os.close(probe)


SHELL_HELPER_TIMEOUT = 30.0


def job_shell(slave, master, cmd_r, rep_w):
    """Child acting as a job-control shell on the pty: session leader with the
    pty as its controlling terminal, starting apitest as a background job and
    later moving that job to the foreground on command."""
    rc = 1
    try:
        os.close(master)
        os.login_tty(slave)
        prog = spawn((), lambda: os.setpgid(0, 0))
        rep = os.fdopen(rep_w, "w", buffering=1)
        cmd = os.fdopen(cmd_r, "r")
        rep.write(f"pid {prog.pid} {os.tcgetpgrp(0)}\n")
        if cmd.readline().strip() == "fg":
            old = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTTOU])
            os.tcsetpgrp(0, prog.pid)
            signal.pthread_sigmask(signal.SIG_SETMASK, old)
            rep.write(f"fg {os.tcgetpgrp(0)}\n")
        status = prog.wait(Deadline(SHELL_HELPER_TIMEOUT))
        rep.write(f"exit {status}\n")
        rc = 0
    except BaseException:
        traceback.print_exc()
    finally:
        try:
            kill_leftovers()
        finally:
            os._exit(rc)


def read_report(f, deadline, what):
    r, _, _ = select.select([f], [], [], deadline.left())
    line = f.readline().decode() if r else ""     # unbuffered: select stays right
    if not line:
        raise Fail(f"job-control helper gave no report of {what} in time")
    return line.split()


def start_together(count, shared=None):
    """COUNT background runs that all exec at the same moment."""
    gate_r, gate_w = os.pipe()
    procs = [start_background(gate=(gate_r, gate_w), shared=shared) for _ in range(count)]
    os.close(gate_r)
    os.close(gate_w)    # every child now execs at once
    return procs


def end_and_collect(procs, log, deadline):
    """SIGTERM to each of PROCS once it has its handlers; checks that each ends
    with status 0, nothing on stdout and the two lines of one number in the
    log.  Returns the numbers in the order of PROCS."""
    for p in procs:
        wait_handlers(p.pid, deadline, proc=p)
    for p in procs:
        os.kill(p.pid, signal.SIGTERM)
    # The socket queues only a few datagrams: read while the runs end.
    log.wait_for(2 * len(procs), procs, deadline)
    for p in procs:
        check_background_end(p, deadline)

    numbers = []
    for p in procs:
        lines = log.of(p.pid)
        m = re.fullmatch(rb"test \[(\d+)\] is terminating", lines[0][1]) if lines else None
        if not m:
            raise Fail(f"syslog lines of pid {p.pid}: expected 'test [N] is terminating' "
                       f"then 'test [N] は終了しました', got {lines!r}")
        n = int(m.group(1))
        expect(f"syslog lines of pid {p.pid}", [(13, terminating(n)), (13, finished(n))], lines)
        numbers.append(n)
    return numbers


# ---------------------------------------------------------------- job control on one terminal

def become_session_leader_of_a_pty():
    """Make this row's process a session leader with a fresh pty as its
    controlling terminal, as a login shell is; returns (master, slave).  Its
    process group is then the terminal's foreground group."""
    master, slave = os.openpty()
    os.setsid()
    fcntl.ioctl(slave, termios.TIOCSCTTY, 0)
    return master, slave


def set_terminal_group(fd, pgrp):
    """tcsetpgrp as a shell does it: from a background group too, so SIGTTOU is
    blocked meanwhile."""
    old = signal.pthread_sigmask(signal.SIG_BLOCK, [signal.SIGTTOU])
    try:
        os.tcsetpgrp(fd, pgrp)
    finally:
        signal.pthread_sigmask(signal.SIG_SETMASK, old)


def on_terminal(slave, own_group=False):
    """A spawn setup: the pty as stdin, stdout and stderr; with OWN_GROUP a
    process group of its own made the terminal's foreground group before exec,
    as a job-control shell starts a foreground job."""
    def setup():
        for fd in (0, 1, 2):
            os.dup2(slave, fd)
        if own_group:
            os.setpgid(0, 0)
            set_terminal_group(0, os.getpid())
    return setup


def wait_job_state(pid, want, deadline=None):
    """Wait until the child PID is reported stopped by signal WANT
    (waitpid WUNTRACED) or, with WANT None, continued (WCONTINUED)."""
    deadline = deadline or Deadline()
    flags = os.WNOHANG | (os.WCONTINUED if want is None else os.WUNTRACED)
    while not deadline.passed():
        got, st = os.waitpid(pid, flags)
        if got:
            if want is None and os.WIFCONTINUED(st):
                return
            if want is not None and os.WIFSTOPPED(st) and os.WSTOPSIG(st) == want:
                return
            raise Fail(f"apitest (pid {pid}) changed state unexpectedly: wait status {st:#x}")
        time.sleep(0.002)
    what = "continued" if want is None else f"stopped by {signal.Signals(want).name}"
    raise Fail(f"apitest (pid {pid}) was not {what} in time")




# ---------------------------------------------------------------- what a run wrote

PIPE_ERROR = b"pipe(signal handler) error"
# However many signals come, a run writes at most this many "is terminating"
# lines (the manual page says so).
MAX_TERMINATING_LINES = 16
STORM_LIMIT = 20.0      # seconds; a SignalStorm stops by itself after this at the latest


def at_most_4_descriptors():
    """In the child before exec, as `ulimit -n 4` does: 0-2 and one more.
    Descriptors above 2 that exec would pass on (from whatever started the
    test) are closed, so that the one more is free."""
    for fd in map(int, os.listdir("/proc/self/fd")):
        try:
            if fd > 2 and not fcntl.fcntl(fd, fcntl.F_GETFD) & fcntl.FD_CLOEXEC:
                os.close(fd)
        except OSError:
            pass    # the descriptor of the listing itself, closed meanwhile
    resource.setrlimit(resource.RLIMIT_NOFILE, (4, 4))
    # LeakSanitizer needs descriptors of its own at exit; in the background
    # the syslog socket takes the last one, and it would wait there forever.
    no_leak_check()


def check_ending_lines(lines, n, what):
    """Only 'is terminating' lines, at most MAX_TERMINATING_LINES of them, before
    exactly one finish line, and none after it; an empty line is the echo of
    Enter.  Returns how many 'is terminating' lines came."""
    allowed = {terminating(n), finished(n), b""}
    stray = [line for line in lines if line not in allowed]
    if stray:
        raise Fail(f"{what}: lines that are neither {terminating(n)!r} nor {finished(n)!r} "
                   f"(a line cut into another?): {stray[:5]!r}")
    expect(f"{what}: number of finish lines", 1, lines.count(finished(n)))
    after = lines[lines.index(finished(n)) + 1:]
    if terminating(n) in after:
        raise Fail(f"{what}: {terminating(n)!r} after the finish line; the last lines: "
                   f"{lines[-5:]!r}")
    count = lines.count(terminating(n))
    if count > MAX_TERMINATING_LINES:
        raise Fail(f"{what}: {count} {terminating(n)!r} lines, more than the "
                   f"{MAX_TERMINATING_LINES} a run may write")
    return count


def check_first_terminating(lines, n, what):
    """check_ending_lines, for a run that a signal ended: the first line is an
    'is terminating' line."""
    count = check_ending_lines(lines, n, what)
    expect(f"{what}: first line", terminating(n), lines[0] if lines else None)
    return count


# ---------------------------------------------------------------- driver

def _run_isolated_child(body, what, wr):
    """In the forked child of in_isolation: BODY in namespaces of its own, then
    the report to the parent on WR; never returns."""
    reply = {"fail": "unexpected error (traceback above)"}
    try:
        become_subreaper()
        isolate()
        reply = {"result": body()}
    except Skip as e:
        reply = {"skip": str(e), "expected": e.expected}
    except Fail as e:
        reply = {"fail": str(e)}
    except BaseException:
        print(f"{what}: unexpected error", file=sys.stderr)
        traceback.print_exc()
    finally:
        try:
            kill_leftovers()
            data = json.dumps(reply).encode()
            while data:
                data = data[os.write(wr, data):]
            sys.stdout.flush()
            sys.stderr.flush()
        finally:
            os._exit(0)


def _read_to_end(fd, timeout):
    if timeout is not None:
        return read_all(fd, Deadline(timeout))
    data = b""
    while chunk := os.read(fd, 65536):
        data += chunk
    return data


def in_isolation(body, what, timeout=ROW_TIMEOUT):
    """Runs BODY() in a forked child with the namespaces of isolate(), where
    every process it leaves behind is killed, and returns what BODY returned
    (passed back as JSON).  A Skip or Fail raised there is raised here with
    its message.  The child gets TIMEOUT seconds (None: as long as it takes)."""
    sys.stdout.flush()
    sys.stderr.flush()
    rd, wr = os.pipe()
    pid = os.fork()
    if pid == 0:
        os.close(rd)
        _run_isolated_child(body, what, wr)
    os.close(wr)
    child = Proc(pid)
    try:
        sent = _read_to_end(rd, timeout)
        status = child.wait(Deadline(), what)
    except Fail:
        child.kill()
        kill_leftovers()
        raise Fail(f"{what} (pid {pid}) did not end in time; killed it") from None
    finally:
        os.close(rd)
    _spawned.remove(child)
    if not sent:
        raise Fail(f"{what} ended with status {status} and no report")
    reply = json.loads(sent)
    if "skip" in reply:
        raise Skip(reply["skip"], reply["expected"])
    if "fail" in reply:
        raise Fail(reply["fail"])
    return reply["result"]


def run_row(func, row, label):
    """Run one row in isolation; returns 0, 1 or 77, and for 77 the reason."""
    def body():
        func(row)

    try:
        in_isolation(body, f"test child for {label}")
    except Skip as e:
        if e.expected is None and os.environ.get("APITEST_NO_SKIP"):
            print(f"FAIL {label}: skipped, and with APITEST_NO_SKIP set only the skips of "
                  f"harness.EXPECTED_SKIPS may happen: {e}", file=sys.stderr)
            return 1, None
        print(f"SKIP {label}: {e}", file=sys.stderr)
        return 77, str(e)
    except Fail as e:
        print(f"FAIL {label}: {e}", file=sys.stderr)
        return 1, None
    print(f"ok   {label}")
    return 0, None


def record_skips(path, reasons):
    """Writes the distinct REASONS a case skipped for, one a line, to PATH for
    tests/e2e/skipped.py; removes PATH where there are none (a case that
    skipped before and runs now)."""
    if not reasons:
        try:
            os.unlink(path)
        except FileNotFoundError:
            pass
        return
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "w") as f:
        f.write("".join(f"{r}\n" for r in dict.fromkeys(reasons)))


def main(argv, cases):
    """The driver of a suite whose table of cases is CASES."""
    global BINARY, EMULATOR, SLOWDOWN, SANITIZER
    if argv[1:] == ["--list"]:
        for name, entry in cases.items():
            print(" ".join([name, *map(str, entry[2:])]))     # labels and timeout, if given
        return 0
    skips = None
    while argv[1:2] in (["--emulator"], ["--sanitizer"], ["--skips"]) and len(argv) > 2:
        if argv[1] == "--emulator":
            EMULATOR = shlex.split(argv[2])
            SLOWDOWN = EMULATED_SLOWDOWN if EMULATOR else 1
        elif argv[1] == "--sanitizer":
            SANITIZER = argv[2]
        else:
            skips = argv[2]
        argv = argv[:1] + argv[3:]
    if len(argv) != 4 or argv[1] != "--binary" or argv[3] not in cases or \
            SANITIZER not in ("", *SANITIZER_OPTIONS):
        print(f"usage: {argv[0]} --list | [--emulator CMD] [--sanitizer address|thread] "
              f"[--skips DIR] --binary PATH CASE\ncases: {', '.join(cases)}", file=sys.stderr)
        return 2
    try:
        BINARY = Binary(argv[2])
    except Fail as e:
        print(f"FAIL: {e}", file=sys.stderr)
        return 1
    func, rows = cases[argv[3]][:2]
    become_subreaper()
    results, reasons = [], []
    for row in rows or [None]:
        label = argv[3] if row is None else f"{argv[3]}[{row}]"
        result, reason = run_row(func, row, label)
        results.append(result)
        reasons += [reason] if reason else []
    # A row may skip for a reason of its own (what strace or an emulator
    # cannot do) while the others run: the case fails if any row fails, and
    # skips only if none failed and some skipped.
    status = 1 if 1 in results else 77 if 77 in results else 0
    if skips:
        suite = os.path.splitext(os.path.basename(argv[0]))[0]
        record_skips(os.path.join(skips, f"{suite}.{argv[3]}"), reasons if status == 77 else [])
    return status
