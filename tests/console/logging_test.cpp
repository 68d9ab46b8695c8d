/*
 * Checks how records are laid out and which of them reach the log. The format tests call
 * validFormat and formatRecord directly, with fixed levels and times, so no log file is involved.
 * The LogConfig tests go through configure and then the level functions, and read the resulting
 * file back. Logger configuration is shared by the whole process and the first successful one
 * wins, so that fixture resets it around every test.
 */
#include "console/logging.h"

#include <gtest/gtest.h>

#include <ctime>
#include <sstream>
#include <thread>

#include "support/process.h"

namespace ulx::log {
namespace {

TEST(LogLevels, NamesAndAliases) {
    EXPECT_EQ(levelFromName("FATAL"), Level::CRITICAL);
    EXPECT_EQ(levelFromName("CRITICAL"), Level::CRITICAL);
    EXPECT_EQ(levelFromName("WARN"), Level::WARNING);
    EXPECT_EQ(levelFromName("WARNING"), Level::WARNING);
    EXPECT_EQ(levelFromName("NOTSET"), Level::NOTSET);
    // Names are matched with their case, so the lower-case form is unknown and not an alias.
    EXPECT_EQ(levelFromName("warning"), std::nullopt);
    EXPECT_EQ(levelFromName("TRACE"), std::nullopt);
}

TEST(LogFormat, DefaultRecordLayout) {
    // 2024-03-05 06:07:08.045 UTC, shown in local time.
    const double t = 1709618828.045;
    const std::time_t secs = 1709618828;
    std::tm tm{};
    // The expected stamp is computed in the machine's own zone, so the test does not depend on
    // where it runs.
    localtime_r(&secs, &tm);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
    // The level is padded to eight columns and followed by a space: INFO gets four blanks of
    // padding plus that one, CRITICAL gets just the one. The 45 milliseconds are zero-filled to
    // 045.
    EXPECT_EQ(formatRecord(kDefaultFormat, Level::INFO, "hello", t),
              std::string("INFO     [") + stamp + ",045]  hello");
    EXPECT_EQ(formatRecord(kDefaultFormat, Level::CRITICAL, "x", t).substr(0, 10), "CRITICAL [");
}

TEST(LogFormat, PrintfFlagsWidthsAndFields) {
    EXPECT_EQ(formatRecord("%(levelname)8s|", Level::INFO, "", 0), "    INFO|");
    // DEBUG has the number 10, which a zero-filled width of 3 turns into 010. The precision cuts
    // the text to three characters, and a doubled percent sign prints one.
    EXPECT_EQ(formatRecord("%(levelno)03d %(message).3s %%", Level::DEBUG, "abcdef", 0),
              "010 abc %");
    EXPECT_EQ(formatRecord("[%(name)s] %(message)s", Level::ERROR, "m", 0), "[root] m");
}

TEST(LogFormat, RejectsFormatsWithoutAValidField) {
    // In order: no field, empty text, a field without a conversion letter, an unknown field, a
    // positional conversion beside a good field, and a number conversion applied to text. One bad
    // part is enough to refuse the format.
    const char* bad[] = {"plain text",   "", "%(message)", "%(nosuchfield)s", "%d %(message)s",
                         "%(levelname)d"};
    for (const char* f : bad) {
        std::string why;
        EXPECT_FALSE(validFormat(f, &why)) << f;
        EXPECT_FALSE(why.empty()) << f;
    }
    EXPECT_TRUE(validFormat("%(message)s"));
}

// Found by fuzzing: a width or precision too large to format was accepted, and every record
// then failed to format. Such formats are refused; widths up to the limit still work.
TEST(LogFormat, RefusesWidthsThatCannotBeFormatted) {
    // The last entry is just one past the limit of 4096, with a minus flag in front, so the sign
    // must not hide the size of the width.
    const char* bad[] = {
        // one format: the split only ends the hexadecimal escape
        ("e\x1fs %(msecs)0444444444444g\x8f"
         "3d(s"),
        "%(message)99999999s", "%(levelno).5000d", "%(message)-4097s"};
    for (const char* f : bad) {
        std::string why;
        EXPECT_FALSE(validFormat(f, &why)) << f;
        EXPECT_NE(why.find("width or precision"), std::string::npos) << why;
    }
    ASSERT_TRUE(validFormat("%(message)4096s|"));
    // Also found by fuzzing: a repeated flag made every record fail; it counts once.
    EXPECT_EQ(formatRecord("[%(levelname)" + std::string(60, '0') + "8s]", Level::INFO, "", 0),
              "[    INFO]");
    // Minus wins over zero and plus wins over space, so 10 becomes "+10" filled on the right to
    // five columns.
    EXPECT_EQ(formatRecord("%(levelno)--+ +05d|%(message)--3s|", Level::DEBUG, "m", 0),
              "+10  |m  |");
    EXPECT_EQ(formatRecord("%(message)4096s|", Level::INFO, "m", 0), std::string(4095, ' ') + "m|");
    // Time 0 prints as "0." followed by 4096 decimals, hence 4098 characters.
    EXPECT_EQ(formatRecord("%(created).4096f", Level::INFO, "", 0).size(), 4098u);
}

// Resets on both sides of a test because a configuration left behind would turn the next configure
// call into one that changes nothing.
class LogConfig : public ::testing::Test {
  protected:
    void SetUp() override { resetForTests(); }
    void TearDown() override { resetForTests(); }
    testing::TempDir dir_;
};

TEST_F(LogConfig, AppendsToFileFiltersByLevelAndConfiguresOnce) {
    const std::string path = dir_.file("run.log");
    {
        // The file exists with a line in it before logging starts, so a logger that truncated on
        // opening would lose "earlier".
        std::FILE* f = std::fopen(path.c_str(), "w");
        std::fputs("earlier\n", f);
        std::fclose(f);
    }
    ASSERT_TRUE(configure(Level::WARNING, "%(levelname)s %(message)s", path));
    info("dropped %d", 1);
    warning("kept %s", "w");
    error("kept %02X", 10);
    // A second configuration in the same run changes nothing.
    EXPECT_TRUE(configure(Level::DEBUG, "%(message)s", dir_.file("other.log")));
    // The first configuration's WARNING level still applies, and the record goes to neither file's
    // expected text.
    debug("still dropped");
    EXPECT_EQ(testing::readFile(path), "earlier\nWARNING kept w\nERROR kept 0A\n");
}

TEST_F(LogConfig, MismatchedArgumentsDoNotThrow) {
    const std::string path = dir_.file("run.log");
    ASSERT_TRUE(configure(Level::INFO, "%(message)s", path));
    EXPECT_NO_THROW(info("version %s", 13));
    // Only the fixed part before the mismatched conversion is checked. What stands in for the
    // number is left open.
    EXPECT_EQ(testing::readFile(path).rfind("version ", 0), 0u);
}

TEST_F(LogConfig, NotsetLetsEverythingThrough) {
    const std::string path = dir_.file("run.log");
    ASSERT_TRUE(configure(Level::NOTSET, "%(message)s", path));
    debug("d");
    EXPECT_EQ(testing::readFile(path), "d\n");
}

TEST_F(LogConfig, FailsOnBadFormatOrUnopenableFile) {
    std::string why;
    EXPECT_FALSE(configure(Level::ERROR, "no fields", "", &why));
    EXPECT_FALSE(isConfigured());
    // The call gets as far as opening the file because the refused format before it left logging
    // unconfigured. Had it been configured, this would return true without looking at the path.
    EXPECT_FALSE(configure(Level::ERROR, kDefaultFormat, dir_.file("missing/dir/log"), &why));
    EXPECT_FALSE(isConfigured());
}

TEST_F(LogConfig, TwoThreadsWriteWholeRecords) {
    const std::string path = dir_.file("run.log");
    ASSERT_TRUE(configure(Level::INFO, "%(message)s", path));
    // Records are 50 equal letters, so text mixed from both threads shows up as a line with two
    // letters or a wrong length. Two threads with 200 records each must give 400 lines.
    auto writer = [](char c) {
        for (int i = 0; i < 200; ++i) info("%s", std::string(50, c));
    };
    std::thread a(writer, 'a'), b(writer, 'b');
    a.join();
    b.join();
    // Every line is one whole record of one thread.
    std::istringstream lines(testing::readFile(path));
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) {
        ++count;
        EXPECT_TRUE(line == std::string(50, 'a') || line == std::string(50, 'b')) << line;
    }
    EXPECT_EQ(count, 400);
}

}  // namespace
}  // namespace ulx::log
