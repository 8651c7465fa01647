// The key reader's wait: in the foreground for a key or a termination
// signal, in the background for the signal alone.
#pragma once

namespace sampleApp {

// The descriptor that the foreground wait reads: a duplicate of descriptor
// 0 that a termination signal refuses (refuseReadsOnSignal), descriptor 0
// itself where no duplicate can be had, or -1 where descriptor 0 is closed,
// so that a read of it would fail at once. Called before the termination
// signals are taken, so that none finds the duplicate unregistered.
int keyInput();

// Waits until a read of `input` returns, as a read of standard input
// would (a key, end of input, an error), or until a termination signal
// has come (`signals` readable).
void waitForKeyOrSignal(int input, int signals);

// Waits for a termination signal only, never touching standard input.
void waitForSignal(int signals);

}  // namespace sampleApp
