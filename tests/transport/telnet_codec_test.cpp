// The telnet / RFC 2217 codec on golden bytes: the negotiation as ser2net 4 opens it, the
// requests of the line settings, and escaped data and sub-negotiations split across reads.
#include "transport/telnet_codec.h"

#include <gtest/gtest.h>

namespace ulx::telnet {
namespace {

Bytes hex(const char* text) { return *parseHexText(text); }

TelnetCodec client() {
    return TelnetCodec({kOptionBinary, kOptionSuppressGoAhead, kOptionComPort},
                       {kOptionBinary, kOptionSuppressGoAhead});
}

// Feeds the bytes in pieces of `piece` bytes (0: all at once) and gathers what came out.
Decoded feedInPieces(TelnetCodec& codec, const Bytes& bytes, size_t piece) {
    Decoded out;
    if (piece == 0) piece = bytes.size();
    for (size_t at = 0; at < bytes.size(); at += piece) {
        const size_t n = std::min(piece, bytes.size() - at);
        codec.feed(bytes.data() + at, n, out);
    }
    return out;
}

// What ser2net 4.3 sends first on a "telnet(rfc2217)" accepter: WILL SGA, DO SGA, WILL ECHO,
// DONT ECHO, DO BINARY, WILL BINARY, DO COM-PORT-OPTION.
const char* const kSer2netOpening = "FFFB03 FFFD03 FFFB01 FFFE01 FFFD00 FFFB00 FFFD2C";

TEST(TelnetCodec, OurOpeningAndSer2netsSettleWithOneRefusal) {
    for (const size_t piece : {0, 1, 2}) {
        SCOPED_TRACE(piece);
        auto codec = client();
        EXPECT_EQ(codec.start(), hex("FFFB00 FFFB03 FFFB2C FFFD00 FFFD03"));
        EXPECT_TRUE(codec.negotiating());
        const Decoded d = feedInPieces(codec, hex(kSer2netOpening), piece);
        // Its offers answer our requests; only its echo is refused.
        EXPECT_EQ(d.replies, hex("FFFE01"));
        EXPECT_TRUE(d.data.empty());
        EXPECT_FALSE(codec.negotiating());
        for (const uint8_t o : {kOptionBinary, kOptionSuppressGoAhead, kOptionComPort})
            EXPECT_EQ(codec.local(o), OptionState::Yes) << int(o);
        for (const uint8_t o : {kOptionBinary, kOptionSuppressGoAhead})
            EXPECT_EQ(codec.remote(o), OptionState::Yes) << int(o);
        EXPECT_EQ(codec.remote(kOptionEcho), OptionState::No);
        // ser2net repeats DO SGA after our WILL SGA: an enabled option is not answered again.
        Decoded again;
        codec.feed(hex("FFFD03 FFFB00"), again);
        EXPECT_TRUE(again.replies.empty());
    }
}

TEST(TelnetCodec, ThePeerOpeningFirstIsAnsweredOptionByOption) {
    auto codec = client();
    const Decoded d = feedInPieces(codec, hex(kSer2netOpening), 0);
    EXPECT_EQ(d.replies, hex("FFFD03 FFFB03 FFFE01 FFFB00 FFFD00 FFFB2C"));
    // Nothing left to ask for.
    EXPECT_TRUE(codec.start().empty());
    EXPECT_FALSE(codec.negotiating());
}

TEST(TelnetCodec, RefusalsAndUnwantedOptions) {
    struct Case {
        const char* in;
        const char* replies;
        uint8_t option;
        bool local;
        OptionState state;
    };
    const Case cases[] = {
        {"FFFE2C", "", kOptionComPort, true, OptionState::No},              // our WILL refused
        {"FFFC00", "", kOptionBinary, false, OptionState::No},              // our DO refused
        {"FFFD18", "FFFC18", 24, true, OptionState::No},                    // DO TERMINAL-TYPE
        {"FFFB05", "FFFE05", 5, false, OptionState::No},                    // WILL STATUS
        {"FFFD00 FFFE00", "FFFC00", kOptionBinary, true, OptionState::No},  // on, then off
        {"FFFB03 FFFC03", "FFFE03", kOptionSuppressGoAhead, false, OptionState::No},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.in);
        auto codec = client();
        codec.start();
        const Decoded d = feedInPieces(codec, hex(c.in), 1);
        EXPECT_EQ(d.replies, hex(c.replies));
        EXPECT_EQ(c.local ? codec.local(c.option) : codec.remote(c.option), c.state);
    }
}

TEST(TelnetCodec, LineSettingRequests) {
    EXPECT_EQ(setBaudrateRequest(115200), hex("FFFA2C01 0001C200 FFF0"));
    EXPECT_EQ(setBaudrateRequest(230400), hex("FFFA2C01 00038400 FFF0"));
    // A value byte 0xFF is doubled inside the sub-negotiation too.
    EXPECT_EQ(setBaudrateRequest(0xFFFF), hex("FFFA2C01 0000FFFFFFFF FFF0"));
    EXPECT_EQ(comPortRequest(ComPort::SetDatasize, 8), hex("FFFA2C02 08 FFF0"));
    EXPECT_EQ(comPortRequest(ComPort::SetParity, kParityEven), hex("FFFA2C03 03 FFF0"));
    EXPECT_EQ(comPortRequest(ComPort::SetStopsize, kStopsizeOne), hex("FFFA2C04 01 FFF0"));
    EXPECT_EQ(comPortRequest(ComPort::SetControl, kControlDtrOn), hex("FFFA2C05 08 FFF0"));
    EXPECT_EQ(escaped(hex("00FF01FFFF")), hex("00FFFF01FFFFFFFF"));
}

// Data and the server's replies interleaved, in every split: ser2net's confirmation of
// 230400 bit/s, a doubled 0xFF, a NOP, and a speed with 0xFF bytes.
TEST(TelnetCodec, EscapesAndSubnegotiationsSplitAnywhere) {
    const Bytes stream =
        hex("01FF FF02 FFFA2C65 00038400 FFF0 03 FFF1 FF FF FFFA2C65 0000FFFFFFFF FFF0 04");
    for (size_t piece = 0; piece <= 3; ++piece) {
        SCOPED_TRACE(piece);
        auto codec = client();
        const Decoded d = feedInPieces(codec, stream, piece);
        EXPECT_EQ(d.data, hex("01FF0203FF04"));
        EXPECT_TRUE(d.replies.empty());
        ASSERT_EQ(d.subnegotiations.size(), 2u);
        const auto first = parseComPort(d.subnegotiations[0]);
        ASSERT_TRUE(first);
        EXPECT_EQ(first->command, static_cast<uint8_t>(ComPort::SetBaudrate) + 100);
        EXPECT_EQ(baudrateValue(first->value), 230400u);
        EXPECT_EQ(baudrateValue(parseComPort(d.subnegotiations[1])->value), 0xFFFFu);
    }
}

TEST(TelnetCodec, BrokenSubnegotiationsCostOnlyThemselves) {
    auto codec = client();
    codec.start();
    // Too long: dropped whole, the data after it kept.
    Bytes longer = hex("FFFA2C06");
    longer.insert(longer.end(), kMaxSubnegotiation, 0x11);
    const Bytes tail = hex("FFF0 41");
    longer.insert(longer.end(), tail.begin(), tail.end());
    Decoded d = feedInPieces(codec, longer, 7);
    EXPECT_TRUE(d.subnegotiations.empty());
    EXPECT_EQ(codec.droppedSubnegotiations(), 1u);
    EXPECT_EQ(d.data, hex("41"));
    // A command inside a sub-negotiation ends it; the command counts.
    d = feedInPieces(codec, hex("FFFA2C65 FFFB05 42"), 1);
    EXPECT_TRUE(d.subnegotiations.empty());
    EXPECT_EQ(d.replies, hex("FFFE05"));
    EXPECT_EQ(d.data, hex("42"));
    // Empty and foreign sub-negotiations carry no COM-PORT-OPTION message.
    d = feedInPieces(codec, hex("FFFAFFF0 FFFA1801FFF0 FFFA2CFFF0"), 0);
    ASSERT_EQ(d.subnegotiations.size(), 2u);
    EXPECT_FALSE(parseComPort(d.subnegotiations[0]));
    EXPECT_FALSE(parseComPort(d.subnegotiations[1]));
    EXPECT_FALSE(baudrateValue(hex("0001C2")));
}

}  // namespace
}  // namespace ulx::telnet
