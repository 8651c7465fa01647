// Run control: start-up, the wait for the end request, and the finish.
#pragma once

#include <condition_variable>
#include <mutex>

namespace sampleApp {

// This run's number from the counter file. Written once by main before any
// other thread or signal handler exists; only read afterwards.
extern int instanceNo;

// The end request: set once the run has been asked to end, never reset.
// Guarded by mtx; cv wakes the waiting main flow. The three are never
// destroyed, because the detached key-reader thread may still make a late
// request while the process is ending.
extern bool g_keyIn;
extern std::mutex& mtx;
extern std::condition_variable& cv;

// The run proper: waits for the end request and prints the finish line.
// Returns 0, or -1 after a standard exception.
int app_main();

// Shows the prompt in the foreground, starts the key reader and returns
// once the end request is set.
void waitForKeyPress();

// Body of the detached key-reader thread. Never returns.
[[noreturn]] void read_key();

// Sets the end request and wakes the main flow. Safe from any thread, not
// from a signal handler.
void exitApp();

// Installs handler for SIGINT, SIGHUP and SIGTERM and unblocks them.
// Returns false after printing the line of the step that failed.
bool installHandlers();

// The signal handler: hands the signal on to the key-reader thread.
void handler(int signal);

// Reports the signals that have arrived since the last call ("is
// terminating" once for each) and makes the end request. Called by the
// key-reader thread when the descriptor from signalDescriptor() is readable.
void reportSignals();

// Reports the signals that have arrived and not been reported yet, and
// holds back later reports for as long as the result is held: the main
// flow prints the finish line under it. A signal that the key reader has
// not seen yet (a key ended the wait at the same moment) thus still has its
// line before the finish line, and a line that the key reader has begun is
// out before the finish line starts.
std::unique_lock<std::mutex> reportSignalsBeforeFinish();

// The descriptor that becomes readable when a termination signal arrived.
int signalDescriptor();

}  // namespace sampleApp
