// The run proper: the prompt, the wait for the end request, the finish.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include "app/never_destroyed.h"
#include "app/sample_app.h"
#include "app/termination_signals.h"
#include "util/output.h"

namespace sampleApp {

int instanceNo = 0;
bool g_keyIn = false;

namespace {
NeverDestroyed<std::mutex> mutexStorage;
NeverDestroyed<std::condition_variable> cvStorage;

// Set by the key reader, before its end request, when it could not take
// the termination signals; read by the main flow after its wait.
bool keyReaderFailed = false;

constexpr char kPrompt[] = "*** Enterで終了 *** \n";

// How the key reader reads standard input. It ends its wait when a read
// of descriptor 0 would return, but reads that descriptor itself only where
// it must: another reader of the same terminal or pipe (a second run, the
// shell) may take the line that poll reported, and the read would then
// block, while making descriptor 0 non-blocking would change the open file
// that the shell shares.
enum class Reading {
  kRefused,    // descriptor 0 is closed or write-only: a read fails at once
  kOwnOpen,    // a terminal or pipe opened anew, non-blocking: never waits
  kSocket,     // a socket, read with MSG_DONTWAIT: never waits
  kAsIs,       // a file, a directory or a device: read as it is, once ready
  kDuplicate,  // a terminal or pipe that cannot be opened anew: can wait
};

struct KeyInput {
  Reading how;
  int fd;         // what a read reads: the open of its own, a duplicate or 0
  bool terminal;  // a terminal whose MIN and TIME rule a read (no master)
};

bool openForReading(int fd) {
  const int flags = fcntl(fd, F_GETFL);
  return flags >= 0 && (flags & O_ACCMODE) != O_WRONLY;
}

// The master side of a pseudo-terminal: an open of /proc/self/fd/0 would
// make a new terminal pair instead of reading this one.
bool isTerminalMaster(int fd) {
  unsigned int number = 0;
  return ioctl(fd, TIOCGPTN, &number) == 0;
}

// A duplicate of descriptor 0, so that a termination signal can turn it
// into one whose read fails at once (see refuseReadsOnSignal) while the
// line that came with the signal can still be read from descriptor 0.
KeyInput duplicateInput(bool terminal) {
  const int fd = fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  if (fd < 0) {
    return {Reading::kDuplicate, STDIN_FILENO, terminal};  // a signal still ends a read
  }
  refuseReadsOnSignal(fd);
  return {Reading::kDuplicate, fd, terminal};  // kept open for the rest of the run
}

KeyInput keyInput() {
  struct stat status = {};
  if (!openForReading(STDIN_FILENO) || fstat(STDIN_FILENO, &status) != 0) {
    return {Reading::kRefused, -1, false};
  }
  if (S_ISSOCK(status.st_mode)) {
    return {Reading::kSocket, STDIN_FILENO, false};
  }
  const bool terminal = isatty(STDIN_FILENO) == 1;
  if (!terminal && !S_ISFIFO(status.st_mode)) {
    return {Reading::kAsIs, STDIN_FILENO, false};
  }
  if (terminal && isTerminalMaster(STDIN_FILENO)) {
    return duplicateInput(false);  // a master's own mode rules its read
  }
  // A FIFO opened anew with no writer hides the hang-up from poll: that is
  // why poll watches descriptor 0 itself, and this open is only read.
  const int fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return duplicateInput(terminal);  // no /proc, or a terminal this user may not open
  }
  return {Reading::kOwnOpen, fd, terminal};  // kept open for the rest of the run
}

bool neverWaits(const KeyInput& input) {
  return input.how == Reading::kOwnOpen || input.how == Reading::kSocket;
}

ssize_t readInput(const KeyInput& input, int fd, char* buffer, size_t size) {
  if (input.how == Reading::kSocket) {
    return recv(fd, buffer, size, MSG_DONTWAIT);
  }
  return read(fd, buffer, size);
}

// Takes what the terminal hands over for the key press: up to a whole
// line, as a stream's buffer would, so that the rest of the line does not
// reach the shell as a command once the run has ended. Returns false only
// when nothing was read and the input should be watched again.
bool consumeInput(const KeyInput& input, int fd) {
  char line[BUFSIZ];
  const ssize_t got = readInput(input, fd, line, sizeof line);
  // Data, end of input, or an error such as EIO from a hung-up terminal:
  // each ends the wait. EINTR (a termination signal, which the caller then
  // finds in the pipe) and EAGAIN (another reader was first) leave it
  // waiting.
  return got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
}

bool bytesWaiting(int fd) {
  int count = 0;
  return ioctl(fd, FIONREAD, &count) == 0 && count > 0;
}

// A key that came with the signal is taken all the same, so that the rest
// of its line does not reach the shell; but only where the read cannot
// block, since nothing would end it now. On descriptor 0 itself that is
// where bytes wait or the input has hung up.
void takeKeyWithSignal(const KeyInput& input, short revents) {
  if (neverWaits(input)) {
    consumeInput(input, input.fd);
  } else if (input.how == Reading::kDuplicate &&
             ((revents & (POLLHUP | POLLERR)) != 0 || bytesWaiting(STDIN_FILENO))) {
    consumeInput(input, STDIN_FILENO);
  }
}

// How long poll may wait: a terminal's read in non-canonical mode with MIN
// 0 returns by itself after TIME tenths of a second (at once for 0), with
// a key or without, where poll would go on waiting for a key.
int readTimeLimit(const KeyInput& input) {
  termios mode = {};
  if (!input.terminal || tcgetattr(STDIN_FILENO, &mode) != 0 || (mode.c_lflag & ICANON) != 0 ||
      mode.c_cc[VMIN] != 0) {
    return -1;
  }
  return mode.c_cc[VTIME] * 100;
}

// Keeps both threads of the run on the CPU it is on now. They only ever
// wait and hand the wait over to each other (the new thread starts, a key
// or signal wakes the main flow, the exit reaps the reader): on one run
// queue each hand-over is a plain switch instead of the wake-up of another,
// idle CPU, which is slow beside a run this short. Where the affinity cannot
// be set the run simply goes on without it.
void keepThreadsTogether() {
  const int cpu = sched_getcpu();
  if (cpu < 0) {
    return;
  }
  cpu_set_t one;
  CPU_ZERO(&one);
  CPU_SET(static_cast<size_t>(cpu), &one);
  // A failure (a cpuset that no longer holds this CPU, say) costs nothing
  // but the time this would have saved.
  static_cast<void>(sched_setaffinity(0, sizeof one, &one));
}

void napAfterPollFailure() {
  const timespec nap{0, 10'000'000};  // 10 ms, so that ENOMEM does not spin
  nanosleep(&nap, nullptr);
}

// Waits for the termination signal only: in the background standard input
// is never touched, since a read from the terminal there would stop the
// whole process with SIGTTIN.
void waitForSignal(int signals) {
  pollfd watched = {signals, POLLIN, 0};
  while (poll(&watched, 1, -1) < 0) {
    if (errno != EINTR) {
      napAfterPollFailure();
    }
  }
}

// Waits for a termination signal (`signals` readable) or until a read of
// standard input would return. poll watches descriptor 0 itself, which
// changes nothing of the open file; the read goes where `input` says.
// Standard input is read with read(2), not through stdio: this thread is
// still alive when main returns, and a C library that locks every stream at
// exit (newer glibc, musl) must find no stream of its in use.
void waitForKeyOrSignal(int signals) {
  const KeyInput input = keyInput();
  if (input.how == Reading::kRefused || (neverWaits(input) && consumeInput(input, input.fd))) {
    return;  // the read of descriptor 0 would not wait
  }
  for (;;) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    const int ready = poll(watched, 2, readTimeLimit(input));
    if (ready == 0) {
      return;  // the terminal's read has returned by itself by now
    }
    if (ready < 0) {
      if (errno != EINTR) {
        napAfterPollFailure();
      }
      continue;
    }
    if (watched[0].revents != 0) {
      if (watched[1].revents != 0) {
        takeKeyWithSignal(input, watched[1].revents);
      }
      return;
    }
    if (watched[1].revents != 0 && consumeInput(input, input.fd)) {
      return;
    }
  }
}

}  // namespace

std::mutex& mtx = mutexStorage.get();
std::condition_variable& cv = cvStorage.get();

int app_main() {
  try {
    waitForKeyPress();
    if (keyReaderFailed) {
      return -1;  // nothing but a key could end the run: it has said why
    }
    reportSignals();
    Util::print("test [%d] は終了しました", instanceNo);
    return 0;
  } catch (const std::exception& e) {
    Util::print("test [%d] Exception raised:%s", instanceNo, e.what());
    return -1;
  }
}

void waitForKeyPress() {
  if (!Util::isBg) {
    std::fputs(kPrompt, stdout);
    std::fflush(stdout);
  }

  keepThreadsTogether();
  std::thread(read_key).detach();

  std::unique_lock<std::mutex> lock(mtx);
  cv.wait(lock, [] { return g_keyIn; });
}

void read_key() {
  const int signals = takeTerminationSignals();
  if (signals < 0) {
    keyReaderFailed = true;  // published to the main flow by exitApp's lock
  } else if (Util::isBg) {
    waitForSignal(signals);
  } else {
    waitForKeyOrSignal(signals);
  }
  exitApp();
  // Nothing is left to do here: the main flow reports the signals. The
  // signals that keep coming only interrupt the pause.
  for (;;) {
    pause();
  }
}

void exitApp() {
  std::lock_guard<std::mutex> lock(mtx);
  g_keyIn = true;
  cv.notify_one();
}

}  // namespace sampleApp
