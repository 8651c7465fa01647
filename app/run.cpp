// The run proper: the prompt, the wait for the end request, the finish.
#include <sched.h>
#include <unistd.h>

#include <cstdio>
#include <exception>
#include <thread>

#include "app/key_reader.h"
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
  // In the background standard input is never touched: a read of the
  // terminal there would stop the whole process with SIGTTIN.
  const int input = Util::isBg ? -1 : keyInput();
  const int signals = takeTerminationSignals();
  if (signals < 0) {
    keyReaderFailed = true;  // published to the main flow by exitApp's lock
  } else if (Util::isBg) {
    waitForSignal(signals);
  } else if (input >= 0) {  // else descriptor 0 is closed: a read would fail at once
    waitForKeyOrSignal(input, signals);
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
