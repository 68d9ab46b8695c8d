// The modem stage's printing of one received frame.
#include <gtest/gtest.h>

#include "app/flows.h"

namespace ulx::app {
namespace {

// Feeds hand-built frames to the modem stage's printer and compares both its console text and its
// return value, which tells a radio packet from another frame. The text comes back as the result
// and the flag through the pointer, so one call yields both.
std::string printed(const sapi::SapiResult& frame, bool* radio) {
    ::testing::internal::CaptureStdout();
    *radio = RailTestFuncPrintNotification(frame);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

TEST(RadioNotification, RadioPacketsAndOtherFrames) {
    struct Case {
        const char* name;
        sapi::SapiResult frame;
        bool radio;
        std::string out;
    };
    sapi::SapiResult long_packet = {0, 0x2A, 0x00, 0x2A, 0x00, 0x0A, 0xFF};
    std::string rows;
    for (int i = 0; i < 33; ++i) {
        long_packet.push_back(i);
        char b[4];
        std::snprintf(b, sizeof b, " %02X", i);
        // Breaks before bytes 0 and 32: an empty line follows the rssi line, then come 32 bytes,
        // then 20 alone. The four-byte packet below has no such empty line.
        if (i % 32 == 0) rows += "\n";
        rows += b;
    }
    const std::vector<Case> cases = {
        // Element 4 (07) is not shown; rssi is the raw byte.
        {"radio packet",
         {0, 10, 0x00, 0x2A, 0x07, 0x03, 0xC8, 0x01, 0x02, 0x03, 0x04},
         true,
         "Radio channelHoppingChannelIndex: 0x3\nRadio rssi: 200\n 01 02 03 04\n"},
        {"index in hexadecimal, empty packet",
         {0, 6, 0x00, 0x2A, 0x00, 0x1F, 0x00},
         true,
         "Radio channelHoppingChannelIndex: 0x1F\nRadio rssi: 0\n\n"},
        {"32 bytes a row", long_packet, true,
         "Radio channelHoppingChannelIndex: 0xA\nRadio rssi: 255\n" + rows + "\n"},
        {"another command", {0, 5, 0x00, 0x49, 0x84, 0x00}, false, "Unknown notification\n"},
    };
    for (const auto& c : cases) {
        // Starts as the opposite of the expected value, so a flag that was not written fails the
        // check.
        bool radio = !c.radio;
        EXPECT_EQ(printed(c.frame, &radio), c.out) << c.name;
        EXPECT_EQ(radio, c.radio) << c.name;
    }
}

}  // namespace
}  // namespace ulx::app
