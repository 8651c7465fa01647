#include "app/instance_counter.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>

#include "app/sample_app.h"
#include "util/output.h"

namespace sampleApp {

namespace {

// How often a run that found no file, and then lost the race to create it
// to another run, tries the whole open again before giving up.
constexpr int kOpenAttempts = 8;

bool isBlank(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Accepts the descriptor only if it is a regular file with a single name:
// anything else at a fixed name in a world-writable directory (a FIFO, a
// device, a directory, another user's file linked in) is not our counter.
int acceptRegularFile(int fd) {
  struct stat status = {};
  if (fstat(fd, &status) != 0 || !S_ISREG(status.st_mode) || status.st_nlink != 1) {
    close(fd);
    return -1;
  }
  return fd;
}

// Opens the counter file without ever following a symbolic link at its
// name. An existing file is opened without O_CREAT, because with
// fs.protected_regular an O_CREAT open of another user's file in a sticky
// directory fails even where the file is meant to be shared. O_NONBLOCK
// keeps a FIFO planted there from blocking the open; it changes nothing for
// a regular file, and flock ignores it.
int openCounterFile(const char* path) {
  constexpr int kFlags = O_RDWR | O_NOFOLLOW | O_CLOEXEC | O_NOCTTY | O_NONBLOCK;
  for (int attempt = 0; attempt < kOpenAttempts; ++attempt) {
    int fd = open(path, kFlags);
    if (fd >= 0) {
      return acceptRegularFile(fd);
    }
    if (errno != ENOENT) {
      return -1;
    }
    fd = open(path, kFlags | O_CREAT | O_EXCL, 0600);
    if (fd >= 0) {
      return acceptRegularFile(fd);
    }
    if (errno != EEXIST) {
      return -1;
    }
  }
  return -1;
}

bool lockExclusive(int fd) {
  while (flock(fd, LOCK_EX) != 0) {
    if (errno != EINTR) {
      return false;
    }
  }
  return true;
}

// Reads up to `size` bytes from the start of the file; -1 on a read error.
ssize_t readPrefix(int fd, char* buffer, size_t size) {
  size_t got = 0;
  while (got < size) {
    ssize_t n = pread(fd, buffer + got, size - got, static_cast<off_t>(got));
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return -1;
    }
    if (n == 0) {
      break;
    }
    got += static_cast<size_t>(n);
  }
  return static_cast<ssize_t>(got);
}

// Puts back the first `count` bytes of `old`, what the file held before a
// write over its start, where that write has to be undone.
void putBack(int fd, std::string_view old, size_t count) {
  if (pwrite(fd, old.data(), count, 0) != static_cast<ssize_t>(count)) {
    // Nothing more can be done here: the write error is reported either way.
  }
}

// Writes the new number over the start of the file; false unless it was
// written whole. `old` is what the read found there.
//
// A write that the file size limit (RLIMIT_FSIZE) cuts short returns the
// shorter count without an error, and has already overwritten the start of
// the old number: "9" would become "1", and the next run would get a number
// handed out before. What it overwrote is put back: the successor has at
// most one character more than the text it came from, so the cut-off part
// lies within the old text, and putting it back takes no room that the cut
// write did not already have.
bool writeNumber(int fd, const char* digits, size_t size, std::string_view old) {
  ssize_t written;
  do {
    written = pwrite(fd, digits, size, 0);
  } while (written < 0 && errno == EINTR);
  if (written == static_cast<ssize_t>(size)) {
    return true;
  }
  if (written > 0) {
    putBack(fd, old, std::min(static_cast<size_t>(written), old.size()));
  }
  return false;
}

// Writes the new number over the start of the file, then cuts off whatever
// stood behind it. In this order the file never stands empty, so a run
// killed in between cannot make the next run start over at 0. Below
// kCounterReadSize bytes `old` is the whole file, and where the new digits
// cover it (always, over the text that runs leave) the cut is skipped,
// which saves a call while other runs wait for the lock.
//
// Where the cut fails, the new digits would stand in front of the rest of
// the old text and read as a number that may already have been handed out.
// The run takes no number then, so the old text goes back over the digits:
// where a cut was needed the old text is at least as long as they are.
bool storeNumber(int fd, const char* digits, size_t size, std::string_view old) {
  if (!writeNumber(fd, digits, size, old)) {
    return false;
  }
  if (old.size() < kCounterReadSize && old.size() <= size) {
    return true;
  }
  if (ftruncate(fd, static_cast<off_t>(size)) == 0) {
    return true;
  }
  putBack(fd, old, size);
  return false;
}

// What one take of the counter gave: the result, and for a failure the
// words of its error line.
struct Taken {
  int result;
  const char* failure;
};

// The read, the increment and the write, under the caller's lock.
Taken takeNumber(int fd) {
  char text[kCounterReadSize];
  const ssize_t got = readPrefix(fd, text, sizeof text);
  if (got < 0) {
    return {kCounterReadError, "read error"};
  }

  const CounterStep step = nextCount({text, static_cast<size_t>(got)});
  if (step.outcome == CounterStep::kOutOfRange) {
    return {kCounterOutOfRange, "number out of range"};
  }
  if (!storeNumber(fd, step.next, step.nextSize, {text, static_cast<size_t>(got)})) {
    return {got == 0 ? kCounterFirstWriteError : kCounterWriteError, "write error"};
  }
  if (step.outcome == CounterStep::kNegative) {
    return {kCounterNegative, "holds a negative number"};
  }
  return {step.number, nullptr};
}

// What "reset" does where the file could not be removed: the count starts
// over in the file itself, whatever it held, as if it had been new. The
// file is read first only so that a failed store can leave it as it was.
Taken takeFirstNumber(int fd) {
  char text[kCounterReadSize];
  const ssize_t got = readPrefix(fd, text, sizeof text);
  if (got < 0) {
    return {kCounterReadError, "read error"};
  }
  if (!storeNumber(fd, "1", 1, {text, static_cast<size_t>(got)})) {
    return {kCounterFirstWriteError, "write error"};
  }
  return {0, nullptr};
}

// Removes the counter file for "reset"; true when there is none afterwards.
// In a sticky /tmp the removal of another user's file fails with EPERM even
// where its mode shares it with everyone, and in a directory that this user
// may not write it fails with EACCES: the caller then starts the count over
// in the file itself.
bool removeCounterFile(const char* path) { return unlink(path) == 0 || errno == ENOENT; }

}  // namespace

CounterStep nextCount(std::string_view text) {
  CounterStep step{};
  text = text.substr(0, text.find('\0'));

  size_t i = 0;
  while (i < text.size() && isBlank(text[i])) {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) {
    negative = text[i] == '-';
    ++i;
  }

  // The magnitude is gathered in a wider type and checked at each digit,
  // so that no number of digits can overflow it.
  constexpr long long kLimit = static_cast<long long>(INT_MAX) + 1;
  long long magnitude = 0;
  for (; i < text.size() && isDigit(text[i]); ++i) {
    magnitude = magnitude * 10 + (text[i] - '0');
    if (magnitude > kLimit) {
      step.outcome = CounterStep::kOutOfRange;
      return step;
    }
  }
  const long long value = negative ? -magnitude : magnitude;
  if (value >= INT_MAX) {  // INT_MAX itself has no int successor
    step.outcome = CounterStep::kOutOfRange;
    return step;
  }

  step.number = static_cast<int>(value);
  step.outcome = step.number < 0 ? CounterStep::kNegative : CounterStep::kNumber;
  const auto converted = std::to_chars(step.next, step.next + sizeof step.next, step.number + 1);
  step.nextSize = static_cast<size_t>(converted.ptr - step.next);
  return step;
}

int readInstanceCountAt(const char* path, bool reset) {
  // A file that "reset" could not remove is opened like any other, so a
  // directory, a link or a FIFO at the name still gives the open error.
  const bool startOverInPlace = reset && !removeCounterFile(path);

  const int fd = openCounterFile(path);
  if (fd < 0) {
    Util::printError("[%d] %s open error", instanceNo, path);
    return kCounterOpenError;
  }

  Taken taken{kCounterLockError, "lock error"};
  if (lockExclusive(fd)) {
    taken = startOverInPlace ? takeFirstNumber(fd) : takeNumber(fd);
    flock(fd, LOCK_UN);
  }
  close(fd);

  // Printed only once the file is closed: a run started with standard
  // output closed has the counter on descriptor 1, where an error line
  // would overwrite the number.
  if (taken.failure != nullptr) {
    Util::printError("[%d] %s %s", instanceNo, path, taken.failure);
  }
  return taken.result;
}

int readInstanceCount(bool reset) { return readInstanceCountAt(kCounterPath, reset); }

}  // namespace sampleApp
