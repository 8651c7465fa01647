// The run proper: the prompt, the wait for the end request, the finish.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/stat.h>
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

// A pipe, a FIFO or a terminal: a read of it can wait.
bool canBlockReading(int fd) {
  struct stat status = {};
  return fstat(fd, &status) == 0 && (S_ISFIFO(status.st_mode) || isatty(fd) == 1);
}

// What the key reader reads. Another reader of the same terminal or pipe
// (a second run, the shell) may take the line that poll reported, and a
// read of standard input would then block; making standard input
// non-blocking would change the open file that the shell shares. So the
// key reader reads a non-blocking open of its own. Where it cannot have one
// it reads standard input, and a termination signal ends a read that waits.
int openKeyInput() {
  if (!canBlockReading(STDIN_FILENO)) {
    return STDIN_FILENO;  // a file or /dev/null: a read never waits
  }
  const int fd = open("/proc/self/fd/0", O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) {
    return STDIN_FILENO;
  }
  return fd;  // kept open for the rest of the run
}

// Takes what the terminal hands over for the key press: up to a whole
// line, as a stream's buffer would, so that the rest of the line does not
// reach the shell as a command once the run has ended. Returns false only
// when nothing was read and the input should be watched again.
bool consumeInput(int fd) {
  char line[BUFSIZ];
  const ssize_t got = read(fd, line, sizeof line);
  // Data, end of input, or an error such as EIO from a hung-up terminal:
  // each ends the wait. EINTR (a termination signal, which the caller then
  // finds in the pipe) and EAGAIN (another reader was first) leave it
  // waiting.
  return got >= 0 || (errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK);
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

// Waits in poll for a termination signal (`signals` readable) and, in the
// foreground, for standard input. Standard input is read with read(2), not through stdio:
// this thread is still alive when main returns, and a C library that locks
// every stream at exit (newer glibc, musl) must find no stream of its in
// use. In the background standard input is never touched: a read from the
// terminal there would stop the whole process with SIGTTIN.
void waitForKeyOrSignal(int signals) {
  const bool watchingInput = !Util::isBg;
  const int input = watchingInput ? openKeyInput() : STDIN_FILENO;
  for (;;) {
    pollfd watched[2] = {{signals, POLLIN, 0}, {input, POLLIN, 0}};
    if (poll(watched, watchingInput ? 2 : 1, -1) < 0) {
      if (errno != EINTR) {
        napAfterPollFailure();
      }
      continue;
    }
    const bool keyReady = watchingInput && watched[1].revents != 0;
    if (watched[0].revents != 0) {
      // A key that came with the signal is taken all the same, so that the
      // rest of its line does not reach the shell; but only where the read
      // cannot block, since nothing would end it now.
      if (keyReady && input != STDIN_FILENO) {
        consumeInput(input);
      }
      return;
    }
    if (keyReady && consumeInput(input)) {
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
  if (signals >= 0) {
    waitForKeyOrSignal(signals);
  } else {
    keyReaderFailed = true;  // published to the main flow by exitApp's lock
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
