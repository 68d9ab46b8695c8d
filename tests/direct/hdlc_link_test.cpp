// The Spinel layer over HDLC-lite on a real pseudo-terminal, the test playing the RCP.
#include <gtest/gtest.h>

#include <thread>

#include "direct/hdlc_lite.h"
#include "direct/transports.h"
#include "open_thread/spinel.h"
#include "open_thread/status.h"
#include "support/pty.h"

namespace hdlc_link_test {

using namespace ulx::direct;
using ulx::Bytes;
using ulx::open_thread::SpinelProtocolInterface;

// The next frame the host sent.
Bytes nextFrame(ulx::testing::PtyPair& pty, hdlc::Reader& reader) {
    // Gives an empty result once no byte has come for 5 seconds. Damaged frames are passed over,
    // so the caller sees only frames whose check sequence was right.
    for (;;) {
        const auto b = pty.byte(5);
        if (!b) return {};
        if (reader.feed(*b) == hdlc::Reader::Event::Frame) return reader.frame();
    }
}

struct Case {
    const char* name;
    bool damaged;  // the first answer has a bad FCS
    // The status getProp() must end with.
    int status;
};

class SpinelOverHdlc : public ::testing::TestWithParam<Case> {};

TEST_P(SpinelOverHdlc, GetsTheProtocolVersion) {
    const Case& c = GetParam();
    ulx::testing::PtyPair pty;
    HdlcLink link;
    ASSERT_TRUE(link.connect(pty.path()));
    OpenTredHdlcClass transport(link);
    // Limits the wait for an answer, so the damaged case, where no usable one arrives, ends soon.
    transport.setTimeout(0.5);
    SpinelProtocolInterface spinel(transport);
    std::thread rcp([&] {
        hdlc::Reader reader;
        // Read the Spinel protocol version: 81 02 01, in a flag-framed frame.
        EXPECT_EQ(nextFrame(pty, reader), (Bytes{0x81, 0x02, 0x01}));
        // The header 0x81 and property 0x01 repeat those of the request, with 0x06 as the
        // answering command; 04 03 is the payload, version 4.3.
        const Bytes answer{0x81, 0x06, 0x01, 0x04, 0x03};
        Bytes wire = hdlc::encodeFrame({answer.data(), answer.size()});
        // The last byte is the closing flag, so the one before it belongs to the FCS. Changing it
        // leaves the frame's ends intact and only the check fails.
        if (c.damaged) wire[wire.size() - 2] ^= 0x01;
        pty.send(wire);
    });
    const auto r = spinel.getProp(SpinelProtocolInterface::PROP_PROTOCOL_VERSION, {}, 2);
    rcp.join();
    EXPECT_EQ(r.status, c.status);
    if (c.status == ulx::open_thread::STATUS_SUCCESS) {
        // A missing payload turns into an empty one, which fails the comparison instead of being
        // read.
        EXPECT_EQ(r.payload.value_or(Bytes{}), (Bytes{0x04, 0x03}));
    }
    // The link drops the damaged frame and counts it here. The layer above sees no answer, which
    // is why its status is a time-out and not a checksum error.
    EXPECT_EQ(link.droppedFrames(), c.damaged ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Frames, SpinelOverHdlc,
                         ::testing::Values(Case{"good", false, ulx::open_thread::STATUS_SUCCESS},
                                           Case{"bad_fcs_times_out", true,
                                                ulx::open_thread::STATUS_TIMEOUT}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace hdlc_link_test
