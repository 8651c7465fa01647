// Report lines: to the terminal in the foreground, to the system log in the
// background.
#pragma once

namespace Util {

// True once start-up has found the process outside its terminal's
// foreground process group. Written once on the main thread before any
// other thread or signal handler exists; only read afterwards.
extern bool isBg;

// True when the terminal on standard output has another foreground process
// group than ours, or standard output is not our controlling terminal.
bool isRunningInBackground();

// An ordinary report line: terminal line, or user.notice in the system log.
void print(const char* format, ...) __attribute__((format(printf, 1, 2)));

// An error line: "***ERROR***:" and the line on the terminal, or user.err
// in the system log.
void printError(const char* format, ...) __attribute__((format(printf, 1, 2)));

}  // namespace Util
