// Ctrl+C or SIGTERM during an update: the run ends with the signal's status and one line on
// standard error that names what it left behind; in the events form its last line is still the
// result event, marked interrupted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "support/process.h"

namespace ulx::testing {
namespace {

using json = nlohmann::json;

TEST(InterruptedUpdate, SaysWhatTheRunLeavesBehind) {
    TempDir dir;
    const std::string image = writeImageFile(dir.file("app.bin"), 48 * 400);
    const std::string before =
        "ulx_cpc: interrupted before the install: nothing was installed, the board keeps its old "
        "image\n";
    struct Case {
        int sig;
        bool json;
        const char* text_mark;  // the output seen before the signal is sent
        const char* json_mark;
        bool installed;
    };
    const Case cases[] = {
        {SIGINT, false, "Writing data", "\"step\":\"Writing data\"", false},
        {SIGTERM, true, "Writing data", "\"step\":\"Writing data\"", false},
        {SIGTERM, false, "Soft update reset", "\"step\":\"Soft update reset\"", true},
        {SIGINT, true, "Soft update reset", "\"step\":\"Soft update reset\"", true},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Windows has no SIGTERM: under Wine the signal ends the program on the spot.
        if (windowsTool() && c.sig == SIGTERM) {
            ++n;
            continue;
        }
        SCOPED_TRACE(std::to_string(n));
        const std::string trace = dir.file("trace" + std::to_string(n));
        const std::string err = dir.file("err" + std::to_string(n++));
        Simulator sim({"--security", "off", "--trace", trace});
        std::vector<std::string> argv{binPath("ulx_cpc"), "update", image, "-d", sim.device()};
        if (c.json) argv.push_back("--json");
        Background tool(argv, err);
        ASSERT_TRUE(tool.readUntil(c.json ? c.json_mark : c.text_mark, 60)) << tool.out();
        tool.signal(c.sig);
        EXPECT_EQ(tool.wait(30), 128 + c.sig);
        const std::string after =
            "ulx_cpc: interrupted after the install was asked for: wait for "
            "the board to restart, then run `ulx_cpc info -d " +
            sim.device() + "`\n";
        EXPECT_EQ(fromToolNames(readFile(err)), c.installed ? after : before);
        // The board notes its reboot just after its answer went out, which a loaded machine
        // may put off for a moment: looked for a while (a hang guard) when it must come.
        const auto rebooted = [&] {
            return readFile(trace).find("board rebooting") != std::string::npos;
        };
        bool seen = rebooted();
        for (int i = 0; i < 500 && c.installed && !seen; ++i) {
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
            seen = rebooted();
        }
        EXPECT_EQ(seen, c.installed);
        if (!c.json) continue;
        const std::string out = tool.out();
        ASSERT_FALSE(out.empty());
        const size_t last = out.rfind('\n', out.size() - 2);
        const json result = json::parse(out.substr(last == std::string::npos ? 0 : last + 1));
        EXPECT_EQ(result["event"], "result") << out;
        EXPECT_EQ(result["device"], sim.device());
        EXPECT_EQ(result["status"], 128 + c.sig);
        EXPECT_EQ(result["interrupted"], true);
        EXPECT_TRUE(result["seconds"].is_number());
        EXPECT_EQ(result["error"].get<std::string>() + "\n",
                  (c.installed ? after : before).substr(9));
    }
}

}  // namespace
}  // namespace ulx::testing
