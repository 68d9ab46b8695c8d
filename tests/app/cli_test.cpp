// The command line, in process (the parsed record) and through the built binary.
#include "app/cli.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "app/transfer_speed.h"
#include "console/logging.h"
#include "support/parse_args.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using ulx::testing::binPath;
using ulx::testing::run;

using ulx::testing::parseWords;

TEST(CommandLine, DefaultsAndIntegers) {
    Args a;
    // The three integers differ from one another, so a value stored in the wrong field would show.
    // Everything not named on this line must come back as its default, which the checks below pin
    // down.
    ASSERT_EQ(parseWords({"radiotest", "-d", "/dev/x", "-c", "26", "-p", "100", "-t", "500"}, a), -1);
    EXPECT_EQ(a.command, "radiotest");
    EXPECT_EQ(a.channel, 26);
    EXPECT_EQ(a.power, 100);
    EXPECT_EQ(a.timeout, 500);
    EXPECT_EQ(a.mode, "PKG");
    EXPECT_EQ(a.freq, "2P4GHZ");
    EXPECT_EQ(a.baudrate, 115200);
    EXPECT_EQ(a.debug, "ERROR");
    EXPECT_EQ(a.debug_format, "%(levelname)-8s [%(asctime)s]  %(message)s");
    EXPECT_EQ(a.key, "");
    EXPECT_EQ(a.debug_filename, "");

    Args b;
    // The two letters after one dash have to be read as a single option name. Split into -f with
    // the value "r", the line would not parse as a radiotest command.
    ASSERT_EQ(parseWords({"radiotest", "-d", "/dev/x", "-fr", "2P4GHZ"}, b), -1);
    EXPECT_EQ(b.freq, a.freq);
}

TEST(CommandLine, OneDashLongNamesAndLevelAliases) {
    Args a;
    // These names all begin with the letters of the short option -d. "-dbg WARN" must not be taken
    // as -d with the value "bg", so the names have to be matched whole before any short option is
    // tried.
    ASSERT_EQ(parseWords({"info", "-d", "/dev/x", "-dbg", "WARN", "-dbgo", "/tmp/l", "-dbgf",
                     "%(message)s", "-k", "00112233445566778899AABBCCDDEEFF", "-b", "9600"},
                    a),
              -1);
    EXPECT_EQ(a.debug, "WARN");
    EXPECT_EQ(a.debug_filename, "/tmp/l");
    EXPECT_EQ(a.debug_format, "%(message)s");
    EXPECT_EQ(a.key, "00112233445566778899AABBCCDDEEFF");
    EXPECT_EQ(a.baudrate, 9600);
    Args b;
    ASSERT_EQ(parseWords({"info", "-d", "/dev/x", "--debug=WARNING"}, b), -1);
    // The record keeps the level as typed, "WARN" in one and "WARNING" in the other, so the two
    // are compared only after conversion to a level.
    EXPECT_EQ(log::levelFromName(a.debug), log::levelFromName(b.debug));
}

TEST(CommandLine, PositionalsOfTheImageAndUartCommands) {
    for (const char* cmd : {"update", "bootloader", "se"}) {
        Args a;
        // The same field holds the image name for all three commands, and the command word is kept
        // so that later code can tell them apart.
        ASSERT_EQ(parseWords({cmd, "image.bin", "-d", "/dev/x"}, a), -1) << cmd;
        EXPECT_EQ(a.filename, "image.bin");
        EXPECT_EQ(a.command, cmd);
    }
    Args u;
    ASSERT_EQ(parseWords({"uart", "460800", "-d", "/dev/x"}, u), -1);
    // The field has a trailing underscore because new is a C++ keyword; the messages still call
    // the argument "new".
    EXPECT_EQ(u.new_, 460800);
}

TEST(CommandLine, ParseErrorsEndWithStatus2) {
    // Every row has a single fault and is otherwise a valid line. Keep it that way when adding
    // one, since the status is 2 for any fault and would not show which one was caught.
    const std::vector<std::vector<std::string>> bad = {
        {"info"},                                        // no device
        {"radiotest", "-d", "/dev/x", "-fr", "2.4GHz"},  // not a band
        {"info", "-d", "/dev/x", "-dbg", "warning"},     // levels are upper case
        {"info", "-d", "/dev/x", "-b", "fast"},          // not an integer
        {"radiotest", "-d", "/dev/x", "-c", "1.5"},      // not an integer
        {"radiotest", "-d", "/dev/x", "-m", "SINE"},     // not a mode
        {"update", "-d", "/dev/x"},                      // no file
        {"uart", "-d", "/dev/x"},                        // no speed
        {"uart", "fast", "-d", "/dev/x"},                // speed not an integer
        {"flash", "-d", "/dev/x"},                       // no such subcommand
        {"info", "-d", "/dev/x", "--colour"},            // no such option
    };
    for (const auto& words : bad) {
        Args a;
        EXPECT_EQ(parseWords(words, a), 2) << words[0] << " " << words.back();
    }
}

// update and se write in chunks of 16 to 112 bytes, in steps of 16; nothing else takes it.
TEST(CommandLine, FlashWriteSizes) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        // Compared only when the line parses; the 0 in the refused rows is a filler.
        int64_t chunk;
    };
    // The first row gives no option and so fixes the default at 48. In the refused rows 0 and -16
    // are multiples of 16 but too small, 50 is in range but falls between 48 and 64, and 113 is
    // just past the top. The last two rows use the valid size 48, so it is the command that
    // refuses the option.
    const Case cases[] = {
        {{"update", "a.bin", "-d", "/dev/x"}, -1, 48},
        {{"update", "a.bin", "-d", "/dev/x", "--chunk", "16"}, -1, 16},
        {{"update", "a.bin", "-d", "/dev/x", "--chunk=112"}, -1, 112},
        {{"se", "a.bin", "-d", "/dev/x", "--chunk", "64"}, -1, 64},
        {{"update", "a.bin", "-d", "/dev/x", "--chunk", "0"}, 2, 0},
        {{"update", "a.bin", "-d", "/dev/x", "--chunk", "-16"}, 2, 0},
        {{"update", "a.bin", "-d", "/dev/x", "--chunk", "113"}, 2, 0},
        {{"se", "a.bin", "-d", "/dev/x", "--chunk", "50"}, 2, 0},
        {{"se", "a.bin", "-d", "/dev/x", "--chunk", "4G"}, 2, 0},
        {{"bootloader", "a.pkulx", "-d", "/dev/x", "--chunk", "48"}, 2, 0},
        {{"info", "-d", "/dev/x", "--chunk", "48"}, 2, 0},
    };
    for (const auto& c : cases) {
        Args a;
        const std::string what = c.words[0] + " " + c.words.back();
        EXPECT_EQ(parseWords(c.words, a), c.rc) << what;
        if (c.rc == -1) {
            EXPECT_EQ(a.chunk, c.chunk) << what;
        }
    }
}

// The image commands write at N bit/s or at the fastest of three; nothing else takes it.
TEST(CommandLine, TransferSpeeds) {
    struct Case {
        std::vector<std::string> words;
        int rc;
        // An empty list means that no transfer speed was asked for; in the refused rows it is a
        // filler and is not compared.
        std::vector<uint32_t> speeds;
    };
    const Case cases[] = {
        {{"update", "a.bin", "-d", "/dev/x"}, -1, {}},
        {{"update", "a.bin", "-d", "/dev/x", "--transfer-speed", "921600"}, -1, {921600}},
        {{"se", "a.bin", "-d", "/dev/x", "--transfer-speed=max"}, -1, {921600, 460800, 230400}},
        {{"bootloader", "a.pkulx", "-d", "/dev/x", "--transfer-speed", "4294967295"},
         -1,
         {4294967295u}},
        {{"update", "a.bin", "-d", "/dev/x", "--transfer-speed", "0"}, 2, {}},
        {{"update", "a.bin", "-d", "/dev/x", "--transfer-speed", "4294967296"}, 2, {}},
        {{"update", "a.bin", "-d", "/dev/x", "--transfer-speed", "MAX"}, 2, {}},
        {{"update", "a.bin", "-d", "/dev/x", "--transfer-speed", "-1"}, 2, {}},
        {{"uart", "230400", "-d", "/dev/x", "--transfer-speed", "921600"}, 2, {}},
        {{"info", "-d", "/dev/x", "--transfer-speed", "max"}, 2, {}},
        {{"update", "a.bin", "-d", "tcp://127.0.0.1:3001", "--transfer-speed", "max"}, 2, {}},
    };
    for (const auto& c : cases) {
        Args a;
        const std::string what = c.words[0] + " " + c.words.back();
        EXPECT_EQ(parseWords(c.words, a), c.rc) << what;
        if (c.rc == -1) {
            // The record holds the option as text and transferSpeeds turns it into the list. The
            // order is part of the result: "max" gives the fastest speed first.
            EXPECT_EQ(transferSpeeds(a.transfer_speed), c.speeds) << what;
        }
    }
}

TEST(Binary, FlashWriteSizesOutOfRangeAreCommandLineErrors) {
    // One value for each way to be wrong: 0 is below the range, 17 is no multiple of 16, and 128
    // is a multiple but above 112.
    for (const char* n : {"0", "17", "128"}) {
        const auto r = run(
            {binPath("ulx_cpc"), "update", "a.bin", "-d", "/dev/ulx-no-such-port", "--chunk", n});
        // Status 2 also shows that the device was not tried, since opening this missing port would
        // end with 255.
        EXPECT_EQ(r.status, 2) << n;
        EXPECT_EQ(r.out, "") << n;
        EXPECT_EQ(r.err, std::string("Usage: ulx_cpc update [OPTIONS]\n"
                                     "ulx_cpc update: error: --chunk: ") +
                             n +
                             " is not a flash write size: N must be a multiple of 16 from 16 to "
                             "112\nRun with --help for more information.\n");
    }
}

TEST(Binary, NoArgumentsPrintsTheBannerOnly) {
    const auto r = run({binPath("ulx_cpc")});
    EXPECT_EQ(r.status, 0);
    // The version in the banner is written out here and does not come from kVersionText, so the
    // two are checked independently.
    EXPECT_EQ(r.out, "*** Platform: Linux Version: 00.00.00.03 ***\n");
    EXPECT_EQ(r.err, "");
}

TEST(Binary, ParseErrorsNameTheFault) {
    auto r = run({binPath("ulx_cpc"), "info"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
    // Only the parts a user needs are searched for, the missing option and the usage line, which
    // leaves the rest of the wording free to change.
    EXPECT_NE(r.err.find("--device"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("Usage:"), std::string::npos) << r.err;

    r = run({binPath("ulx_cpc"), "radiotest", "-d", "/dev/x", "-fr", "2.4GHz"});
    EXPECT_EQ(r.status, 2);
    // The message must quote the rejected value itself.
    EXPECT_NE(r.err.find("2.4GHz"), std::string::npos) << r.err;
}

TEST(Binary, RadioChannelAndPowerMustFitInAByte) {
    // Refused by the parser: the device is never opened (it does not even exist).
    struct Case {
        const char* option;
        const char* value;
        const char* name;
    };
    // Each option gets one value above the byte range and one below it. The message names the
    // option by its long form even when the short one was typed, so "-c" is reported as
    // "--channel".
    for (const auto& c : std::vector<Case>{{"-c", "256", "--channel"},
                                           {"-c", "-1", "--channel"},
                                           {"-p", "300", "--power"},
                                           {"--power", "-5", "--power"}}) {
        const auto r = run(
            {binPath("ulx_cpc"), "radiotest", "-d", "/dev/ulx-no-such-port", c.option, c.value});
        EXPECT_EQ(r.status, 2) << c.option << " " << c.value;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, std::string("Usage: ulx_cpc radiotest [OPTIONS]\n"
                                     "ulx_cpc radiotest: error: ") +
                             c.name + ": Value " + c.value +
                             " not in range 0 to 255\nRun with --help for more information.\n");
    }
    // Both ends of the range are valid. They are tested through the parser alone, as the binary
    // would go on to open the device.
    for (const char* edge : {"0", "255"}) {
        Args a;
        EXPECT_EQ(parseWords({"radiotest", "-d", "/dev/x", "-c", edge, "-p", edge}, a), -1) << edge;
    }
}

TEST(Binary, HelpListsTheSubcommandsInOrder) {
    const auto r = run({binPath("ulx_cpc"), "--help"});
    EXPECT_EQ(r.status, 0);
    size_t pos = r.out.find("Welcome :)");
    ASSERT_NE(pos, std::string::npos) << r.out;
    for (const char* name : {"info", "update", "bootloader", "se", "uart", "radiotest", "ports"}) {
        // Each search starts where the previous name was found, so a subcommand listed out of
        // order is not found. The two leading spaces match the indent of the list and keep short
        // names such as "se" from matching inside other words.
        const size_t next = r.out.find(std::string("  ") + name, pos);
        ASSERT_NE(next, std::string::npos) << name;
        pos = next;
    }
    EXPECT_NE(r.out.find("Prints board information"), std::string::npos);
    // The help text contains Cyrillic, which must come out with the same bytes as in this source
    // file.
    EXPECT_NE(r.out.find("Обновляем контролер"), std::string::npos);
}

TEST(Binary, LogFormatWithoutFieldsFailsBeforeAnyOutput) {
    const auto r = run({binPath("ulx_cpc"), "info", "-d", "/dev/null", "-dbgf", "no fields"});
    // The parser accepts any text as a format, so this is a failure of the run with 255 and not a
    // command-line error with 2.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
}

TEST(Binary, UnopenableDeviceFailsWithThePortOpenLine) {
    ulx::testing::TempDir dir;
    const auto r = run({binPath("ulx_cpc"), "info", "-d", "/dev/ulx-no-such-port"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    // This is the default format at work: "%(levelname)-8s" pads the five letters of ERROR to
    // eight, and one more space comes before the bracket, which makes four spaces in all.
    EXPECT_NE(r.err.find("ERROR    ["), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("***Exception Port.Open:"), std::string::npos) << r.err;

    // The same run with a log file writes there and nothing to standard error.
    const auto log = dir.file("run.log");
    const auto f = run({binPath("ulx_cpc"), "info", "-d", "/dev/ulx-no-such-port", "-dbgo", log});
    EXPECT_EQ(f.status, 255);
    EXPECT_EQ(f.err, "");
    // The error is moved to the file, not dropped: standard error is empty and the same record is
    // found here.
    EXPECT_NE(ulx::testing::readFile(log).find("Port.Open"), std::string::npos);
}

// The log file is opened without waiting: a FIFO that nobody reads, or anything else that is
// not a regular file or a character device, is refused with the reason, as a log file that
// cannot be opened is.
TEST(Binary, LogFileThatIsNotAFileIsRefusedWithoutWaiting) {
    ulx::testing::TempDir dir;
    ASSERT_EQ(::mkfifo(dir.file("fifo").c_str(), 0600), 0);
    struct Case {
        std::string path;
        std::string why;
    };
    // Three different refusals: a FIFO opens but is the wrong kind of file, a directory cannot be
    // opened for writing, and the last path lies in a folder that does not exist.
    for (const auto& c : {Case{dir.file("fifo"), "not a regular file or a character device"},
                          Case{dir.path(), "Is a directory"},
                          Case{dir.file("none/run.log"), "No such file or directory"}}) {
        const auto r = run({binPath("ulx_cpc"), "info", "-d", "/dev/null", "-dbgo", c.path}, 20);
        // Checked before the status, so that a run stuck on the FIFO is reported as a hang and not
        // just as a wrong exit code.
        EXPECT_FALSE(r.timed_out) << c.path;
        EXPECT_EQ(r.status, 255) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, "ulx_cpc: cannot configure the log: Cannot open log file '" + c.path +
                             "': " + c.why + "\n");
    }
    // A character device is a log like a file.
    const auto r =
        run({binPath("ulx_cpc"), "info", "-d", "/dev/ulx-no-such-port", "-dbgo", "/dev/null"});
    // The run still fails, because the port is missing, but its error record went to /dev/null, so
    // standard error stays empty.
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.err, "");
}

TEST(Binary, EverySubcommandRunsItsFlow) {
    // Each one gets as far as opening the (missing) device, and fails there.
    for (const std::vector<std::string>& words :
         std::vector<std::vector<std::string>>{{"info"},
                                               {"update", "image.bin"},
                                               {"bootloader", "image.pkulx"},
                                               {"se", "image.bin"},
                                               {"uart", "230400"},
                                               {"radiotest"}}) {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), words.begin(), words.end());
        // The device goes last, after the positional argument that some of the commands need.
        argv.insert(argv.end(), {"-d", "/dev/ulx-no-such-port"});
        const auto r = run(argv);
        EXPECT_EQ(r.status, 255) << words[0];
        EXPECT_EQ(r.out, "") << words[0];
        // This text would mean a subcommand that parses but has no flow behind it.
        EXPECT_EQ(r.err.find("not available"), std::string::npos) << words[0] << r.err;
        EXPECT_NE(r.err.find("Port.Open"), std::string::npos) << words[0] << r.err;
    }
}

}  // namespace
}  // namespace ulx::app

namespace ulx::app {
namespace {

TEST(CommandLine, NumbersAreCheckedAtTheirLimits) {
    struct Case {
        std::vector<std::string> words;
        int rc;
    };
    // Most rows sit on either side of a limit: 4294967295 is accepted and 4294967296 refused for
    // speeds and timeouts, and port 65535 is accepted and 65536 refused. A timeout may be 0 but a
    // speed may not. For ports, leaving out -d is valid while giving it an empty value is an
    // error.
    const Case cases[] = {
        {{"info", "-d", "/dev/x", "-b", "1"}, -1},
        {{"info", "-d", "/dev/x", "-b", "4294967295"}, -1},
        {{"info", "-d", "/dev/x", "-b", "4294967296"}, 2},
        {{"info", "-d", "/dev/x", "-b", "0"}, 2},
        {{"info", "-d", "/dev/x", "-b", "-9600"}, 2},
        {{"uart", "4294967295", "-d", "/dev/x"}, -1},
        {{"uart", "4294967296", "-d", "/dev/x"}, 2},
        {{"uart", "0", "-d", "/dev/x"}, 2},
        {{"radiotest", "-d", "/dev/x", "-t", "0"}, -1},
        {{"radiotest", "-d", "/dev/x", "-t", "4294967295"}, -1},
        {{"radiotest", "-d", "/dev/x", "-t", "4294967296"}, 2},
        {{"radiotest", "-d", "/dev/x", "-t", "-1"}, 2},
        {{"info", "-d", " "}, 2},
        {{"info", "-d", "@10.0.0.7:8765"}, 2},
        {{"ports"}, -1},
        {{"ports", "-d", "10.0.0.7:8765", "--json"}, -1},
        {{"ports", "-d", ""}, 2},
        // A bridge address must be one the tool can connect to.
        {{"info", "-d", "/dev/x@10.0.0.7:65535"}, -1},
        {{"info", "-d", "/dev/x@wss://10.0.0.7:8765"}, -1},
        {{"info", "-d", "/dev/x@"}, 2},
        {{"info", "-d", "/dev/x@10.0.0.7:65536"}, 2},
        {{"info", "-d", "/dev/x@10.0.0.7:0"}, 2},
        {{"info", "-d", "/dev/x@wss://"}, 2},
        {{"ports", "-d", "10.0.0.7:0"}, 2},
        {{"ports", "-d", "wss://10.0.0.7:8765"}, -1},
    };
    for (const auto& c : cases) {
        Args a;
        EXPECT_EQ(parseWords(c.words, a), c.rc) << c.words[0] << " " << c.words.back();
    }
    Args a;
    ASSERT_EQ(parseWords({"info", "-d", "/dev/x", "-b", "4294967295", "--json"}, a), -1);
    // The top of the range must be kept as a positive number; held in a signed 32-bit field it
    // would turn into -1.
    EXPECT_EQ(a.baudrate, 4294967295);
    EXPECT_TRUE(a.json);
    Args p;
    ASSERT_EQ(parseWords({"ports", "-d", "10.0.0.7:8765"}, p), -1);
    EXPECT_EQ(p.command, "ports");
    // For the ports command -d names a bridge, so its value is stored in host and not in device.
    EXPECT_EQ(p.host, "10.0.0.7:8765");
    EXPECT_FALSE(p.json);
}

// Each mistake ends with its status and one message naming what is wrong, in words.
TEST(Binary, BadInputsSayWhatIsWrong) {
    struct Case {
        std::vector<std::string> words;
        int status;
        std::string message;
    };
    // Where a message starts tells where it stands in the output. A leading newline puts it on its
    // own line below the log record's first line, and "]  " is the end of the default log prefix,
    // so the text follows it directly. The adapter rows stop at "attached: " because the rest
    // depends on the machine.
    const Case cases[] = {
        {{"info", "-d", "/dev/null"}, 255, "\ncannot open /dev/null: not a serial device\n"},
        {{"info", "-d", "/dev/ulx-no-such-port"},
         255,
         "\ncannot open /dev/ulx-no-such-port: no such device\n"},
        {{"info", "-d", "vidpid:0xFFFFFFFF"},
         255,
         "]  vidpid:0xFFFFFFFF matches no attached adapter; attached: "},
        {{"info", "-d", "uuid:ulx-no-such-serial#2"},
         255,
         "]  uuid:ulx-no-such-serial#2 matches no attached adapter; attached: "},
        {{"info", "-d", ""}, 2, "ulx_cpc info: error: --device: the device name is empty\n"},
        {{"ports", "-d", ""}, 2, "ulx_cpc ports: error: --host: the host name is empty\n"},
        {{"info", "-d", "/dev/pts/2@"},
         2,
         "ulx_cpc info: error: --device: the bridge address after \"@\" is empty\n"},
        {{"info", "-d", "/dev/x@127.0.0.1:70000"},
         2,
         "ulx_cpc info: error: --device: 127.0.0.1:70000 is not a bridge address: the port must "
         "be a number from 1 to 65535\n"},
        {{"ports", "-d", "127.0.0.1:0"},
         2,
         "ulx_cpc ports: error: --host: 127.0.0.1:0 is not a bridge address: the port must be a "
         "number from 1 to 65535\n"},
        {{"info", "-d", "/dev/x", "-b", "99999999999"},
         2,
         "ulx_cpc info: error: --baudrate: 99999999999 is out of range: a speed in bit/s must be "
         "from 1 to 4294967295\n"},
        {{"uart", "0", "-d", "/dev/x"},
         2,
         "ulx_cpc uart: error: new: 0 is out of range: a speed in bit/s must be from 1 to "
         "4294967295\n"},
        {{"radiotest", "-d", "/dev/x", "-t", "-1"},
         2,
         "ulx_cpc radiotest: error: --timeout: -1 is out of range: a time in ms must be from 0 to "
         "4294967295\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto r = run(argv);
        // Every row needs at least three words, as this label reads the third one without a check.
        const std::string what = c.words[0] + " " + c.words[2];
        EXPECT_EQ(r.status, c.status) << what;
        EXPECT_EQ(r.out, "") << what;
        EXPECT_NE(r.err.find(c.message), std::string::npos) << what << "\n" << r.err;
        // Names of C++ types and namespaces in the output would mean that an exception was printed
        // raw instead of in words.
        for (const char* type : {"boost::", "ulx::", "wrapexcept", "std::"})
            EXPECT_EQ(r.err.find(type), std::string::npos) << what << "\n" << r.err;
        if (c.status == 255) {
            // One log record, at the default level.
            EXPECT_EQ(r.err.rfind("ERROR    [", 0), 0u) << r.err;
            // The search starts at index 1 to step over the record that opens the output, so a
            // match here would be a second record.
            EXPECT_EQ(r.err.find("ERROR    [", 1), std::string::npos) << r.err;
        }
    }
}

// Every program says its name and the one version of the build (the package's).
TEST(Binary, EveryProgramPrintsItsVersion) {
    // A new program has to be added to this list by hand to be checked.
    for (const char* name : {"ulx_cpc", "ulx_bridge", "ulx_board_sim", "ulx_pkulx"}) {
        const auto r = run({binPath(name), "--version"});
        EXPECT_EQ(r.status, 0) << name;
        EXPECT_EQ(r.out, std::string(name) + " " + ulx::app::kVersionText + "\n") << name;
        EXPECT_EQ(r.err, "") << name;
    }
}

// A name that leads to no serial device is followed by the command that lists the right ones;
// a device that is there but does not answer is not.
TEST(Binary, ANameThatIsNoSerialDeviceNamesThePortsCommand) {
    // The simulator must outlive the loop: its device has to exist and open, or the third case
    // would turn into another missing port.
    ulx::testing::Simulator silent({"--silent"});
    const struct {
        std::string device;
        bool hint;
    } cases[] = {{"/dev/null", true}, {"/dev/ulx-no-such-port", true}, {silent.device(), false}};
    // The newlines at both ends make the hint a whole line of its own.
    const std::string hint = "\nhint: `ulx_cpc ports` lists this machine's serial ports\n";
    for (const auto& c : cases) {
        const auto r = run({binPath("ulx_cpc"), "info", "-d", c.device});
        EXPECT_EQ(r.status, 255) << c.device;
        EXPECT_EQ(r.out.find("ports"), std::string::npos) << c.device << "\n" << r.out;
        // Both sides are booleans, so the silent device fails the test if the hint does appear,
        // just as the other two fail if it does not.
        EXPECT_EQ(r.err.find(hint) != std::string::npos, c.hint) << c.device << "\n" << r.err;
    }
}

TEST(Binary, SpeedTheDeviceRefusesIsNamed) {
    ulx::testing::Simulator sim({"--security", "off"});
    // 12345 lies within the parser's range of 1 to 4294967295, so the line parses and the refusal
    // comes from the device when the port is opened.
    const auto r = run({binPath("ulx_cpc"), "info", "-d", sim.device(), "-b", "12345"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("***Exception Port.Open:"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\ncannot open " + sim.device() +
                         ": the device refused the line settings at 12345 bit/s"),
              std::string::npos)
        << r.err;
}

}  // namespace
}  // namespace ulx::app
