#include "util/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cwchar>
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

TEST(TerminalFormTest, LinesAroundTheSizeOfTheLineBufferArriveWhole) {
  // Whole lines (prefix, text, newline) of 510 to 514 bytes: the first
  // buffer holds 512.
  const std::string prefix = "***ERROR***:";
  for (size_t lineSize = 510; lineSize <= 514; ++lineSize) {
    SCOPED_TRACE(lineSize);
    const std::string text(lineSize - 1, 'p');
    const std::string errorText(lineSize - 1 - prefix.size(), 'e');
    testing::internal::CaptureStdout();
    print("%s", text.c_str());
    printError("%s", errorText.c_str());
    std::string expected = text;
    expected.append("\n").append(prefix).append(errorText).append("\n");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), expected);
  }
}

TEST(TerminalFormTest, LineThatCannotBeFormattedIsLeftOutWhole) {
  // In the C locale of this test a wide character beyond ASCII has no
  // multibyte form, and the formatting fails.
  testing::internal::CaptureStdout();
  print("%lc", static_cast<wint_t>(0x100));
  printError("%lc", static_cast<wint_t>(0x100));
  print("next");
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "next\n");
}

TEST(BackgroundTest, StandardOutputThatIsNoTerminalCountsAsBackground) {
  // Standard output is put back before any assertion can leave the test,
  // so later tests still print where they should.
  const int devNull = open("/dev/null", O_WRONLY | O_CLOEXEC);
  const int saved = dup(STDOUT_FILENO);
  const bool redirected =
      devNull >= 0 && saved >= 0 && dup2(devNull, STDOUT_FILENO) == STDOUT_FILENO;
  const bool background = redirected && isRunningInBackground();
  if (saved >= 0) {
    dup2(saved, STDOUT_FILENO);
    close(saved);
  }
  if (devNull >= 0) {
    close(devNull);
  }
  ASSERT_TRUE(redirected) << "could not point standard output at /dev/null";
  EXPECT_TRUE(background);
}

}  // namespace
}  // namespace Util
