// npm's zigbee-herdsman, a host-side ASH implementation no one here wrote, as a peer: it
// decodes the frames the tool sends, makes frames the tool must decode, and drives the
// simulator's ASH side end to end with its own EZSP host (tests/peers/ash_peer.js). Its
// Spinel sibling zigbee-on-host does the same for the HDLC-lite frames
// (tests/peers/hdlc_peer.js). The packages are installed by scripts/peers.sh.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "direct/ash_frame.h"
#include "direct/hdlc_lite.h"
#include "support/process.h"

namespace herdsman_peer_test {

namespace ash = ulx::direct::ash;
using ulx::Bytes;

ulx::testing::RunResult peer(const std::vector<std::string>& args, double timeout_s = 30,
                             const char* script = "tests/peers/ash_peer.js") {
    std::vector<std::string> argv{"/usr/bin/env", "node", ulx::testing::sourcePath(script)};
    argv.insert(argv.end(), args.begin(), args.end());
    return ulx::testing::run(argv, timeout_s);
}

std::string hex(const Bytes& b) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (uint8_t x : b) {
        s += digits[x >> 4];
        s += digits[x & 15];
    }
    return s;
}

Bytes unhex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 2)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

// Every reserved byte in the data, before and after randomisation.
const Bytes kAwkward{0x01, 0x80, 0x01, 0x7E, 0x7D, 0x11, 0x13, 0x18, 0x1A, 0x3C, 0x5C, 0x0B, 0x8A};

struct Sent {
    const char* name;
    Bytes wire;
    int control;
    std::string data;  // hex, as herdsman hands it on
};

class ToolFramesReadByHerdsman : public ::testing::TestWithParam<Sent> {};

TEST_P(ToolFramesReadByHerdsman, Decode) {
    const Sent& s = GetParam();
    Bytes wire = s.wire;
    // herdsman's reader starts behind a cancel byte, as the NCP's does.
    if (!wire.empty() && wire[0] == ash::ASH_CANCEL) wire.erase(wire.begin());
    const auto r = peer({"decode", hex(wire)});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j.value("status", ""), "SUCCESS") << r.out;
    EXPECT_EQ(j.value("control", -1), s.control);
    EXPECT_EQ(j.value("data", ""), s.data);
}

INSTANTIATE_TEST_SUITE_P(
    Frames, ToolFramesReadByHerdsman,
    ::testing::Values(Sent{"rst", ash::encodeRst(), 0xC0, ""},
                      Sent{"ack", ash::encodeAck(5), 0x85, ""},
                      Sent{"nak", ash::encodeNak(3), 0xA3, ""},
                      Sent{"version", ash::encodeData(0, 0, false, {Bytes{0, 0, 0, 13}.data(), 4}), 0x00,
                           "0000000d"},
                      Sent{"awkward_retransmitted",
                           ash::encodeData(6, 2, true, {kAwkward.data(), kAwkward.size()}), 0x6A,
                           hex(kAwkward)}),
    [](const auto& info) { return std::string(info.param.name); });

struct Made {
    const char* name;
    std::vector<std::string> args;
    ash::FrameKind kind;
    Bytes data;
};

class HerdsmanFramesReadByTool : public ::testing::TestWithParam<Made> {};

TEST_P(HerdsmanFramesReadByTool, Decode) {
    const Made& m = GetParam();
    std::vector<std::string> args{"encode"};
    args.insert(args.end(), m.args.begin(), m.args.end());
    const auto r = peer(args);
    ASSERT_EQ(r.status, 0) << r.err;
    std::string text = r.out.substr(0, r.out.find('\n'));
    ash::Reader reader;
    int frames = 0;
    for (uint8_t b : unhex(text)) {
        if (reader.feed(b) == ash::Reader::Event::Frame) {
            ++frames;
            EXPECT_EQ(reader.frame().kind, m.kind);
            EXPECT_EQ(reader.frame().data, m.data);
        }
    }
    EXPECT_EQ(frames, 1) << text;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HerdsmanFramesReadByTool,
    ::testing::Values(Made{"rst", {"rst"}, ash::FrameKind::Rst, {}},
                      Made{"ack", {"ack", "7"}, ash::FrameKind::Ack, {}},
                      Made{"nak", {"nak", "1"}, ash::FrameKind::Nak, {}},
                      Made{"data", {"data", "3", "4", "1", hex(kAwkward)}, ash::FrameKind::Data, kAwkward}),
    [](const auto& info) { return std::string(info.param.name); });

// herdsman's EZSP host on the simulator's ASH side: the reset, the version handshake and a
// vendor custom frame (the board record's flash read), all answered.
TEST(HerdsmanDrivesTheSimulator, ResetVersionAndVendorFrame) {
    ulx::testing::Simulator sim({"--link-protocol", "ash"});
    const auto r = peer({"drive", sim.device()}, 60);
    ASSERT_EQ(r.status, 0) << r.out << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["start"], "SUCCESS");
    EXPECT_EQ(j["version"]["protocol"], 13);
    EXPECT_EQ(j["custom"]["status"], 0);
    // The reply echoes the function, then the board record.
    const std::string reply = j["custom"]["reply"];
    EXPECT_EQ(reply.substr(0, 2), "2a");
    EXPECT_GT(reply.size(), 40u);
}

// HDLC-lite: the tool's frames read by zigbee-on-host, and its frames read by the tool.
struct Spinel {
    const char* name;
    Bytes frame;
};

class HdlcFramesWithZigbeeOnHost : public ::testing::TestWithParam<Spinel> {};

TEST_P(HdlcFramesWithZigbeeOnHost, BothWays) {
    const Spinel& s = GetParam();
    namespace hdlc = ulx::direct::hdlc;
    const Bytes wire = hdlc::encodeFrame({s.frame.data(), s.frame.size()});
    const auto decoded = peer({"decode", hex(wire)}, 30, "tests/peers/hdlc_peer.js");
    ASSERT_EQ(decoded.status, 0) << decoded.err;
    EXPECT_EQ(decoded.out, hex(s.frame) + "\n");

    const auto encoded = peer({"encode", hex(s.frame)}, 30, "tests/peers/hdlc_peer.js");
    ASSERT_EQ(encoded.status, 0) << encoded.err;
    hdlc::Reader reader;
    int frames = 0;
    for (uint8_t b : unhex(encoded.out.substr(0, encoded.out.find('\n')))) {
        if (reader.feed(b) == hdlc::Reader::Event::Frame) {
            ++frames;
            EXPECT_EQ(reader.frame(), s.frame);
        }
    }
    EXPECT_EQ(frames, 1) << encoded.out;
}

INSTANTIATE_TEST_SUITE_P(
    Frames, HdlcFramesWithZigbeeOnHost,
    ::testing::Values(Spinel{"reset", {0x80, 0x01}},
                      Spinel{"reset_status", {0x80, 0x06, 0x00, 0x72}},
                      Spinel{"flash_write", {0x81, 0x03, 0x82, 0x78, 0x00, 0x80, 0x07, 0x00, 0xAA,
                                             0xBB, 0xCC, 0xDD}},
                      Spinel{"escapes", {0x81, 0x06, 0x7E, 0x7D, 0x11, 0x13, 0xF8, 0x00, 0xFF}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace herdsman_peer_test
