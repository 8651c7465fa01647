// The instance counter file shared by all runs: each run takes the number
// it holds and leaves the next one.
#pragma once

#include <cstddef>
#include <string_view>

namespace sampleApp {

// Results of readInstanceCount below zero.
enum CounterError : int {
  kCounterOpenError = -1,
  kCounterLockError = -2,
  kCounterWriteError = -3,
  kCounterFirstWriteError = -4,
  kCounterReadError = -5,
  kCounterNegative = -6,
  kCounterOutOfRange = -7,
};

inline constexpr char kCounterPath[] = "/tmp/apitest";

// At most this many bytes of the file are looked at.
inline constexpr size_t kCounterReadSize = 32;

// What a run does with the text it read from the counter file.
struct CounterStep {
  enum Outcome {
    kNumber,      // `number` is this run's; store `next`
    kNegative,    // `number` < 0: store `next` all the same, then fail
    kOutOfRange,  // the number or its successor is no int: store nothing
  };
  Outcome outcome;
  int number;
  char next[16];  // the decimal text of number + 1, not terminated
  size_t nextSize;
};

// The counter rules, apart from any file: the number that `text` starts
// with (leading white space, an optional sign, decimal digits; no digits
// gives 0) and the text of its successor. Parsing stops at a NUL byte.
CounterStep nextCount(std::string_view text);

// Takes this run's number from the counter file at `path` under an
// exclusive lock and leaves the next one there; with `reset` the file is
// removed first, or where it cannot be removed, set to "1" under the lock,
// so the run gets 0. Returns the number, or a CounterError after printing
// its error line.
int readInstanceCountAt(const char* path, bool reset);

// readInstanceCountAt for the program's fixed counter file.
int readInstanceCount(bool reset);

}  // namespace sampleApp
