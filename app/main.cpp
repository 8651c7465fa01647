// apitest: one numbered test instance per run. It takes its number from
// the shared counter file, reports to the terminal in the foreground and
// to the system log in the background, and ends on Enter, end of input,
// SIGINT, SIGHUP or SIGTERM.
#include <strings.h>

#include <clocale>

#include "app/instance_counter.h"
#include "app/sample_app.h"
#include "app/termination_signals.h"
#include "util/output.h"

// main keeps the parameter types that the language gives it; cppcheck 2.17
// would have argv declared const, a form of main that the language leaves
// to each compiler.
// cppcheck-suppress constParameter
int main(int argc, char* argv[]) {
  std::setlocale(LC_ALL, "");  // NOLINT(concurrency-mt-unsafe): no other thread exists yet

  const bool reset = argc > 1 && strcasecmp(argv[1], "reset") == 0;
  sampleApp::instanceNo = sampleApp::readInstanceCount(reset);
  if (sampleApp::instanceNo < 0) {
    return -1;  // the counter has printed why
  }

  // Decided once: a run that is later brought to the foreground keeps
  // reporting to the system log.
  Util::isBg = Util::isRunningInBackground();

  if (!sampleApp::installHandlers()) {
    return -1;
  }

  // Returning from main is safe with the key-reader thread still blocked:
  // it holds no stdio stream lock (it reads with read(2)), and the end
  // request's mutex and condition variable are never destroyed.
  return sampleApp::app_main();
}
