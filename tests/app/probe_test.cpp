// The probe in process: the order of the speeds, what it sends (harmless to a board in either
// protocol), its lines, the device list file, and the command line of probe and -b auto.
#include "app/probe.h"

#include <gtest/gtest.h>

#include <fstream>

#include "serial_api/ulx_sapi.h"
#include "cpc/frame.h"
#include "support/parse_args.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using Found = ProbeResult::Found;

// A hint that is already in the list moves to the front and is dropped from its old place, so
// 921600 still gives eight speeds. An unlisted hint such as 500000 goes before the whole list and
// makes nine.
TEST(ProbeSpeeds, HintFirstThenTheListWithoutRepeats) {
    const std::vector<uint32_t> plain{115200, 230400, 460800, 921600, 57600, 38400, 19200, 9600};
    EXPECT_EQ(probeSpeeds(std::nullopt), plain);
    EXPECT_EQ(probeSpeeds(921600),
              (std::vector<uint32_t>{921600, 115200, 230400, 460800, 57600, 38400, 19200, 9600}));
    std::vector<uint32_t> odd{500000};
    odd.insert(odd.end(), plain.begin(), plain.end());
    EXPECT_EQ(probeSpeeds(500000), odd);
    // The listen window keeps eight silent speeds within the probe's budget of about 2 s.
    EXPECT_LE(kProbeListenWindow * plain.size(), std::chrono::milliseconds(2000));
}

// The ask is the Serial API capability request, then a CPC reset. A CPC secondary hunts for its
// flag and finds none in the first; a board in the Serial API stage answers the first and sees
// in the second only a frame of length 0 (NAK), so nothing is left half-read to swallow the
// next request.
TEST(ProbeAsk, HarmlessToEitherProtocol) {
    const Bytes ask = probeAskBytes();
    // The parser gets the whole ask, reset included, and must still find a complete frame at its
    // start. The consumed count is then the border between the two parts.
    const sapi::ParseResult first = sapi::parseFrame(ask, false);
    ASSERT_EQ(first.status, sapi::ParseStatus::Frame);
    ASSERT_GT(first.result.size(), 3u);
    EXPECT_EQ(first.result[3], sapi::FUNC_ID_SERIAL_API_GET_INIT_DATA);
    const Bytes sapi_part(ask.begin(), ask.begin() + static_cast<std::ptrdiff_t>(first.consumed));
    const Bytes cpc_part(ask.begin() + static_cast<std::ptrdiff_t>(first.consumed), ask.end());
    // A flag byte in the first part could start the CPC hunt too early, inside the Serial API
    // request, and cost the secondary the reset behind it.
    EXPECT_EQ(std::count(sapi_part.begin(), sapi_part.end(), cpc::SLI_CPC_HDLC_FLAG_VAL), 0);

    // The hunt also runs over the whole ask. It has to skip exactly the Serial API part, and the
    // frame it finds has to reach the last byte, so nothing trails the reset.
    size_t pos = 0;
    const cpc::Hunt hunt = cpc::huntFrame(ask.data(), ask.size(), pos);
    ASSERT_EQ(hunt.step, cpc::HuntStep::FRAME);
    EXPECT_EQ(pos, first.consumed);
    EXPECT_EQ(hunt.size, cpc_part.size());
    cpc::EndpointRecord system = cpc::makeEndpointRecord(cpc::SL_CPC_ENDPOINT_SYSTEM);
    const cpc::ReceivedFrame reset = cpc::decodeFrame(cpc_part, system, nullptr);
    ASSERT_EQ(reset.status, cpc::CpcStatus::STATUS_SUCCESS);
    // Command 1 (reset), sequence 0, then a two-byte body length of 0.
    EXPECT_EQ(*reset.cpc_payload, (Bytes{0x01, 0x00, 0x00, 0x00}));

    // A Serial API receiver may take any SOF byte in the reset for the start of a frame, so each
    // one is tried. The payload's 01 is followed by 00, a length no frame can have. The result
    // must be Corrupt, since a frame that merely looked unfinished would keep the board waiting
    // for more bytes.
    for (size_t i = 0; i < cpc_part.size(); ++i) {
        if (cpc_part[i] != sapi::SOF_CODE) continue;
        const auto parsed = sapi::parseFrame(cpc_part.data() + i, cpc_part.size() - i, false);
        EXPECT_EQ(parsed.status, sapi::ParseStatus::Corrupt) << i;
    }
}

// One result is changed step by step, so fields set earlier stay set unless the whole result is
// cleared. The order of the checks matters.
TEST(ProbeLines, WordsForEachFinding) {
    ProbeResult r;
    r.device = "/dev/ttyUSB0";
    r.found = Found::CpcBoard;
    r.baudrate = 230400;
    r.report = LinkReport{};
    EXPECT_EQ(probeLine(r),
              "CPC board at 230400 bit/s: protocol unknown, CPC unknown, application unknown, "
              "security unknown, endpoints unknown");
    // Empty and unset differ: an empty endpoint list reads "none" and a false security flag "off",
    // while unset fields read "unknown".
    r.report->endpoints = std::vector<int>{};
    r.report->security = false;
    // The explicit length of 7 covers "1.2", the escape byte and "[0m". Text reported by a board
    // must reach the terminal with control bytes spelled out, here as \x1B.
    r.report->app_version = std::string("1.2\x1b[0m", 7);
    EXPECT_EQ(probeLine(r),
              "CPC board at 230400 bit/s: protocol unknown, CPC unknown, application "
              "1.2\\x1B[0m, security off, endpoints none");

    r = {};
    r.device = "/dev/ttyUSB0";
    r.found = Found::NoAnswer;
    // The speeds are printed in the order tried, not in that of the standard list.
    r.tried = {9600, 115200};
    EXPECT_EQ(probeLine(r),
              "no answer at 9600, 115200 bit/s: is the board powered, is this its port, is it "
              "running other firmware?");
    r.found = Found::InUse;
    EXPECT_EQ(probeLine(r), "in use by another program");
    r.holder = DeviceHolder{1234, "zigbee2mqtt"};
    EXPECT_EQ(probeLine(r), "in use by another program: pid 1234 (zigbee2mqtt)");
    EXPECT_EQ(inUseText(r.holder),
              "the device is in use by another program (pid 1234, zigbee2mqtt)");
    // The holder is still set from the step before, but the line for this finding does not show
    // it.
    r.found = Found::SerialApiStage;
    r.baudrate = 115200;
    EXPECT_EQ(probeLine(r),
              "radio test Serial API stage at 115200 bit/s (left by an interrupted radiotest): "
              "`ulx_cpc probe --recover -d /dev/ttyUSB0` brings the board back");
    r.recovery_tried = true;
    r.recovery_failure = "the board did not acknowledge the Serial API soft reset";
    EXPECT_EQ(recoveryLine(r),
              "not recovered: the board did not acknowledge the Serial API soft reset");
    EXPECT_FALSE(answeredAsCpc(r));
    // The failure text is still set as well; once recovered is true it no longer counts, and the
    // finding is treated as a CPC board although found stays SerialApiStage.
    r.recovered = true;
    EXPECT_EQ(recoveryLine(r), "recovered: CPC board at 115200 bit/s");
    EXPECT_TRUE(answeredAsCpc(r));
}

using ulx::testing::parseWords;

// parseWords gives -1 when the command line is accepted, and otherwise the exit status, 2 for a
// usage error.
TEST(ProbeCommandLine, AutoSpeedDevicesAndHints) {
    for (const char* cmd : {"info", "radiotest", "uart"}) {
        Args a;
        std::vector<std::string> words{cmd, "-d", "/dev/x", "-b", "auto"};
        // uart takes a positional value right after the command, giving "uart 460800 -d /dev/x -b
        // auto".
        if (std::string(cmd) == "uart") words.insert(words.begin() + 1, "460800");
        ASSERT_EQ(parseWords(words, a), -1) << cmd;
        EXPECT_TRUE(a.baud_auto) << cmd;
    }
    Args plain;
    ASSERT_EQ(parseWords({"info", "-d", "/dev/x", "-b", "9600"}, plain), -1);
    EXPECT_FALSE(plain.baud_auto);
    EXPECT_EQ(plain.baudrate, 9600);

    Args p;
    ASSERT_EQ(
        parseWords({"probe", "-d", "/dev/a", "-d", "/dev/b", "--recover", "--json", "-k", "00FF"}, p),
        -1);
    EXPECT_EQ(p.command, "probe");
    EXPECT_EQ(p.devices, (std::vector<std::string>{"/dev/a", "/dev/b"}));
    EXPECT_TRUE(p.recover);
    EXPECT_TRUE(p.json);
    // baud_given records whether -b was on the command line at all.
    EXPECT_FALSE(p.baud_given);
    Args h;
    ASSERT_EQ(parseWords({"probe", "-b", "921600"}, h), -1);
    EXPECT_TRUE(h.baud_given);
    EXPECT_EQ(h.baudrate, 921600);
    EXPECT_TRUE(h.devices.empty());

    // The word auto is matched by case, so "Auto" is refused like any other text that is not a
    // number.
    for (const std::vector<std::string>& bad :
         std::vector<std::vector<std::string>>{{"probe", "-b", "fast"},
                                               {"probe", "-b", "0"},
                                               {"probe", "-d", ""},
                                               {"info", "-d", "/dev/x", "-b", "Auto"}}) {
        Args a;
        EXPECT_EQ(parseWords(bad, a), 2) << bad.back();
    }
}

}  // namespace
}  // namespace ulx::app
