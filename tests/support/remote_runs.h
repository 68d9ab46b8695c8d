// Runs of the tool that several end-to-end tests share: the same command through another way
// to the board (a bridge, a network serial server, a direct link) must give the same text.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {

// radiotest's modem stage on `device` (the simulator with sapi.rate_ms=50 behind it), stopped
// with Ctrl+C after `seconds`: the run opened the link, closed it, opened the Serial API port,
// printed the board's radio reports and closed its port. The result, for further checks.
inline RunResult expectModemRadioTest(const std::string& device,
                                      const std::vector<std::string>& extra = {},
                                      const std::string& seconds = "4") {
    std::vector<std::string> argv = {"/usr/bin/timeout", "--preserve-status", "-s", "INT",
                                     seconds,           binPath("ulx_cpc"),  "radiotest",
                                     "-m",              "MODEM",             "-c",
                                     "15",              "-d",                device};
    argv.insert(argv.end(), extra.begin(), extra.end());
    const auto r = run(argv, 60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kOpen + kOpen + kClose + kOpen +
                              "Radio channelHoppingChannelIndex: 0x0\nRadio rssi: 200\n",
                          0),
              0u)
        << r.out;
    EXPECT_GE(r.out.size(), kClose.size());
    if (r.out.size() >= kClose.size()) {
        EXPECT_EQ(r.out.substr(r.out.size() - kClose.size()), kClose);
    }
    return r;
}

// The same through a remote way to the board: three radio reports in the 4 s, nothing on
// standard error.
inline void expectModemRadioTestThrough(const std::string& device) {
    const auto r = expectModemRadioTest(device);
    EXPECT_NE(r.out.find("Radio rx ok: 3\n"), std::string::npos) << r.out;
    EXPECT_EQ(r.err, "");
}

// An update of `size` bytes on the simulated board bound to the key given: the whole text of a
// successful run in 48-byte writes, and the writes and the one install in its flash log.
inline void expectBoundBoardUpdated(const RunResult& r, size_t size, const std::string& flash_log) {
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, kOpen + "\t\tAPP VERSION: \t\t07040300\n" + writing(size, 48) +
                         statusLine("Soft update reset", "OK") + pending("Waiting for update") +
                         pending("Waiting for update[*  ]") + "\n" +
                         "\t\tAPP VERSION: \t\t07040301\n" + statusLine("UPDATE", "OK"));
    const std::string log = readFile(flash_log);
    EXPECT_EQ(linesStartingWith(log, "write ep=5 "), (size + 47) / 48);
    EXPECT_EQ(linesStartingWith(log, "install app ep=5 "), 1u);
}

}  // namespace ulx::testing
