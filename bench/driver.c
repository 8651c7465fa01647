// Times runs of a program on pseudo-terminals for bench.py. Python's own
// fork costs more than a whole run of apitest, so the timed spawning is
// done here.
//
//   driver seq ITERATIONS EXPECT START PROGRAM [ARG...]
//   driver batch N REPEATS EXPECT START PROGRAM [ARG...]
//
// seq: ITERATIONS runs one after another. Each run gets a fresh pty, opened
// before the clock starts; the child becomes a session leader with the pty
// as its controlling terminal (so it is the foreground group), stdout and
// stderr on the slave and stdin on /dev/null. The clock runs from just
// before vfork to the return of waitpid. One line per run: nanoseconds.
//
// batch: N runs started at once, REPEATS times. Every child is forked and
// set up on its own pty as above, then waits on a gate pipe; the clock
// runs from closing the gate (all children exec together) until the last
// child is reaped. One line per repeat: nanoseconds.
//
// EXPECT is "empty" (no output at all) or "run" (the prompt and the finish
// line of a run; the numbers must be START, START+1, ... in seq order, and
// all of START .. START+N*REPEATS-1 once each in a batch). Any other
// output, a non-zero exit or a run that does not end in time makes the
// driver print why and exit 1.
#define _GNU_SOURCE
#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

enum { kRunTimeout = 10, kBatchTimeout = 120, kDrainTimeoutMs = 5000 };

static const char kPrompt[] = "*** Enterで終了 *** \r\n";
static const char kFinishHead[] = "test [";
static const char kFinishTail[] = "] は終了しました\r\n";

static volatile sig_atomic_t timedOut;

static void onAlarm(int sig) {
  (void)sig;
  timedOut = 1;
}

static void die(const char* format, ...) __attribute__((format(printf, 1, 2), noreturn));
static void die(const char* format, ...) {
  va_list args;
  va_start(args, format);
  fputs("driver: ", stderr);
  vfprintf(stderr, format, args);
  fputc('\n', stderr);
  va_end(args);
  exit(1);
}

static int64_t nowNs(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return (int64_t)t.tv_sec * 1000000000 + t.tv_nsec;
}

struct Pty {
  int master;
  int slave;
};

static struct Pty openPty(void) {
  struct Pty pty;
  pty.master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (pty.master < 0 || grantpt(pty.master) != 0 || unlockpt(pty.master) != 0) {
    die("cannot open a pty: %s", strerror(errno));
  }
  const char* name = ptsname(pty.master);
  pty.slave = name ? open(name, O_RDWR | O_NOCTTY | O_CLOEXEC) : -1;
  if (pty.slave < 0) {
    die("cannot open pty slave %s: %s", name ? name : "?", strerror(errno));
  }
  return pty;
}

// In the child: session leader, the pty its controlling terminal, stdin
// /dev/null, stdout and stderr the slave. Only system calls, so that it is
// safe after vfork too.
static int enterPty(int slave, int null) {
  if (setsid() < 0 || ioctl(slave, TIOCSCTTY, 0) != 0) {
    return -1;
  }
  if (dup2(null, 0) < 0 || dup2(slave, 1) < 0 || dup2(slave, 2) < 0) {
    return -1;
  }
  return 0;
}

// Everything on the master up to the end (EIO once no slave is open).
static size_t drain(int master, char* buffer, size_t size, const char* what) {
  size_t got = 0;
  for (;;) {
    struct pollfd watched = {master, POLLIN, 0};
    int ready = poll(&watched, 1, kDrainTimeoutMs);
    if (ready == 0) {
      die("%s: its terminal output did not end in time", what);
    }
    if (ready < 0) {
      if (errno == EINTR) continue;
      die("poll: %s", strerror(errno));
    }
    if (got == size) {
      die("%s: more terminal output than expected: %.*s", what, (int)size, buffer);
    }
    ssize_t n = read(master, buffer + got, size - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EIO) break;
    if (n < 0) die("read of pty master: %s", strerror(errno));
    if (n == 0) break;
    got += (size_t)n;
  }
  return got;
}

// The number in a run's output, or -1 if the output is not a run's.
static long parseRun(const char* text, size_t size) {
  const size_t promptSize = sizeof kPrompt - 1;
  const size_t headSize = sizeof kFinishHead - 1;
  const size_t tailSize = sizeof kFinishTail - 1;
  if (size < promptSize + headSize + tailSize + 1 || memcmp(text, kPrompt, promptSize) != 0 ||
      memcmp(text + promptSize, kFinishHead, headSize) != 0 ||
      memcmp(text + size - tailSize, kFinishTail, tailSize) != 0) {
    return -1;
  }
  long number = 0;
  for (const char* p = text + promptSize + headSize; p < text + size - tailSize; ++p) {
    if (*p < '0' || *p > '9' || number > 100000000) return -1;
    number = number * 10 + (*p - '0');
  }
  return number;
}

static void checkOutput(int expectRun, const char* text, size_t size, long* number,
                        const char* what) {
  if (expectRun) {
    *number = parseRun(text, size);
    if (*number < 0) die("%s: not a run's terminal output: \"%.*s\"", what, (int)size, text);
  } else if (size != 0) {
    die("%s: expected no output, got \"%.*s\"", what, (int)size, text);
  }
}

static void checkStatus(int status, const char* what) {
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return;
  if (WIFEXITED(status)) die("%s: exit status %d", what, WEXITSTATUS(status));
  die("%s: ended by signal %d", what, WTERMSIG(status));
}

// vfork in a frame of its own: the child shares it until exec, and the
// caller's variables stay out of its reach.
static __attribute__((noinline)) pid_t spawnOnPty(int slave, int null, char** argv) {
  pid_t pid = vfork();
  if (pid == 0) {
    if (enterPty(slave, null) == 0) {
      execv(argv[0], argv);
    }
    _exit(127);
  }
  return pid;
}

static void runSequence(long iterations, int expectRun, long start, char** argv, int null) {
  char output[4096];
  char what[64];
  for (long i = 0; i < iterations; ++i) {
    snprintf(what, sizeof what, "run %ld of %s", i, argv[0]);
    struct Pty pty = openPty();
    timedOut = 0;
    alarm(kRunTimeout);

    const int64_t begin = nowNs();
    pid_t pid = spawnOnPty(pty.slave, null, argv);
    if (pid < 0) die("vfork: %s", strerror(errno));
    int status;
    while (waitpid(pid, &status, 0) < 0) {
      if (errno != EINTR) die("waitpid: %s", strerror(errno));
      if (timedOut) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        die("%s did not exit within %d s; killed it", what, kRunTimeout);
      }
    }
    const int64_t end = nowNs();
    alarm(0);

    close(pty.slave);
    size_t size = drain(pty.master, output, sizeof output, what);
    close(pty.master);
    if (WIFEXITED(status) && WEXITSTATUS(status) == 127 && size == 0) {
      die("%s: could not be started", what);
    }
    checkStatus(status, what);
    long number = -1;
    checkOutput(expectRun, output, size, &number, what);
    if (expectRun && number != start + i) {
      die("%s: got number %ld, expected %ld", what, number, start + i);
    }
    printf("%lld\n", (long long)(end - begin));
  }
}

struct Child {
  pid_t pid;
  int master;
  int status;
};

static void killAll(struct Child* children, long count) {
  for (long i = 0; i < count; ++i) {
    if (children[i].pid > 0) kill(children[i].pid, SIGKILL);
  }
  while (waitpid(-1, NULL, 0) > 0 || errno == EINTR) {
  }
}

static long runBatchOnce(long n, int expectRun, long first, char** argv, int null,
                         unsigned char* seen, long seenSize) {
  struct Child* children = calloc((size_t)n, sizeof *children);
  if (!children) die("out of memory");
  int gate[2];
  if (pipe2(gate, O_CLOEXEC) != 0) die("pipe: %s", strerror(errno));

  for (long i = 0; i < n; ++i) {
    struct Pty pty = openPty();
    pid_t pid = fork();
    if (pid == 0) {
      // Keep only what the run needs, so that the exec after the gate has
      // no pile of inherited descriptors to close.
      if (enterPty(pty.slave, null) != 0 || dup2(gate[0], 3) < 0 ||
          fcntl(3, F_SETFD, FD_CLOEXEC) != 0 || close_range(4, ~0U, 0) != 0) {
        _exit(126);
      }
      char byte;
      while (read(3, &byte, 1) < 0 && errno == EINTR) {
      }
      execv(argv[0], argv);
      _exit(127);
    }
    if (pid < 0) {
      int saved = errno;
      killAll(children, i);
      die("fork of run %ld of %ld: %s", i, n, strerror(saved));
    }
    close(pty.slave);
    children[i].pid = pid;
    children[i].master = pty.master;
  }
  close(gate[0]);

  pid_t* reaped = calloc((size_t)n, sizeof *reaped);
  int* statuses = calloc((size_t)n, sizeof *statuses);
  if (!reaped || !statuses) die("out of memory");
  timedOut = 0;
  alarm(kBatchTimeout);

  const int64_t begin = nowNs();
  close(gate[1]);
  for (long done = 0; done < n;) {
    pid_t pid = waitpid(-1, &statuses[done], 0);
    if (pid > 0) {
      reaped[done++] = pid;
    } else if (errno != EINTR || timedOut) {
      killAll(children, n);
      die("%ld of %ld runs of %s did not exit within %d s; killed them", n - done, n, argv[0],
          kBatchTimeout);
    }
  }
  const int64_t end = nowNs();
  alarm(0);

  for (long k = 0; k < n; ++k) {
    for (long i = 0; i < n; ++i) {
      if (children[i].pid == reaped[k]) {
        children[i].status = statuses[k];
        break;
      }
    }
  }
  char output[4096];
  char what[96];
  for (long i = 0; i < n; ++i) {
    snprintf(what, sizeof what, "run %ld of %ld of %s", i, n, argv[0]);
    size_t size = drain(children[i].master, output, sizeof output, what);
    close(children[i].master);
    checkStatus(children[i].status, what);
    long number = -1;
    checkOutput(expectRun, output, size, &number, what);
    if (expectRun) {
      if (number < first || number - first >= seenSize) {
        die("%s: got number %ld, expected one of %ld..%ld", what, number, first,
            first + seenSize - 1);
      }
      if (seen[number - first]++) die("%s: number %ld came twice", what, number);
    }
  }
  free(reaped);
  free(statuses);
  free(children);
  return (long)(end - begin);
}

static long parseCount(const char* text, const char* what) {
  char* end;
  errno = 0;
  long value = strtol(text, &end, 10);
  if (errno != 0 || *end != '\0' || value < 0) die("bad %s: %s", what, text);
  return value;
}

static void usage(void) __attribute__((noreturn));
static void usage(void) {
  die("usage: driver seq ITERATIONS EXPECT START PROGRAM [ARG...]\n"
      "       driver batch N REPEATS EXPECT START PROGRAM [ARG...]\n"
      "EXPECT: empty or run");
}

static int parseExpect(const char* text) {
  if (strcmp(text, "run") == 0) return 1;
  if (strcmp(text, "empty") == 0) return 0;
  usage();
}

int main(int argc, char** argv) {
  // A clean slate for the runs, whatever the caller left: default
  // dispositions and an empty mask survive exec into the children.
  const int defaults[] = {SIGINT, SIGHUP, SIGTERM, SIGPIPE, SIGTTIN, SIGTTOU, SIGTSTP, SIGCHLD};
  for (size_t i = 0; i < sizeof defaults / sizeof defaults[0]; ++i) {
    signal(defaults[i], SIG_DFL);
  }
  sigset_t none;
  sigemptyset(&none);
  sigprocmask(SIG_SETMASK, &none, NULL);
  // No SA_RESTART: the alarm must interrupt waitpid.
  struct sigaction action;
  memset(&action, 0, sizeof action);
  action.sa_handler = onAlarm;
  sigaction(SIGALRM, &action, NULL);

  struct rlimit files;
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    files.rlim_cur = files.rlim_max;
    setrlimit(RLIMIT_NOFILE, &files);
  }

  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (null < 0) die("cannot open /dev/null: %s", strerror(errno));

  if (argc >= 6 && strcmp(argv[1], "seq") == 0) {
    const long iterations = parseCount(argv[2], "ITERATIONS");
    const int expectRun = parseExpect(argv[3]);
    const long start = parseCount(argv[4], "START");
    runSequence(iterations, expectRun, start, argv + 5, null);
  } else if (argc >= 7 && strcmp(argv[1], "batch") == 0) {
    const long n = parseCount(argv[2], "N");
    const long repeats = parseCount(argv[3], "REPEATS");
    const int expectRun = parseExpect(argv[4]);
    const long start = parseCount(argv[5], "START");
    if (n < 1 || repeats < 1) usage();
    unsigned char* seen = calloc((size_t)(n * repeats), 1);
    if (!seen) die("out of memory");
    for (long r = 0; r < repeats; ++r) {
      printf("%ld\n", runBatchOnce(n, expectRun, start, argv + 6, null, seen, n * repeats));
      fflush(stdout);
    }
    free(seen);
  } else {
    usage();
  }
  return fflush(stdout) == 0 ? 0 : 1;
}
