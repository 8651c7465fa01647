#include "app/instance_counter.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <latch>
#include <optional>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace sampleApp {
namespace {

class CounterFileTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string pattern = testing::TempDir() + "counter-XXXXXX";
    ASSERT_NE(mkdtemp(pattern.data()), nullptr);
    dir_ = pattern;
    path_ = dir_ + "/apitest";
  }
  void TearDown() override {
    chmod(dir_.c_str(), 0700);
    unlink(path_.c_str());
    rmdir(dir_.c_str());
  }

  void writeFile(const std::string& text) { std::ofstream(path_, std::ios::binary) << text; }
  std::optional<std::string> readFile() {
    std::ifstream in(path_, std::ios::binary);
    if (!in) {
      return std::nullopt;
    }
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
  }
  // What the counter prints for the failure `error`; nothing without one.
  std::string errorLine(const char* error) const {
    return error ? "***ERROR***:[0] " + path_ + " " + error + "\n" : std::string();
  }
  // Runs the counter and returns its result; `output` gets what it printed.
  // It must leave no descriptor open behind it.
  int take(bool reset, std::string& output) {
    const long openBefore = openDescriptors();
    testing::internal::CaptureStdout();
    const int result = readInstanceCountAt(path_.c_str(), reset);
    output = testing::internal::GetCapturedStdout();
    EXPECT_EQ(openDescriptors(), openBefore) << "the counter left a descriptor open";
    return result;
  }
  // The same with files limited to `limit` bytes (RLIMIT_FSIZE), which cuts
  // a write at the limit short and refuses one that could write nothing.
  // Standard output goes to a pipe meanwhile: the limit would cut a capture
  // file too.
  int takeUnderSizeLimit(rlim_t limit, std::string& output) {
    int ends[2];
    EXPECT_EQ(pipe(ends), 0);
    const int saved = dup(STDOUT_FILENO);
    dup2(ends[1], STDOUT_FILENO);
    close(ends[1]);
    rlimit previous{};
    getrlimit(RLIMIT_FSIZE, &previous);
    const rlimit cut{limit, previous.rlim_max};
    EXPECT_EQ(setrlimit(RLIMIT_FSIZE, &cut), 0);
    const auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
    const int result = readInstanceCountAt(path_.c_str(), false);
    std::signal(SIGXFSZ, previousHandler);
    setrlimit(RLIMIT_FSIZE, &previous);
    dup2(saved, STDOUT_FILENO);
    close(saved);
    output.clear();
    char chunk[256];
    for (ssize_t got; (got = read(ends[0], chunk, sizeof chunk)) > 0;) {
      output.append(chunk, static_cast<size_t>(got));
    }
    close(ends[0]);
    return result;
  }
  static long openDescriptors() {
    const std::filesystem::directory_iterator fds("/proc/self/fd");
    return std::distance(begin(fds), end(fds));
  }

  std::string dir_;
  std::string path_;
};

struct ContentCase {
  const char* name;
  std::optional<std::string> before;  // nullopt: no file
  bool reset;
  int result;
  std::optional<std::string> after;
  const char* error;  // what follows "***ERROR***:[0] <path> ", or nullptr
};

const ContentCase kContentCases[] = {
    {"no file", std::nullopt, false, 0, "1", nullptr},
    {"empty file", "", false, 0, "1", nullptr},
    {"41", "41", false, 41, "42", nullptr},
    {"9 carries", "9", false, 9, "10", nullptr},
    {"letters give 0 and are cut off", "abc", false, 0, "1", nullptr},
    {"text behind digits is cut off", "41 and more", false, 41, "42", nullptr},
    {"leading blanks and plus", " \t\n+7", false, 7, "8", nullptr},
    {"minus zero", "-0", false, 0, "1", nullptr},
    {"NUL ends the number", std::string{'4', '\0', '9'}, false, 4, "5", nullptr},
    {"NUL first gives 0", std::string{'\0', '9'}, false, 0, "1", nullptr},
    {"leading zeros", std::string(30, '0') + "12", false, 12, "13", nullptr},
    {"only 32 bytes count", std::string(31, '0') + "12", false, 1, "2", nullptr},
    {"largest with a successor", "2147483646", false, 2147483646, "2147483647", nullptr},
    {"reset over 57", "57", true, 0, "1", nullptr},
    {"reset with no file", std::nullopt, true, 0, "1", nullptr},
    {"minus one still advances", "-1", false, kCounterNegative, "0", "holds a negative number"},
    {"int min still advances", "-2147483648", false, kCounterNegative, "-2147483647",
     "holds a negative number"},
    {"INT_MAX has no successor", "2147483647", false, kCounterOutOfRange, "2147483647",
     "number out of range"},
    {"beyond int", "99999999999", false, kCounterOutOfRange, "99999999999", "number out of range"},
    {"below int", "-2147483649", false, kCounterOutOfRange, "-2147483649", "number out of range"},
    {"32 nines", std::string(32, '9'), false, kCounterOutOfRange, std::string(32, '9'),
     "number out of range"},
    {"40 nines keep all 40", std::string(40, '9'), false, kCounterOutOfRange, std::string(40, '9'),
     "number out of range"},
};

TEST_F(CounterFileTest, ContentsGiveNumberAndNextText) {
  for (const ContentCase& c : kContentCases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    if (c.before) {
      writeFile(*c.before);
    }
    std::string output;
    EXPECT_EQ(take(c.reset, output), c.result);
    EXPECT_EQ(readFile(), c.after);
    EXPECT_EQ(output, errorLine(c.error));
  }
}

TEST_F(CounterFileTest, SuccessiveRunsCountUpFromNoFile) {
  std::string output;
  for (int expected = 0; expected < 12; ++expected) {
    ASSERT_EQ(take(false, output), expected);
  }
  EXPECT_EQ(readFile(), "12");
  EXPECT_EQ(output, "");
}

TEST_F(CounterFileTest, NewFileIsCreatedWithModeLessUmask) {
  // umask 0 hides no bit of the mode asked for; 0277 shows that the umask
  // is still applied.
  const struct {
    mode_t mask;
    mode_t mode;
  } cases[] = {{077, 0600}, {0, 0600}, {0277, 0400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.mask);
    unlink(path_.c_str());
    const mode_t previous = umask(c.mask);
    std::string output;
    const int result = take(false, output);
    umask(previous);
    ASSERT_EQ(result, 0);
    struct stat status = {};
    ASSERT_EQ(stat(path_.c_str(), &status), 0);
    EXPECT_EQ(status.st_mode & 07777, c.mode);
  }
}

TEST_F(CounterFileTest, WriteThatTheFileSizeLimitCutsIsAWriteError) {
  struct Case {
    const char* name;
    std::optional<std::string> before;
    rlim_t limit;
    int result;
    std::string after;
    const char* error;
  };
  const Case cases[] = {
      {"no room for the first byte", std::nullopt, 0, kCounterFirstWriteError, "", "write error"},
      {"9 to 10 cut after one byte", "9", 1, kCounterWriteError, "9", "write error"},
      {"room for 10", "9", 2, 9, "10", nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    unlink(path_.c_str());
    if (c.before) {
      writeFile(*c.before);
    }
    std::string output;
    EXPECT_EQ(takeUnderSizeLimit(c.limit, output), c.result);
    EXPECT_EQ(readFile(), c.after);
    EXPECT_EQ(output, errorLine(c.error));
  }
}

// A file past 4 GiB needs 64-bit file offsets, which a 32-bit target has
// only when it asks for them: otherwise open and fstat fail there with
// EOVERFLOW. The file is sparse, so it costs no disk space.
TEST_F(CounterFileTest, FileLargerThan4GiBCountsLikeAnyOther) {
  constexpr std::streamoff kSize = std::streamoff{5} << 30;
  writeFile("41");
  {
    std::fstream file(path_, std::ios::in | std::ios::out | std::ios::binary);
    file.seekp(kSize - 1);
    file.put('\0');
    ASSERT_TRUE(file.flush()) << "could not make " << path_ << " " << kSize << " bytes long";
  }
  std::string output;
  EXPECT_EQ(take(false, output), 41);
  EXPECT_EQ(output, "");
  // Read whole only once it is small again.
  const std::streamoff sizeAfter = std::ifstream(path_, std::ios::binary | std::ios::ate).tellg();
  ASSERT_EQ(sizeAfter, 2);
  EXPECT_EQ(readFile(), "42");
}

// /proc/self/mem is a regular file with a single name that opens and locks
// like any other, and a read at its offset 0, an address that is never
// mapped, fails with EIO.
TEST(CounterReadErrorTest, FailedReadIsReportedAndNothingWritten) {
  testing::internal::CaptureStdout();
  const int result = readInstanceCountAt("/proc/self/mem", false);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "***ERROR***:[0] /proc/self/mem read error\n");
  EXPECT_EQ(result, kCounterReadError);
}

TEST_F(CounterFileTest, TakersThatAllFindNoFileEachGetANumber) {
  // Released together, the threads all find no file; all but one lose the
  // race to create it and must then open the file that the winner made.
  constexpr int kThreads = 16;
  constexpr int kRounds = 30;
  for (int round = 0; round < kRounds; ++round) {
    SCOPED_TRACE(round);
    unlink(path_.c_str());
    std::vector<int> got(kThreads);
    std::latch start(kThreads);
    std::vector<std::thread> threads;
    threads.reserve(kThreads);
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        start.arrive_and_wait();
        got[static_cast<size_t>(t)] = readInstanceCountAt(path_.c_str(), false);
      });
    }
    for (std::thread& thread : threads) {
      thread.join();
    }
    const std::set<int> numbers(got.begin(), got.end());
    ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads));
    ASSERT_EQ(*numbers.begin(), 0);
    ASSERT_EQ(*numbers.rbegin(), kThreads - 1);
  }
}

std::atomic<int> signalsHandled{0};

// State letter of one thread of this process, from /proc.
char threadState(pid_t tid) {
  std::ifstream in("/proc/self/task/" + std::to_string(tid) + "/stat");
  std::string stat((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const size_t end = stat.rfind(')');
  return end == std::string::npos || end + 2 >= stat.size() ? '?' : stat[end + 2];
}

// Waits up to 10 s for `done`; false if it never came.
template <typename Condition>
bool waitFor(Condition done) {
  for (int i = 0; i < 5000; ++i) {
    if (done()) {
      return true;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return false;
}

// What became of a take of the counter at `path` that a signal interrupted
// while it waited for the lock, which this test held meanwhile. The handler
// of SIGUSR1 is installed without SA_RESTART, so the waiting flock fails
// with EINTR.
struct InterruptedTake {
  bool held = false;         // the test holds the lock, the handler is in
  bool waited = false;       // the taker slept in the wait for the lock
  bool interrupted = false;  // the signal reached its handler
  bool waitedAgain = false;  // the taker slept again after the handler
  int result = 0;
};

InterruptedTake takeInterruptedInTheLockWait(const std::string& path) {
  InterruptedTake take;
  const int holder = open(path.c_str(), O_RDWR | O_CLOEXEC);
  struct sigaction action = {};
  action.sa_handler = [](int) { ++signalsHandled; };
  sigemptyset(&action.sa_mask);
  struct sigaction previous = {};
  take.held =
      holder >= 0 && flock(holder, LOCK_EX) == 0 && sigaction(SIGUSR1, &action, &previous) == 0;
  if (take.held) {
    std::atomic<pid_t> tid{0};
    std::thread taker([&] {
      tid = gettid();
      take.result = readInstanceCountAt(path.c_str(), false);
    });
    take.waited = waitFor([&] { return tid != 0 && threadState(tid) == 'S'; });
    if (take.waited) {
      pthread_kill(taker.native_handle(), SIGUSR1);
      take.interrupted = waitFor([] { return signalsHandled == 1; });
      take.waitedAgain = waitFor([&] { return threadState(tid) == 'S'; });
    }
    flock(holder, LOCK_UN);
    taker.join();
    sigaction(SIGUSR1, &previous, nullptr);
  }
  if (holder >= 0) {
    close(holder);
  }
  return take;
}

TEST_F(CounterFileTest, SignalWhileWaitingForTheLockIsNoLockError) {
#ifdef __SANITIZE_THREAD__
  GTEST_SKIP() << "ThreadSanitizer runs the handler later, not in the waiting flock";
#endif
  // The taker must wait again after the EINTR, not report a lock error.
  writeFile("5");
  const InterruptedTake take = takeInterruptedInTheLockWait(path_);
  ASSERT_TRUE(take.held) << "could not take the lock or install the handler";
  ASSERT_TRUE(take.waited) << "the taker did not wait for the lock";
  ASSERT_TRUE(take.interrupted) << "the signal was not handled";
  ASSERT_TRUE(take.waitedAgain) << "the taker did not wait for the lock again after the signal";
  EXPECT_EQ(take.result, 5);
  EXPECT_EQ(readFile(), "6");
}

TEST_F(CounterFileTest, ConcurrentTakersGetDistinctConsecutiveNumbers) {
  constexpr int kThreads = 8;
  constexpr int kEach = 40;
  std::vector<std::vector<int>> got(kThreads);
  std::vector<std::thread> threads;
  threads.reserve(kThreads);
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        got[static_cast<size_t>(t)].push_back(readInstanceCountAt(path_.c_str(), false));
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  std::set<int> numbers;
  for (const std::vector<int>& some : got) {
    numbers.insert(some.begin(), some.end());
  }
  ASSERT_EQ(numbers.size(), static_cast<size_t>(kThreads * kEach));
  EXPECT_EQ(*numbers.begin(), 0);
  EXPECT_EQ(*numbers.rbegin(), (kThreads * kEach) - 1);
  EXPECT_EQ(readFile(), std::to_string(kThreads * kEach));
}

// A reset in a directory that the run may not write, so that the file
// cannot be removed; as root the child first becomes nobody, because root
// may remove any file whatever the directory's mode.
struct UnremovableCase {
  const char* name;
  std::string before;
  mode_t mode;
  bool noFileGrowth;  // RLIMIT_FSIZE 0: writing into an empty file fails
  int result;
  std::string after;
  const char* error;  // what follows "***ERROR***:[0] <path> ", or nullptr
};

const UnremovableCase kUnremovableCases[] = {
    {"writable file starts over in place", "12345", 0666, false, 0, "1", nullptr},
    {"unwritable file is left as it was", "12345", 0444, false, kCounterOpenError, "12345",
     "open error"},
    {"failed write leaves the file as it was", "", 0666, true, kCounterFirstWriteError, "",
     "write error"},
};

constexpr uid_t kNobody = 65534;
constexpr int kChildSetupFailed = 99;
constexpr int kChildCannotSwitch = 100;
constexpr int kChildCannotReach = 101;

// In the forked child: drops root, reaches the directory, takes the count
// with reset and exits with the result as a signed byte.
[[noreturn]] void resetInChild(const std::string& dir, const std::string& path, int out,
                               bool noFileGrowth) {
  if (dup2(out, STDOUT_FILENO) < 0) {
    _exit(kChildSetupFailed);
  }
  if (noFileGrowth) {
    const rlimit none{0, 0};
    if (std::signal(SIGXFSZ, SIG_IGN) == SIG_ERR || setrlimit(RLIMIT_FSIZE, &none) != 0) {
      _exit(kChildSetupFailed);
    }
  }
  if (geteuid() == 0 &&
      (setgroups(0, nullptr) != 0 || setgid(kNobody) != 0 || setuid(kNobody) != 0)) {
    _exit(kChildCannotSwitch);
  }
  if (access(dir.c_str(), X_OK) != 0) {
    _exit(kChildCannotReach);
  }
  _exit(static_cast<unsigned char>(readInstanceCountAt(path.c_str(), true)));
}

// How the child above ended (its exit code, or -1 where it could not be
// run or was killed) and what it printed.
struct ChildRun {
  int code;
  std::string output;
};

ChildRun runResetChild(const std::string& dir, const std::string& path, bool noFileGrowth) {
  ChildRun run{-1, {}};
  int pipeFds[2];
  if (pipe(pipeFds) != 0) {
    return run;
  }
  const pid_t pid = fork();
  if (pid == 0) {
    close(pipeFds[0]);
    resetInChild(dir, path, pipeFds[1], noFileGrowth);
  }
  close(pipeFds[1]);
  char chunk[256];
  for (ssize_t n; pid > 0 && (n = read(pipeFds[0], chunk, sizeof chunk)) > 0;) {
    run.output.append(chunk, static_cast<size_t>(n));
  }
  close(pipeFds[0]);
  int status = 0;
  if (pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status)) {
    run.code = WEXITSTATUS(status);
  }
  return run;
}

class UnremovableFileTest : public CounterFileTest {
 protected:
  // Leaves the file with `text` and `mode` in the directory made unwritable.
  bool placeUnremovable(const std::string& text, mode_t mode) {
    if (chmod(dir_.c_str(), 0700) != 0) {
      return false;
    }
    unlink(path_.c_str());
    writeFile(text);
    return chmod(path_.c_str(), mode) == 0 && chmod(dir_.c_str(), 0555) == 0;
  }

  void resetOnce(const UnremovableCase& c) {
    ASSERT_TRUE(placeUnremovable(c.before, c.mode)) << "could not prepare " << path_;
    const ChildRun run = runResetChild(dir_, path_, c.noFileGrowth);
    ASSERT_TRUE(run.code >= 0 && run.code != kChildSetupFailed)
        << "the child could not be run, set up its stdout or file size limit, or was killed";
    if (run.code == kChildCannotSwitch || run.code == kChildCannotReach) {
      GTEST_SKIP() << "the child could not become nobody or reach " << dir_;
    }

    EXPECT_EQ(static_cast<int>(static_cast<signed char>(run.code)), c.result);
    EXPECT_EQ(readFile(), c.after);
    EXPECT_EQ(run.output, errorLine(c.error));
  }
};

TEST_F(UnremovableFileTest, ResetThatCannotRemoveTheFileRewritesItOrFails) {
  for (const UnremovableCase& c : kUnremovableCases) {
    SCOPED_TRACE(c.name);
    resetOnce(c);
    if (HasFatalFailure() || IsSkipped()) {
      return;
    }
  }
}

// The rules alone, checked against a plain reading of the text.
TEST(NextCountTest, SuccessorTextIsExactlyTheNextNumber) {
  struct Case {
    std::string text;
    CounterStep::Outcome outcome;
    int number;
    const char* next;
  };
  // clang-format off
  const Case cases[] = {
      {"", CounterStep::kNumber, 0, "1"},
      {"0", CounterStep::kNumber, 0, "1"},
      {"99", CounterStep::kNumber, 99, "100"},
      {"-5x", CounterStep::kNegative, -5, "-4"},
      {"- 5", CounterStep::kNumber, 0, "1"},
      {"+-5", CounterStep::kNumber, 0, "1"},
      {"\v\f\r 8", CounterStep::kNumber, 8, "9"},
      {"2147483648", CounterStep::kOutOfRange, 0, ""},
  };
  // clang-format on
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    const CounterStep step = nextCount(c.text);
    EXPECT_EQ(step.outcome, c.outcome);
    if (c.outcome != CounterStep::kOutOfRange) {
      EXPECT_EQ(step.number, c.number);
      EXPECT_EQ(std::string(step.next, step.nextSize), c.next);
    }
  }
}

}  // namespace
}  // namespace sampleApp
