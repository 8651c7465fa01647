// SIGINT, SIGHUP and SIGTERM end the run. The handler may interrupt any
// thread anywhere, also inside printf, syslog or with mtx held, so it only
// writes one byte to a pipe; the key-reader thread reads it and does the
// real work in ordinary code.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>

#include "app/never_destroyed.h"
#include "app/sample_app.h"
#include "util/output.h"

namespace sampleApp {

namespace {

// Both ends are non-blocking: a handler must never block on a full pipe
// (the byte of a signal beyond the thousands already waiting is dropped,
// which loses nothing, since the request is already made), and the reader
// wants only what is there.
int wakeReadEnd = -1;
int wakeWriteEnd = -1;

// Held while signals read from the pipe are being reported, and by the main
// flow across the finish line. Never destroyed: the key reader may still
// take it while the process ends.
NeverDestroyed<std::mutex> reportStorage;

// Prints "is terminating" once for each byte waiting in the pipe. Returns
// how many there were. A read that does not fill the buffer has emptied the
// pipe: the caller stops there rather than chase signals still arriving.
ssize_t reportWaitingSignals() {
  ssize_t reported = 0;
  char bytes[64];
  for (;;) {
    const ssize_t count = read(wakeReadEnd, bytes, sizeof bytes);
    if (count <= 0) {
      return reported;  // EAGAIN: nothing (more) is waiting
    }
    for (ssize_t i = 0; i < count; ++i) {
      Util::print("test [%d] is terminating", instanceNo);
    }
    reported += count;
    if (count < static_cast<ssize_t>(sizeof bytes)) {
      return reported;
    }
  }
}

struct HandledSignal {
  int number;
  const char* failure;
};

constexpr HandledSignal kHandledSignals[] = {
    {SIGINT, "signal(SIGINT, handler) error"},
    {SIGHUP, "signal(SIGHUP, handler) error."},
    {SIGTERM, "signal(SIGTERM, handler) error"},
};

// A signal mask survives exec: a parent that had these signals blocked
// would leave them blocked here, and the run could never be ended by them.
// Unblocked on the main thread before the key reader exists, so that both
// threads take them. A signal that was already waiting is delivered now.
bool unblockHandledSignals() {
  sigset_t handled;
  sigemptyset(&handled);
  for (const HandledSignal& signal : kHandledSignals) {
    sigaddset(&handled, signal.number);
  }
  if (pthread_sigmask(SIG_UNBLOCK, &handled, nullptr) != 0) {
    Util::printError("pthread_sigmask(SIG_UNBLOCK) error");
    return false;
  }
  return true;
}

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
  const char byte = 0;
  if (write(wakeWriteEnd, &byte, 1) < 0) {
    // Pipe full: enough signals are already waiting to be reported.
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

  for (const HandledSignal& handled : kHandledSignals) {
    // SA_RESTART: a terminal write or the key read that the signal
    // interrupts carries on instead of failing with EINTR.
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(handled.number, &action, nullptr) != 0) {
      Util::printError("%s", handled.failure);
      return false;
    }
  }
  return unblockHandledSignals();
}

int signalDescriptor() { return wakeReadEnd; }

void reportSignals() {
  {
    const std::lock_guard<std::mutex> reporting(reportStorage.get());
    if (reportWaitingSignals() == 0) {
      return;
    }
  }
  exitApp();
}

std::unique_lock<std::mutex> reportSignalsBeforeFinish() {
  std::unique_lock<std::mutex> reporting(reportStorage.get());
  reportWaitingSignals();
  return reporting;
}

}  // namespace sampleApp
