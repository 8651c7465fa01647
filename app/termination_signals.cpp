// SIGINT, SIGHUP and SIGTERM end the run. The handler may interrupt the
// key reader anywhere, also inside a C library call, so it only counts the
// signal in a lock-free atomic and writes one byte to a pipe that the key
// reader watches. The key reader makes the end request at once; the main
// flow, once its wait is over, prints "is terminating" for the signals
// counted and then the finish line. The end request thus never waits for a
// report line (a system log that is read slowly would hold it back), and
// every line of the run's end comes from one thread, in order.
//
// Only the key reader takes these signals: the main thread blocks them.
// That lets the handlers go without SA_RESTART, so that a signal always
// gets the key reader out of a read of standard input that has nothing to
// read (another reader of the terminal took the line) or that job control
// stopped with SIGTTIN, instead of starting the read again; and it keeps
// the main flow's prompt, report lines and log calls from ever being cut
// short by a signal.
#include "app/termination_signals.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>

#include "app/sample_app.h"
#include "util/output.h"

namespace sampleApp {

namespace {

// A storm of signals (a shell loop of kill, say) gets this many "is
// terminating" lines and no more, so that one run cannot flood the log.
constexpr unsigned kMaxReportedSignals = 16;

// A handler may use only lock-free atomics. ARMv5 (Debian's armel) has no
// atomic instructions: there GCC calls libgcc's __sync functions instead,
// which run the Linux kernel's compare-and-swap and barrier helpers
// (__kuser_cmpxchg, __kuser_memory_barrier), lock-free as well, although
// the compiler can only call that "sometimes lock-free".
#if defined(__linux__) && defined(__arm__) && __ARM_ARCH < 6
constexpr bool kKernelHelperAtomics = true;
#else
constexpr bool kKernelHelperAtomics = false;
#endif

// The signals caught so far, counted up to kMaxReportedSignals.
std::atomic<unsigned> signalsCaught{0};
static_assert(std::atomic<unsigned>::is_always_lock_free || kKernelHelperAtomics);

// Both ends are non-blocking: a handler must never block on a full pipe
// (under a storm it fills, and the byte of a later signal is dropped, which
// loses nothing: the reader needs to be woken only once), and the reader
// wants only to know that something is there.
int wakeReadEnd = -1;
int wakeWriteEnd = -1;

// The key reader's duplicate of standard input, or -1.
std::atomic<int> refusedOnSignal{-1};
static_assert(std::atomic<int>::is_always_lock_free || kKernelHelperAtomics);

struct HandledSignal {
  int number;
  const char* failure;
};

constexpr HandledSignal kHandledSignals[] = {
    {SIGINT, "signal(SIGINT, handler) error"},
    {SIGHUP, "signal(SIGHUP, handler) error."},
    {SIGTERM, "signal(SIGTERM, handler) error"},
};

sigset_t handledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const HandledSignal& signal : kHandledSignals) {
    sigaddset(&handled, signal.number);
  }
  return handled;
}

// Blocks or unblocks (`how`) the termination signals on the calling thread;
// false after printing `failure`.
bool maskOnThisThread(int how, const char* failure) {
  const sigset_t handled = handledSignals();
  if (pthread_sigmask(how, &handled, nullptr) != 0) {
    Util::printError("%s", failure);
    return false;
  }
  return true;
}

// Keeps the termination signals off the main thread, before the handlers
// are installed, so that the handler never runs there. A signal that comes
// before the key reader exists waits, blocked on every thread, until the
// key reader unblocks it: the end request it makes is not lost.
bool blockOnMainThread() { return maskOnThisThread(SIG_BLOCK, "pthread_sigmask(SIG_BLOCK) error"); }

// Moves a pipe end above the standard descriptors. A run started with
// standard input closed would otherwise get its signal pipe as descriptor
// 0, and the key reader would watch the pipe for a key instead of finding
// that there is no input. Returns -1 on failure.
int aboveStandardDescriptors(int fd) {
  if (fd > STDERR_FILENO) {
    return fd;
  }
  const int moved = fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  close(fd);
  return moved;
}

}  // namespace

void handler(int /*signal*/) {
  const int savedErrno = errno;
  unsigned caught = signalsCaught.load();
  while (caught < kMaxReportedSignals && !signalsCaught.compare_exchange_weak(caught, caught + 1)) {
    // `caught` now holds the count another handler left: try again from it.
  }
  const char byte = 0;
  if (write(wakeWriteEnd, &byte, 1) < 0) {
    // Pipe full: the reader has long been woken.
  }
  const int reading = refusedOnSignal.load();
  if (reading >= 0) {
    // The pipe's write end, whose read fails with EBADF: a read of it
    // that the key reader is about to begin cannot wait for a key.
    static_cast<void>(dup2(wakeWriteEnd, reading));
  }
  errno = savedErrno;
}

bool installHandlers() {
  int ends[2];
  if (pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0) {
    wakeReadEnd = aboveStandardDescriptors(ends[0]);
    wakeWriteEnd = aboveStandardDescriptors(ends[1]);
  }
  if (wakeReadEnd < 0 || wakeWriteEnd < 0) {
    Util::printError("pipe(signal handler) error");
    return false;
  }
  if (!blockOnMainThread()) {
    return false;
  }

  for (const HandledSignal& handled : kHandledSignals) {
    // No SA_RESTART: a key read that the signal interrupts must fail with
    // EINTR, so that the key reader looks at the pipe (see the top of the
    // file for why no other call of the run can be interrupted).
    struct sigaction action = {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    if (sigaction(handled.number, &action, nullptr) != 0) {
      Util::printError("%s", handled.failure);
      return false;
    }
  }
  return true;
}

// A signal mask survives exec, and a thread starts with its creator's: the
// key reader starts with the termination signals blocked, as the main
// thread has them, and perhaps with more that a parent left blocked.
// Unblocking the three here makes it the thread that takes them, whatever
// the run inherited. A signal that was already waiting is delivered now.
int takeTerminationSignals() {
  if (!maskOnThisThread(SIG_UNBLOCK, "pthread_sigmask(SIG_UNBLOCK) error")) {
    return -1;
  }
  return wakeReadEnd;
}

void refuseReadsOnSignal(int fd) { refusedOnSignal.store(fd); }

void reportSignals() {
  const unsigned caught = signalsCaught.load();
  for (unsigned i = 0; i < caught; ++i) {
    Util::print("test [%d] is terminating", instanceNo);
  }
}

}  // namespace sampleApp
