#include "util/output.h"

#include <syslog.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <memory>
#include <new>
#include <string>

namespace Util {

bool isBg = false;

namespace {

constexpr int kNoticePriority = LOG_USER | LOG_NOTICE;  // 13
constexpr int kErrorPriority = LOG_USER | LOG_ERR;      // 11
constexpr char kErrorPrefix[] = "***ERROR***:";

void writeAll(const char* data, size_t size) {
  while (size > 0) {
    ssize_t written = write(STDOUT_FILENO, data, size);
    if (written < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;  // Nowhere left to report a failed report line.
    }
    data += written;
    size -= static_cast<size_t>(written);
  }
}

// Formats prefix, line and newline into one buffer and hands it to the
// kernel in a single write. Within a run the lines never race: the main
// thread writes every line but one, before it starts the key reader or
// after the end request; the key reader writes at most its SIG_UNBLOCK
// error line, before it makes that request. The single write keeps a
// line whole where other processes write to the same terminal or pipe: a
// terminal takes a write whole, and a pipe does so up to PIPE_BUF. Going
// around stdio also means nothing waits in a buffer that the end of the
// process could lose.
[[gnu::format(printf, 2, 0)]] void writeLine(const char* prefix, const char* format, va_list args) {
  char small[512];
  const size_t prefixSize = std::char_traits<char>::length(prefix);
  std::char_traits<char>::copy(small, prefix, prefixSize);

  va_list retry;
  va_copy(retry, args);
  const int textSize = std::vsnprintf(small + prefixSize, sizeof small - prefixSize, format, args);
  if (textSize < 0) {
    va_end(retry);
    return;
  }

  // One byte more for the newline, which takes the terminator's place.
  const size_t lineSize = prefixSize + static_cast<size_t>(textSize) + 1;
  char* line = small;
  std::unique_ptr<char[]> large;
  if (lineSize > sizeof small) {
    large.reset(new (std::nothrow) char[lineSize]);
    if (!large) {
      va_end(retry);
      return;
    }
    line = large.get();
    std::char_traits<char>::copy(line, prefix, prefixSize);
    std::vsnprintf(line + prefixSize, lineSize - prefixSize, format, retry);
  }
  va_end(retry);
  line[lineSize - 1] = '\n';
  writeAll(line, lineSize);
}

}  // namespace

bool isRunningInBackground() {
  // tcgetpgrp fails with -1 when standard output is not our controlling
  // terminal; -1 is never a process group, so that counts as background.
  return tcgetpgrp(STDOUT_FILENO) != getpgrp();
}

void print(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (isBg) {
    vsyslog(kNoticePriority, format, args);
  } else {
    writeLine("", format, args);
  }
  va_end(args);
}

void printError(const char* format, ...) {
  va_list args;
  va_start(args, format);
  if (isBg) {
    vsyslog(kErrorPriority, format, args);
  } else {
    writeLine(kErrorPrefix, format, args);
  }
  va_end(args);
}

}  // namespace Util
