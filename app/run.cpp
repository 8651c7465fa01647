// The run proper: the prompt, the wait for the end request, the finish.
#include <poll.h>
#include <sched.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <thread>

#include "app/never_destroyed.h"
#include "app/sample_app.h"
#include "util/output.h"

namespace sampleApp {

int instanceNo = 0;
bool g_keyIn = false;

namespace {
NeverDestroyed<std::mutex> mutexStorage;
NeverDestroyed<std::condition_variable> cvStorage;

constexpr char kPrompt[] = "*** Enterで終了 *** \n";

// Takes what the terminal hands over for the key press: up to a whole
// line, as a stream's buffer would, so that the rest of the line does not
// reach the shell as a command once the run has ended. Returns false only
// when nothing could be read yet and the input should be watched again.
bool consumeInput() {
  char line[BUFSIZ];
  ssize_t got;
  do {
    got = read(STDIN_FILENO, line, sizeof line);
  } while (got < 0 && errno == EINTR);
  // Data, end of input, or an error such as EIO from a hung-up terminal:
  // each ends the wait. Only a non-blocking descriptor with nothing in it
  // (another reader was first) leaves it waiting.
  return got >= 0 || (errno != EAGAIN && errno != EWOULDBLOCK);
}

// Keeps both threads of the run on the CPU it is on now. They only ever
// wait and hand the wait over to each other (the new thread starts, a key
// or signal wakes the main flow, the exit reaps the reader); on one run
// queue each hand-over is a plain switch instead of a wake-up of another,
// idle CPU, which on a virtual machine costs as much as a fifth of a
// whole run. Where the affinity cannot be set the run simply goes on
// without it.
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

// Waits in poll for a termination signal and, in the foreground, for
// standard input. Standard input is read with read(2), not through stdio:
// this thread is still alive when main returns, and a C library that locks
// every stream at exit (newer glibc, musl) must find no stream of its in
// use. In the background standard input is never touched: a
// read from the terminal there would stop the whole process with SIGTTIN.
void waitForKeyOrSignal() {
  const bool watchingInput = !Util::isBg;
  for (;;) {
    pollfd watched[2] = {{signalDescriptor(), POLLIN, 0}, {STDIN_FILENO, POLLIN, 0}};
    if (poll(watched, watchingInput ? 2 : 1, -1) < 0) {
      if (errno != EINTR) {
        napAfterPollFailure();
      }
      continue;
    }
    // A key that came with the signal is taken all the same, so that the
    // rest of its line does not reach the shell.
    const bool key = watchingInput && watched[1].revents != 0 && consumeInput();
    if (watched[0].revents != 0 || key) {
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
  waitForKeyOrSignal();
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
