// Status lines, error lines and hexadecimal dumps, compared byte for byte.
#include <gtest/gtest.h>

#include <cstdio>

#include "console/logging.h"
#include "console/ulx_aux.h"
#include "support/process.h"

namespace ulx {
namespace {

// Both the status-line state and the logger outlive a single test, so they are reset before and
// after every case. The log goes to a file in this fixture's own temporary directory, which is why
// tests can compare the whole log text and not just search it.
class StatusLines : public ::testing::Test {
  protected:
    void SetUp() override {
        resetAuxStateForTests();
        log::resetForTests();
        // This must follow the log reset, since a second configuration in the same run is ignored.
        // The format has no time field, so expected log lines can be written out in full.
        ASSERT_TRUE(log::configure(log::Level::INFO, "%(levelname)s:%(message)s", logFile()));
    }
    void TearDown() override {
        resetAuxStateForTests();
        log::resetForTests();
    }
    std::string logFile() const { return dir_.file("log"); }
    std::string logText() const { return testing::readFile(logFile()); }
    template <class F>
    std::string capture(F f) {
        // The flush before this keeps text buffered earlier out of the capture. The flush after
        // f() matters as well: a status line that is still open ends without a newline and may sit
        // in the stdio buffer.
        std::fflush(stdout);
        ::testing::internal::CaptureStdout();
        f();
        std::fflush(stdout);
        return ::testing::internal::GetCapturedStdout();
    }
    testing::TempDir dir_;
};

const std::string kDots(30, '.');

TEST_F(StatusLines, FinalisedStepIs101ColumnsWithTheOutcomeRightAligned) {
    const auto out = capture([] { finallizeStepStatus("Openning port", "OK"); });
    // The columns are text padded to 40, one space, 30 dots and the outcome right-aligned in 30.
    // Here 13 + 27 = 40 and 28 + 2 = 30, so the sum is 40 + 1 + 30 + 30 = 101.
    EXPECT_EQ(out, "\rOpenning port" + std::string(27, ' ') + " " + kDots + std::string(28, ' ') +
                       "OK\n");
    // The two extra characters are the leading carriage return and the closing newline.
    EXPECT_EQ(out.size(), 1u + 101u + 1u);
    EXPECT_EQ(globalStat(), "");
}

TEST_F(StatusLines, ProgressBarAtZeroThirdAndFull) {
    struct Case {
        double percent;
        std::string bar;
    };
    // The number of '=' signs is half the percentage, rounded down: 33.3 gives 16 and 50 gives 25.
    // Arrow and blanks bring the inside to 50 columns, except at 100, where 50 signs plus the
    // arrow take 51.
    const Case cases[] = {
        {0, "[>" + std::string(49, ' ') + "] (0%)"},
        {33.3, "[" + std::string(16, '=') + ">" + std::string(33, ' ') + "] (33%)"},
        {50, "[" + std::string(25, '=') + ">" + std::string(24, ' ') + "] (50%)"},
        {100, "[" + std::string(50, '=') + ">] (100%)"},
    };
    for (const auto& c : cases) {
        const auto out = capture([&] { printStatus("Writing data", c.percent); });
        EXPECT_EQ(out, "\rWriting data" + std::string(28, ' ') + " " + c.bar) << c.percent;
    }
    const std::string log = logText();
    EXPECT_NE(log.find("INFO:Status: Writing data Started\n"), std::string::npos);
    EXPECT_NE(log.find("INFO:Status: Writing data Finished\n"), std::string::npos);
    // Progress between start and end must not reach the log. The cases at 33.3 and 50 would leave
    // their numbers there if it did.
    EXPECT_EQ(log.find("33"), std::string::npos);
    EXPECT_EQ(log.find("50"), std::string::npos);
}

TEST_F(StatusLines, PlainStatusWritesDotsAndLogs) {
    const auto out = capture([] { printStatus("Waiting for update[*  ]"); });
    // The text has 23 characters, so 17 blanks fill it to 40. No newline follows: the line stays
    // open, and globalStat() keeps its text until something finalises it.
    EXPECT_EQ(out, "\rWaiting for update[*  ]" + std::string(17, ' ') + " " + kDots);
    EXPECT_EQ(globalStat(), "Waiting for update[*  ]");
    EXPECT_EQ(logText(), "INFO:Status: Waiting for update[*  ]\n");
}

TEST_F(StatusLines, LongTextIsNotCut) {
    // With 45 characters the text exceeds its 40 columns, so the padding disappears while the
    // separating space remains. The whole line simply grows by five columns.
    const std::string text(45, 'x');
    const auto out = capture([&] { finallizeStepStatus(text, "OK"); });
    EXPECT_EQ(out, "\r" + text + " " + kDots + std::string(28, ' ') + "OK\n");
}

TEST_F(StatusLines, ForceCloseCompletesTheOpenLineFirst) {
    const auto out = capture([] {
        printStatus("Step one");
        initStepStatus("Step two");
    });
    const std::string one = "\rStep one" + std::string(32, ' ') + " " + kDots;
    // The first copy of the line comes from printStatus. Starting another step draws it again from
    // the carriage return, now with OK and a newline, before the new step begins at 0%.
    EXPECT_EQ(out, one + one + std::string(28, ' ') + "OK\n" + "\rStep two" + std::string(32, ' ') +
                       " [>" + std::string(49, ' ') + "] (0%)");
}

TEST_F(StatusLines, ErrorLinesAreNumberedAndCloseTheOpenLine) {
    const auto out = capture([] {
        printStatus("Step");
        printError("x");
        printError("y");
    });
    const std::string step = "\rStep" + std::string(36, ' ') + " " + kDots;
    // Only the first error finds an open line, so FAILED appears once, right-aligned as 24 + 6 =
    // 30 columns. The second error prints just its own numbered line.
    EXPECT_EQ(out, step + step + std::string(24, ' ') + "FAILED\n" + "\nError  0\t x\n" +
                       "\nError  1\t y\n");
    EXPECT_EQ(globalErrorCount(), 2);
    // Numbering starts at 0, and the stored text includes the number and the tab, exactly as the
    // log shows it after "ERROR:".
    EXPECT_EQ(globalErrors(), (std::vector<std::string>{" 0\t x", " 1\t y"}));
    EXPECT_NE(logText().find("ERROR: 0\t x\n"), std::string::npos);
}

TEST_F(StatusLines, ConsoleOffStillTracksStateAndLogs) {
    cli_Enable(false);
    const auto out = capture([] {
        printStatus("Step");
        finallizeStepStatus("Step", "OK");
        printError("quiet");
        printInfo("a\nb");
        printOpCode("op");
        printNL();
    });
    EXPECT_EQ(out, "");
    // The step was finalised before the error, so the state is already empty here. Switching the
    // console off suppresses output, not bookkeeping.
    EXPECT_EQ(globalStat(), "");
    EXPECT_EQ(globalErrorCount(), 1);
    EXPECT_NE(logText().find("ERROR: 0\t quiet"), std::string::npos);
}

TEST_F(StatusLines, ProgressHandlerSeesEveryUpdate) {
    std::vector<std::pair<std::string, double>> seen;
    cli_setGlobalStatusHandler([&](const std::string& t, double p) { seen.emplace_back(t, p); });
    cli_Enable(false);
    printStatus("A");
    printStatus("B", 10);
    // A status without a percentage reaches the handler as 255, a value outside the 0 to 100
    // range, so a handler can tell it from real progress. The handler is called although the
    // console is off.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, double>>{{"A", 255}, {"B", 10}}));
}

TEST_F(StatusLines, InfoOpCodeAndNewLine) {
    const auto out = capture([] {
        printInfo("first\nsecond");
        printOpCode("CODE");
        printNL();
    });
    EXPECT_EQ(out, std::string(10, ' ') + "first\n" + std::string(10, ' ') + "second\n" +
                       std::string(26, ' ') + "CODE\n\n");
}

TEST(SplitHexBuff, Layouts) {
    auto bytes = [](size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = uint8_t(i);
        return b;
    };
    // Builds the expected text without the function under test. The buffer of four holds a space,
    // two digits and the terminator, which is enough as long as the values stay below 256.
    auto row = [](size_t from, size_t to) {
        std::string s;
        for (size_t i = from; i < to; ++i) {
            char buf[4];
            std::snprintf(buf, sizeof buf, " %02X", unsigned(i));
            s += buf;
        }
        return s;
    };
    // An absent buffer and an empty one are distinct: the first prints NONE, the second nothing.
    EXPECT_EQ(splitHexBuff(std::nullopt), "NONE");
    EXPECT_EQ(splitHexBuff(Bytes{}), "");
    EXPECT_EQ(splitHexBuff(Bytes{0x01, 0xA2, 0xFF}), " 01 A2 FF");
    // A row that is exactly full already switches to the block layout with a leading newline,
    // whereas three bytes stay inline. The fourth argument in a later check drops that newline.
    EXPECT_EQ(splitHexBuff(bytes(32)), "\n" + row(0, 32));
    EXPECT_EQ(splitHexBuff(bytes(33)), "\n" + row(0, 32) + "\n" + row(32, 33));
    EXPECT_EQ(splitHexBuff(bytes(40)), "\n" + row(0, 32) + "\n" + row(32, 40));
    EXPECT_EQ(splitHexBuff(bytes(64)), "\n" + row(0, 32) + "\n" + row(32, 64));
    EXPECT_EQ(splitHexBuff(bytes(32), 32, "", true), row(0, 32));
    // Five bytes at two per row give rows of 2, 2 and 1, and the prefix is repeated after every
    // newline.
    EXPECT_EQ(splitHexBuff(bytes(5), 2, ">>"),
              "\n>>" + row(0, 2) + "\n>>" + row(2, 4) + "\n>>" + row(4, 5));
}

TEST_F(StatusLines, CaughtErrorIsLoggedWithLabel) {
    try {
        throw std::runtime_error("boom");
    } catch (...) {
        // Only the label is passed, so the call has to stay inside the catch block, where the
        // current exception can still be retrieved.
        ulxProcessException("Port.Open");
    }
    const std::string log = logText();
    // rfind with position 0 matches at the start only, which makes this a prefix test.
    EXPECT_EQ(log.rfind("ERROR:***Exception Port.Open:", 0), 0u) << log;
    EXPECT_NE(log.find("boom"), std::string::npos);
}

}  // namespace
}  // namespace ulx
