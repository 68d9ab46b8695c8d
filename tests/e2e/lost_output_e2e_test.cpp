// Standard output that could not be written (a full disk, here /dev/full) fails the run of
// the run: the report went nowhere, and a new binding key that went nowhere is lost.
#include <gtest/gtest.h>

#include <regex>

#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

// Runs argv with its standard output on /dev/full.
RunResult runOnAFullDisk(const std::vector<std::string>& argv) {
    std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
    shell.insert(shell.end(), argv.begin(), argv.end());
    return run(shell, 60);
}

const char* const kLost = "ulx_cpc: standard output could not be written";

TEST(LostOutput, ANewBindingKeyThatCannotBeWrittenIsReportedLost) {
    TempDir dir;
    Simulator sim({"--endpoints", "0,1", "--state", dir.file("board.state")});
    for (const bool json : {false, true}) {
        std::vector<std::string> argv{binPath("ulx_cpc"), "info", "-d", sim.device()};
        if (json) argv.push_back("--json");
        const auto r = runOnAFullDisk(argv);
        EXPECT_EQ(r.status, 255) << json;
        EXPECT_NE(r.err.find("ulx_cpc: the new binding key could not be written to standard "
                             "output; bind again\n"),
                  std::string::npos)
            << json << r.err;
        // The board holds the binding the run made.
        EXPECT_TRUE(std::regex_search(readFile(dir.file("board.state")),
                                      std::regex("\"binding_key\": \"[0-9A-F]{32}\"")))
            << readFile(dir.file("board.state"));
    }
}

TEST(LostOutput, ReportsThatCannotBeWrittenFailTheRun) {
    Simulator sim({"--security", "off"});
    struct Case {
        std::vector<std::string> argv;
        std::string err;
    };
    const std::vector<Case> cases = {
        {{binPath("ulx_cpc"), "info", "-d", sim.device()}, kLost},
        {{binPath("ulx_cpc"), "info", "--json", "-d", sim.device()}, kLost},
        {{binPath("ulx_cpc")}, kLost},
        {{binPath("ulx_cpc"), "--help"}, kLost},
    };
    for (const auto& c : cases) {
        const auto r = runOnAFullDisk(c.argv);
        EXPECT_EQ(r.status, 255) << c.argv.back();
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.argv.back() << r.err;
        EXPECT_EQ(r.err.find("binding key"), std::string::npos) << r.err;
    }
    // Written where it can be, the same runs succeed.
    EXPECT_EQ(run({binPath("ulx_cpc"), "info", "-d", sim.device()}).status, 0);
}

// A log file on a full disk: the run goes on, and says once that its records are lost.
TEST(LostOutput, ALogFileThatCannotBeWrittenIsSaidOnce) {
    Simulator sim({"--security", "off"});
    const auto r = runInfo(sim.device(), {"-dbgo", "/dev/full", "--debug", "DEBUG"});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string line =
        "ulx_cpc: cannot write the log file /dev/full: No space left on device; its records are "
        "lost\n";
    EXPECT_EQ(r.err, line);
}

// `ulx_cpc update ... | head -2`: the reader goes after two lines. The write that finds it gone
// stops the flash before anything is installed, as a full disk does: status 255 and one line,
// not a signal.
TEST(LostOutput, AReaderThatGoesStopsTheFlashBeforeTheInstall) {
    TempDir dir;
    const std::string image = writeImageFile(dir.file("app.bin"), 48 * 400);
    for (const bool json : {false, true}) {
        SCOPED_TRACE(json ? "json" : "text");
        const std::string trace = dir.file(json ? "trace-json" : "trace-text");
        Simulator sim({"--security", "off", "--trace", trace});
        std::vector<std::string> argv{binPath("ulx_cpc"), "update", image, "-d", sim.device()};
        if (json) argv.push_back("--json");
        const std::string err = dir.file(json ? "err-json" : "err-text");
        Background tool(argv, err);
        ASSERT_TRUE(tool.readUntil(json ? "\"which\":\"old\"" : "APP VERSION", 30)) << tool.out();
        tool.closeOutput();
        EXPECT_EQ(tool.wait(60), 255);
        EXPECT_EQ(readFile(err), "ulx_cpc: standard output could not be written: Broken pipe\n");
        const std::string happened = readFile(trace);
        EXPECT_EQ(happened.find("board rebooting"), std::string::npos) << happened.substr(0, 4000);
    }
}

}  // namespace
}  // namespace ulx::testing
