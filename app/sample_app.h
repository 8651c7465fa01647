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
// Returns 0, or -1 after a standard exception or when the key reader could
// not take the termination signals.
int app_main();

// Shows the prompt in the foreground, starts the key reader and returns
// once the end request is set.
void waitForKeyPress();

// Body of the detached key-reader thread, the one thread that takes the
// termination signals: makes the end request on the first of them or, in
// the foreground, on a key, then only waits for the process to end. Never
// returns.
[[noreturn]] void read_key();

// Sets the end request and wakes the main flow. Safe from any thread, not
// from a signal handler.
void exitApp();

}  // namespace sampleApp
