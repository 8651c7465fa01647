// SIGINT, SIGHUP and SIGTERM: their handler, and how the key reader and the
// main flow learn of them.
#pragma once

namespace sampleApp {

// Installs handler for SIGINT, SIGHUP and SIGTERM and blocks them on the
// calling (main) thread, so that the key reader alone takes them. Returns
// false after printing the line of the step that failed.
bool installHandlers();

// Unblocks the termination signals on the calling thread, the key reader,
// and returns the descriptor that becomes readable once one has arrived;
// -1 after printing its error line.
int takeTerminationSignals();

// From now on each termination signal points `fd`, the key reader's own
// duplicate of standard input, at a descriptor whose read fails at once:
// a read of it then never waits, even one that begins just after the
// signal, when the signal can no longer interrupt it.
void refuseReadsOnSignal(int fd);

// The signal handler: counts the signal and wakes the key-reader thread.
void handler(int signal);

// Prints "is terminating" once for each signal caught so far, up to a small
// fixed number however many came. Called by the main flow after its wait,
// just before the finish line: every line of the run's end comes from the
// main flow, and none can follow the finish line.
void reportSignals();

}  // namespace sampleApp
