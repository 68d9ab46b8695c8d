// Runs of the tool through a remote way to the board (a bridge, a network serial server) that
// several end-to-end tests share.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {

// radiotest's modem stage on `device` (the simulator with sapi.rate_ms=50 behind it), stopped
// with Ctrl+C after 4 s: the board's radio reports arrived and the run closed its port.
inline void expectModemRadioTestThrough(const std::string& device) {
    const auto r =
        run({"/usr/bin/timeout", "--preserve-status", "-s", "INT", "4", binPath("ulx_cpc"),
             "radiotest", "-m", "MODEM", "-c", "15", "-d", device},
            60);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.rfind(kOpen + kOpen + kClose + kOpen +
                              "Radio channelHoppingChannelIndex: 0x0\nRadio rssi: 200\n",
                          0),
              0u)
        << r.out;
    EXPECT_NE(r.out.find("Radio rx ok: 3\n"), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), kClose.size());
    EXPECT_EQ(r.out.substr(r.out.size() - kClose.size()), kClose);
    EXPECT_EQ(r.err, "");
}

}  // namespace ulx::testing
