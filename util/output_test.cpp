#include "util/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <string>

namespace Util {
namespace {

TEST(TerminalFormTest, LinesEndInNewlineAndErrorsCarryThePrefix) {
  ASSERT_FALSE(isBg);
  testing::internal::CaptureStdout();
  print("test [%d] is terminating", 3);
  printError("[%d] %s open error", 0, "/tmp/apitest");
  print("%s", "");
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            "test [3] is terminating\n"
            "***ERROR***:[0] /tmp/apitest open error\n"
            "\n");
}

TEST(TerminalFormTest, LongLineArrivesWhole) {
  const std::string text(5000, 'x');
  testing::internal::CaptureStdout();
  printError("%s|", text.c_str());
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "***ERROR***:" + text + "|\n");
}

TEST(BackgroundTest, StandardOutputThatIsNoTerminalCountsAsBackground) {
  const int saved = dup(STDOUT_FILENO);
  ASSERT_GE(saved, 0);
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(devNull, 0);
  ASSERT_EQ(dup2(devNull, STDOUT_FILENO), STDOUT_FILENO);
  const bool background = isRunningInBackground();
  dup2(saved, STDOUT_FILENO);
  close(saved);
  close(devNull);
  EXPECT_TRUE(background);
}

}  // namespace
}  // namespace Util
