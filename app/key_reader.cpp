// The foreground wait ends when a read of standard input returns, and the
// key reader makes that very read: a blocking read(2) of descriptor 0's own
// open file, up to BUFSIZ bytes as the standard input stream would take,
// so that the rest of a typed line does not reach the shell as a command.
// Whatever the input is (a terminal in any mode, a pipe, a socket, a
// device, something that fails every read), the kernel's answer is the
// wait's end.
//
// It is read(2) and not std::cin for two reasons. The thread is still in
// its read when main returns, and a C library that locks every stream at
// exit (glibc 2.39 and later, musl) would hang on a stream that the thread
// holds. And a termination signal must be able to refuse the read: the
// key reader reads a duplicate of descriptor 0, which the handler points at
// a descriptor whose read fails at once (refuseReadsOnSignal), so that a
// signal ends the wait whether the read is under way (EINTR: this thread
// alone takes the signals, and the handlers go without SA_RESTART), just
// about to begin (EBADF), or stopped by job control (EINTR once continued).
#include "app/key_reader.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>

#include "app/termination_signals.h"

namespace sampleApp {

namespace {

// Whether a termination signal has come. Looks without taking the byte, so
// that every later look gives the same answer.
bool signalCame(int signals) {
  pollfd watched = {signals, POLLIN, 0};
  return poll(&watched, 1, 0) > 0;
}

// A line or end of input that came together with the signal is taken
// where the kernel can read it without waiting (a pipe, a socket, a
// regular file): nothing could end a read that waits now. Everywhere else
// what came stays for the next reader; a terminal refuses RWF_NOWAIT
// (EOPNOTSUPP) before its read begins, so this never reads one, and a run
// in the background is never stopped here by SIGTTIN.
void takeWhatCameWithTheSignal() {
  char line[BUFSIZ];
  iovec buffer = {line, sizeof line};
  if (preadv2(STDIN_FILENO, &buffer, 1, -1, RWF_NOWAIT) < 0) {
    // Nothing came (EAGAIN), or the input cannot be read without waiting.
  }
}

void napAfterPollFailure() {
  const timespec nap{0, 10'000'000};  // 10 ms, so that ENOMEM does not spin
  nanosleep(&nap, nullptr);
}

}  // namespace

int keyInput() {
  // Above the standard descriptors: a run started with descriptor 1 or 2
  // closed would otherwise write its lines into its standard input.
  const int duplicate = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (duplicate >= 0) {
    refuseReadsOnSignal(duplicate);  // kept open for the rest of the run
    return duplicate;
  }
  if (errno == EBADF) {
    return -1;  // descriptor 0 is closed
  }
  // No descriptor to spare (EMFILE): descriptor 0 itself. A signal still
  // interrupts a read under way, but one that comes between the look at the
  // signal pipe and the start of the read is seen only once the read
  // returns, with a key or another signal.
  return STDIN_FILENO;
}

void waitForKeyOrSignal(int input, int signals) {
  for (;;) {
    if (signalCame(signals)) {
      takeWhatCameWithTheSignal();
      return;
    }
    char line[BUFSIZ];
    if (read(input, line, sizeof line) >= 0) {
      return;  // a key, or end of input
    }
    // EINTR with no termination signal in the pipe leaves the wait as it
    // was: read again, as a read restarted after a signal would. Any other
    // error ends the wait, unless a signal refused the read (EBADF): the
    // look above then finds it.
    if (errno != EINTR && !signalCame(signals)) {
      return;
    }
  }
}

void waitForSignal(int signals) {
  pollfd watched = {signals, POLLIN, 0};
  while (poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) {
      napAfterPollFailure();
    }
  }
}

}  // namespace sampleApp
