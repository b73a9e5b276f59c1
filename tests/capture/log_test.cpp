// Where the module's log lines go without a test sink.
#include <gtest/gtest.h>

#include <unistd.h>

#include "log.h"

namespace {

// Checks the default way out for log lines, each written to standard error as category, colon and
// text, and the formatter behind them.
TEST(CaptureLog, WithoutAJournalLinesGoToStandardErrorAfterTheirCategory) {
    if (::access("/run/systemd/journal/socket", F_OK) == 0) GTEST_SKIP() << "a journal is running here";
    // A null sink removes any recorder an earlier test installed.
    capture::set_log_sink(nullptr);
    testing::internal::CaptureStderr();
    capture::Logger("SystemCapture").info("system capture stopped");
    capture::Logger("MicCapture").error("Voice processing unavailable: no device");
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "SystemCapture: system capture stopped\nMicCapture: Voice processing unavailable: no device\n");
}

TEST(CaptureLog, FormatHandlesEmptyAndLongTexts) {
    EXPECT_EQ(capture::format("%s", ""), "");
    // Far longer than a typical fixed buffer, so a cut result would show.
    const std::string long_text(5000, 'x');
    EXPECT_EQ(capture::format("id=%u %s", 7u, long_text.c_str()), "id=7 " + long_text);
}

}  // namespace
