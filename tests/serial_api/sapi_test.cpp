// Serial API: the frame codec on golden bytes, and the exchange on a real pseudo-terminal
// against a scripted board.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>

#include "base/crc16.h"
#include "console/logging.h"
#include "console/ulx_aux.h"
#include "serial_api/ulx_sapi.h"
#include "support/process.h"
#include "support/pty.h"

namespace ulx::sapi {
namespace {

using Clock = std::chrono::steady_clock;

Bytes range(size_t n, uint8_t first = 0) {
    Bytes b(n);
    for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(first + i);
    return b;
}

SapiResult resultOf(std::initializer_list<int> head, const Bytes& tail = {}) {
    SapiResult r(head);
    r.insert(r.end(), tail.begin(), tail.end());
    return r;
}

// ---- Codec ----

TEST(SapiCodec, SoftResetGoesOutAsItsWorkedBytes) {
    EXPECT_EQ(buildFrame(FUNC_ID_SERIAL_API_SOFT_RESET, {}, std::nullopt, false),
              (Bytes{0x01, 0x03, 0x00, 0x08, 0xF4}));
    // The extended form changes nothing for a short frame.
    EXPECT_EQ(buildFrame(FUNC_ID_SERIAL_API_SOFT_RESET, {}, std::nullopt, true),
              (Bytes{0x01, 0x03, 0x00, 0x08, 0xF4}));
}

TEST(SapiCodec, CallbackIdFollowsTheParametersAndCountsInTheLength) {
    const Bytes f = buildFrame(0x13, {0xAA, 0xBB}, uint8_t{7}, false);
    ASSERT_EQ(f.size(), 8u);
    EXPECT_EQ(f[1], 6);
    EXPECT_EQ(Bytes(f.begin(), f.end() - 1), (Bytes{0x01, 0x06, 0x00, 0x13, 0xAA, 0xBB, 0x07}));
    EXPECT_EQ(f.back(), 0xFF ^ 0x06 ^ 0x00 ^ 0x13 ^ 0xAA ^ 0xBB ^ 0x07);
}

TEST(SapiCodec, LengthLimitsOfTheClassicAndExtendedForms) {
    // 252 parameters: classic, LEN 255.
    const Bytes classic = buildFrame(0x2B, range(252), std::nullopt, false);
    ASSERT_EQ(classic.size(), 257u);
    EXPECT_EQ(classic[1], 0xFF);
    EXPECT_EQ(classic.back(), xorChecksum(classic.data() + 1, 255));

    // 253 parameters with the extended form: length 256, CRC from 0x1D0F over 00 type id params.
    const Bytes params = range(253, 5);
    const Bytes ext = buildFrame(0x2B, params, std::nullopt, true);
    ASSERT_EQ(ext.size(), 2u + 2 + 2 + 253 + 2);
    EXPECT_EQ(Bytes(ext.begin(), ext.begin() + 6), (Bytes{0x01, 0x00, 0x01, 0x00, 0x00, 0x2B}));
    EXPECT_EQ(Bytes(ext.begin() + 6, ext.end() - 2), params);
    Bytes covered{0x00, 0x00, 0x2B};
    covered.insert(covered.end(), params.begin(), params.end());
    const uint16_t crc = calcSigmaCRC16(0x1D0F, covered);
    EXPECT_EQ(ext[ext.size() - 2], crc >> 8);
    EXPECT_EQ(ext.back(), crc & 0xFF);
    // Starting at 0xCC9C without the marker byte is the same CRC.
    EXPECT_EQ(calcSigmaCRC16(EXT_CRC_INIT_AFTER_MARKER, Bytes(covered.begin() + 1, covered.end())),
              crc);

    // Without the extended form such a length cannot be expressed: nothing is built.
    EXPECT_TRUE(buildFrame(0x2B, range(253), std::nullopt, false).empty());
    EXPECT_TRUE(buildFrame(0x2B, Bytes(70000), std::nullopt, true).empty());
}

// A board's notification: command 42 with channel index 3, rssi 200 and four packet bytes.
const Bytes kNotification = {0x01, 0x0A, 0x00, 0x2A, 0x07, 0x03,
                             0xC8, 0x01, 0x02, 0x03, 0x04, 0x00};

Bytes withChecksum(Bytes f) {
    f.back() = xorChecksum(f.data() + 1, f.size() - 2);
    return f;
}

TEST(SapiCodec, ParsesAFrameWholeAndByteByByte) {
    const Bytes f = withChecksum(kNotification);
    const SapiResult want =
        resultOf({RECV_OK, 10}, {0x00, 0x2A, 0x07, 0x03, 0xC8, 0x01, 0x02, 0x03, 0x04});
    for (bool ext : {false, true}) {
        const ParseResult whole = parseFrame(f, ext);
        EXPECT_EQ(whole.status, ParseStatus::Frame);
        EXPECT_EQ(whole.consumed, f.size());
        EXPECT_EQ(whole.result, want);
        for (size_t n = 0; n < f.size(); ++n) {
            const ParseResult part = parseFrame(f.data(), n, ext);
            EXPECT_EQ(part.status, ParseStatus::Incomplete) << n;
            EXPECT_EQ(part.consumed, 0u);
        }
        // Bytes after the frame are not its own.
        Bytes more = f;
        more.push_back(0x01);
        EXPECT_EQ(parseFrame(more, ext).consumed, f.size());
    }
}

TEST(SapiCodec, TellsCorruptFromIncomplete) {
    struct Case {
        const char* name;
        Bytes bytes;
        bool ext;
        int code;
        size_t consumed;
    };
    Bytes bad_sum = withChecksum(kNotification);
    bad_sum.back() ^= 0x01;
    const std::vector<Case> cases = {
        {"not a frame start", {0x06, 0x01, 0x03}, false, RECV_NOSOF, 1},
        {"bad checksum", bad_sum, false, RECV_INVALIDCRC, bad_sum.size()},
        {"LEN 0, classic", {0x01, 0x00, 0xFF}, false, RECV_INVALIDDATALEN, 2},
        {"LEN 2", {0x01, 0x02, 0x00, 0xFD}, false, RECV_INVALIDDATALEN, 2},
        {"extended length below 3",
         {0x01, 0x00, 0x00, 0x02, 0xAA},
         true,
         RECV_INVALIDDATALEN_EXT,
         4},
    };
    for (const auto& c : cases) {
        const ParseResult r = parseFrame(c.bytes, c.ext);
        EXPECT_EQ(r.status, ParseStatus::Corrupt) << c.name;
        EXPECT_EQ(r.code, c.code) << c.name;
        EXPECT_EQ(r.consumed, c.consumed) << c.name;
        EXPECT_TRUE(r.result.empty()) << c.name;
    }
}

TEST(SapiCodec, ExtendedFrameOnReception) {
    // L = 6: the length bytes are followed by 5 bytes, type, function ID, one parameter and
    // the CRC over 00 and those three.
    Bytes f{0x01, 0x00, 0x00, 0x06, 0x01, 0x2A, 0x55};
    const uint16_t crc = calcSigmaCRC16(0x1D0F, Bytes{0x00, 0x01, 0x2A, 0x55});
    f.push_back(crc >> 8);
    f.push_back(crc & 0xFF);
    const ParseResult r = parseFrame(f, true);
    ASSERT_EQ(r.status, ParseStatus::Frame);
    EXPECT_EQ(r.consumed, f.size());
    EXPECT_EQ(r.result, (SapiResult{RECV_OK, 0, 0x00, 0x06, 0x01, 0x2A, 0x55}));
    for (size_t n = 0; n < f.size(); ++n)
        EXPECT_EQ(parseFrame(f.data(), n, true).status, ParseStatus::Incomplete) << n;

    f.back() ^= 0x80;
    const ParseResult bad = parseFrame(f, true);
    EXPECT_EQ(bad.status, ParseStatus::Corrupt);
    EXPECT_EQ(bad.code, RECV_INVALIDCRC);
    EXPECT_EQ(bad.consumed, f.size());
    // Without the extended form LEN 0 is a bad length.
    EXPECT_EQ(parseFrame(f, false).code, RECV_INVALIDDATALEN);
}

TEST(SapiCodec, RailModeNames) {
    EXPECT_EQ(railModeCode("CARRIER"), RAIL_MODE_CARRIER);
    EXPECT_EQ(railModeCode("PN9"), 2);
    EXPECT_EQ(railModeCode("B10"), 3);
    EXPECT_EQ(railModeCode("PKG"), 4);
    EXPECT_EQ(railModeCode("MODEM"), 5);
    EXPECT_EQ(railModeCode("modem"), std::nullopt);
}

// ---- Exchange on a pseudo-terminal ----

// The board's end of the line: reads the tool's frames and bytes, sends what the script says.
class Board {
  public:
    const std::string& path() const { return pty_.path(); }

    void send(const Bytes& b) { ASSERT_TRUE(pty_.send(b)); }
    // One byte, or nothing within the time.
    std::optional<uint8_t> byte(double timeout_s = 2.0) { return pty_.byte(timeout_s); }
    // One whole request frame (as the product's codec delimits it), or what came before
    // the time ran out.
    Bytes frame(double timeout_s = 2.0) {
        Bytes got;
        for (;;) {
            const auto b = byte(timeout_s);
            if (!b) return got;
            got.push_back(*b);
            const ParseResult r = parseFrame(got, true);
            if (r.status == ParseStatus::Frame) return got;
            if (r.status == ParseStatus::Corrupt) return got;
        }
    }
    // Exactly n bytes, or what came before the time ran out.
    Bytes bytes(size_t n, double timeout_s = 2.0) {
        Bytes got;
        while (got.size() < n) {
            const auto b = byte(timeout_s);
            if (!b) break;
            got.push_back(*b);
        }
        return got;
    }
    // Counts the frames that arrive until the line has been quiet for quiet_s.
    int countFrames(double quiet_s) {
        int n = 0;
        while (!frame(quiet_s).empty()) ++n;
        return n;
    }
    // The board's end goes away: the device side reads a hang-up.
    void hangUp() { pty_.closeMaster(); }

  private:
    testing::PtyPair pty_;
};

const Bytes kSoftReset = {0x01, 0x03, 0x00, 0x08, 0xF4};

// The board's answer frame to a request: type 01, the function ID and the values.
Bytes answer(uint8_t func, const Bytes& values) {
    Bytes f{0x01, static_cast<uint8_t>(values.size() + 3), 0x01, func};
    f.insert(f.end(), values.begin(), values.end());
    f.push_back(xorChecksum(f.data() + 1, f.size() - 1));
    return f;
}

class SapiExchange : public ::testing::Test {
  protected:
    void SetUp() override {
        log::resetForTests();
        ASSERT_TRUE(log::configure(log::Level::DEBUG, "%(levelname)s %(message)s", logFile()));
        api_ = std::make_unique<SerialAPICommand>(board_.path(), 115200);
        ASSERT_TRUE(api_->port().Open());
        api_->setReadTimeout(0.4);
        api_->setRcvSofTimeout(0.6);
    }
    void TearDown() override {
        api_.reset();
        log::resetForTests();
    }
    std::string logFile() const { return dir_.file("log"); }
    std::string logText() const { return testing::readFile(logFile()); }

    testing::TempDir dir_;
    Board board_;
    std::unique_ptr<SerialAPICommand> api_;
};

TEST_F(SapiExchange, AcknowledgedRequestReturnsTheAnswerAndAcknowledgesIt) {
    auto peer = std::async(std::launch::async, [&] {
        const Bytes req = board_.frame();
        board_.send({ACK_CODE});
        board_.send(answer(0x08, {0x00}));
        const auto ack = board_.byte();
        return std::make_pair(req, ack);
    });
    const SapiResult r = api_->softReset();
    const auto [req, ack] = peer.get();
    EXPECT_EQ(req, kSoftReset);
    EXPECT_EQ(ack, std::optional<uint8_t>(ACK_CODE));
    EXPECT_EQ(r, (SapiResult{RECV_OK, 4, 0x01, 0x08, 0x00}));
    const std::string log = logText();
    EXPECT_NE(log.find("DEBUG >>  01 03 00 08 F4"), std::string::npos) << log;
    EXPECT_NE(log.find("DEBUG << ACK"), std::string::npos);
    EXPECT_NE(log.find("DEBUG >> ACK"), std::string::npos);
}

TEST_F(SapiExchange, RejectionsCountAsRetriesForeignBytesDoNotButAreBounded) {
    struct Case {
        const char* name;
        Bytes reply;  // the board's byte for each transmission
        int retries;
        int transmissions;
    };
    const std::vector<Case> cases = {
        {"three NAKs", {NACK_CODE}, 3, 3},
        {"one retry allowed", {NACK_CODE}, 1, 1},
        {"only junk", {0x55}, 3, 1 + SerialAPICommand::MAX_FOREIGN_RESENDS},
    };
    for (const auto& c : cases) {
        auto peer = std::async(std::launch::async, [&] {
            int n = 0;
            for (;;) {
                const Bytes req = board_.frame(0.8);
                if (req.empty()) return n;
                EXPECT_EQ(req, kSoftReset) << c.name;
                ++n;
                board_.send(c.reply);
            }
        });
        const SapiResult r = api_->sendCommandUnSz(0x08, {}, false, false, c.retries);
        EXPECT_EQ(r, SapiResult{RECV_NOACK}) << c.name;
        EXPECT_EQ(peer.get(), c.transmissions) << c.name;
    }
    EXPECT_NE(logText().find("DEBUG << NACK"), std::string::npos);
}

TEST_F(SapiExchange, AckOnTheSecondTryReadsTheAnswer) {
    auto peer = std::async(std::launch::async, [&] {
        EXPECT_EQ(board_.frame(), kSoftReset);
        board_.send({NACK_CODE});
        EXPECT_EQ(board_.frame(), kSoftReset);
        board_.send({ACK_CODE});
        board_.send(answer(0x08, {0x00}));
        return board_.byte();
    });
    EXPECT_EQ(api_->softReset(), (SapiResult{RECV_OK, 4, 0x01, 0x08, 0x00}));
    EXPECT_EQ(peer.get(), std::optional<uint8_t>(ACK_CODE));
}

TEST_F(SapiExchange, SilenceGivesNoAckWithoutAResend) {
    auto peer = std::async(std::launch::async, [&] { return board_.countFrames(1.0); });
    EXPECT_EQ(api_->softReset(), SapiResult{RECV_NOACK});
    EXPECT_EQ(peer.get(), 1);
    EXPECT_NE(logText().find("DEBUG NO ACK"), std::string::npos);
}

TEST_F(SapiExchange, CanMakesTheToolTakeThePendingFrameBeforeAskingAgain) {
    auto peer = std::async(std::launch::async, [&] {
        std::vector<Bytes> seen;
        seen.push_back(board_.frame());
        board_.send({CAN_CODE});
        board_.send(answer(0x2A, {0x07, 0x03, 0xC8, 0x01}));
        const auto ack = board_.byte();
        seen.push_back(ack ? Bytes{*ack} : Bytes{});
        seen.push_back(board_.frame());
        board_.send({ACK_CODE});
        board_.send(answer(0x08, {0x00}));
        const auto last = board_.byte();
        seen.push_back(last ? Bytes{*last} : Bytes{});
        return seen;
    });
    EXPECT_EQ(api_->softReset(), (SapiResult{RECV_OK, 4, 0x01, 0x08, 0x00}));
    const auto seen = peer.get();
    EXPECT_EQ(seen, (std::vector<Bytes>{kSoftReset, {ACK_CODE}, kSoftReset, {ACK_CODE}}));
    EXPECT_NE(logText().find("WARNING !!!CANCODE"), std::string::npos);
}

TEST_F(SapiExchange, MalformedIncomingFramesAreRejectedWithNak) {
    Bytes bad_sum = answer(0x2A, {0x07, 0x03, 0xC8});
    bad_sum.back() ^= 0xFF;
    struct Case {
        const char* name;
        Bytes bytes;
        int code;
    };
    const std::vector<Case> cases = {
        {"bad checksum", bad_sum, RECV_INVALIDCRC},
        {"stops short", {0x01, 0x09, 0x00, 0x2A, 0x07}, RECV_INVALIDDATALEN},
        {"LEN too small", {0x01, 0x01, 0xFE}, RECV_INVALIDDATALEN},
    };
    for (const auto& c : cases) {
        board_.send(c.bytes);
        EXPECT_EQ(api_->recvIncomingRequest(), SapiResult{c.code}) << c.name;
        EXPECT_EQ(board_.byte(), std::optional<uint8_t>(NACK_CODE)) << c.name;
        EXPECT_EQ(board_.byte(0.1), std::nullopt) << c.name;
    }
}

TEST_F(SapiExchange, NoiseBeforeTheFrameStartIsSkipped) {
    Bytes line{0x55, 0xAA, ACK_CODE, NACK_CODE, 0xFF};
    const Bytes f = answer(0x2A, {0x07, 0x03, 0xC8, 0x01, 0x02});
    line.insert(line.end(), f.begin(), f.end());
    board_.send(line);
    EXPECT_EQ(api_->recvIncomingRequest(),
              (SapiResult{RECV_OK, 8, 0x01, 0x2A, 0x07, 0x03, 0xC8, 0x01, 0x02}));
    EXPECT_EQ(board_.byte(), std::optional<uint8_t>(ACK_CODE));
    EXPECT_NE(logText().find("DEBUG >> SOF RD"), std::string::npos);
}

TEST_F(SapiExchange, NoFrameStartInTimeGivesNoSofAndTheWaitSleeps) {
    api_->setRcvSofTimeout(0.8);
    board_.send({0x55, 0x66});
    rusage before{}, after{};
    getrusage(RUSAGE_THREAD, &before);
    const auto start = Clock::now();
    EXPECT_EQ(api_->recvIncomingRequest(), SapiResult{RECV_NOSOF});
    const double waited = std::chrono::duration<double>(Clock::now() - start).count();
    getrusage(RUSAGE_THREAD, &after);
    EXPECT_GE(waited, 0.75);  // the whole wait, not less
    EXPECT_LT(waited, 5.0);   // and it ends
    // Blocked in the port, not spinning: a fraction of the wait on the processor.
    const double cpu = (after.ru_utime.tv_sec - before.ru_utime.tv_sec) +
                       (after.ru_utime.tv_usec - before.ru_utime.tv_usec) / 1e6 +
                       (after.ru_stime.tv_sec - before.ru_stime.tv_sec) +
                       (after.ru_stime.tv_usec - before.ru_stime.tv_usec) / 1e6;
    EXPECT_LT(cpu, 0.25);
    // The read time-out of the port is what it was.
    EXPECT_DOUBLE_EQ(api_->port().getReadTimeout(), 0.4);
    // Nothing reached its length byte, so nothing is answered.
    EXPECT_EQ(board_.byte(0.1), std::nullopt);
}

TEST_F(SapiExchange, SetFrequencyResultShapes) {
    auto peer = std::async(std::launch::async, [&] {
        EXPECT_EQ(board_.frame(), (Bytes{0x01, 0x04, 0x00, 0xF2, 0x05, 0x0C}));
        board_.send({ACK_CODE});
        board_.send(answer(0xF2, {0x01}));
        board_.byte();
        // The second request is not acknowledged.
        board_.frame();
    });
    EXPECT_EQ(api_->setFrequency(5), (SapiResult{0, RECV_OK, 4, 0x01, 0xF2, 0x01}));
    EXPECT_EQ(api_->setFrequency(5), SapiResult{RECV_NOACK});
    peer.get();
}

TEST_F(SapiExchange, ServiceRequestsAndSequenceNumbers) {
    struct Case {
        const char* name;
        std::function<SapiResult()> call;
        Bytes params;
        uint8_t func;
    };
    const std::vector<Case> cases = {
        {"readNVM",
         [&] { return api_->readNVM(0x012345, 0x0102); },
         {0x01, 0x23, 0x45, 0x01, 0x02},
         0x2A},
        {"writeNVM",
         [&] {
             return api_->writeNVM(0xABCD00, {0x0F, 0x0E});
         },
         {0xAB, 0xCD, 0x00, 0x00, 0x02, 0x0F, 0x0E},
         0x2B},
        {"checkBootImage", [&] { return api_->checkBootImage(); }, {4, 0x03, 0xA0, 0x00}, 0x08},
        {"eraseDevNVM", [&] { return api_->eraseDevNVM(); }, {5}, 0x08},
        {"rescueInit", [&] { return api_->rescueInit(); }, {10}, 0x08},
        {"rescueLearnMode", [&] { return api_->rescueLearnMode(0x1FF, 2); }, {7, 0xFF, 2}, 0x08},
        {"rescueSetEventOutput", [&] { return api_->rescueSetEventOutput(1); }, {9, 1}, 0x08},
        {"rescueSendData",
         [&] { return api_->rescueSendData(1, 2, 0x25, 3, {0xEE}); },
         {8, 1, 2, 0x25, 3, 0xEE},
         0x08},
        {"pushSketch",
         [&] { return api_->pushSketch(0x3A000, 0x1234, 0xBEEF); },
         {1, 0x03, 0xA0, 0x00, 0x12, 0x34, 0xBE, 0xEF},
         0x08},
        {"railTest",
         [&] { return api_->railTest(5, 249, 15, 180, 1000); },
         {11, 5, 249, 15, 180, 0x00, 0x00, 0x03, 0xE8},
         0xF8},
        {"getControllerInfo", [&] { return api_->getControllerInfo(); }, {}, 0x07},
        {"sendNIF", [&] { return api_->sendNIF(0xFF, 0, 1); }, {0xFF, 0, 1}, 0x12},
    };
    for (const auto& c : cases) {
        auto peer = std::async(std::launch::async, [&] {
            const Bytes req = board_.frame();
            board_.send({ACK_CODE});
            board_.send(answer(c.func, {0x00}));
            board_.byte();
            return req;
        });
        const uint8_t seq = api_->getSeqNo();
        EXPECT_EQ(c.call(), (SapiResult{RECV_OK, 4, 0x01, c.func, 0x00})) << c.name;
        EXPECT_EQ(peer.get(), buildFrame(c.func, c.params, std::nullopt, false)) << c.name;
        EXPECT_EQ(api_->getSeqNo(), static_cast<uint8_t>(seq + 1)) << c.name;
    }
    EXPECT_DOUBLE_EQ(api_->getRcvSofTimeout(), 0.6);  // pushSketch put it back

    // A callback ID is the sequence number; it wraps from 255 to 0.
    for (int i = 0; i < 300 && api_->getSeqNo() != 255; ++i) api_->sendData(0x13, {});
    board_.countFrames(0.2);
    ASSERT_EQ(api_->getSeqNo(), 255);
    EXPECT_TRUE(api_->sendData(0x13, {0x01}, true));
    EXPECT_EQ(board_.frame(), buildFrame(0x13, {0x01}, uint8_t{255}, false));
    EXPECT_EQ(api_->getSeqNo(), 0);
}

TEST_F(SapiExchange, FreezeSketch) {
    auto peer = std::async(std::launch::async, [&] {
        EXPECT_EQ(board_.frame(), (Bytes{0x01, 0x04, 0x00, 0x08, 0x02, 0xF1}));
        board_.send({ACK_CODE});
        board_.send(answer(0x08, {0x00}));
        board_.byte();
    });
    EXPECT_TRUE(api_->freezeSketch());
    peer.get();
    EXPECT_DOUBLE_EQ(api_->port().getReadTimeout(), 2.0);

    // A board that never answers: the callback hears how many tries are left.
    std::vector<int> seen;
    EXPECT_FALSE(api_->freezeSketch(3, [&](int left) { seen.push_back(left); }));
    EXPECT_EQ(seen, (std::vector<int>{2, 1, 0}));
    EXPECT_EQ(board_.countFrames(0.2), 3);
}

TEST_F(SapiExchange, LongRequestsNeedTheExtendedForm) {
    EXPECT_EQ(api_->getDataQuantum(), 240u);
    api_->setDataQuantum(1000);
    EXPECT_EQ(api_->getDataQuantum(), 240u);
    EXPECT_FALSE(api_->sendData(0x2B, range(253)));
    EXPECT_EQ(board_.byte(0.1), std::nullopt);
    api_->enableExtAPI();
    EXPECT_EQ(api_->getDataQuantum(), 1000u);
    EXPECT_TRUE(api_->sendData(0x2B, range(253)));
    const Bytes want = buildFrame(0x2B, range(253), std::nullopt, true);
    EXPECT_EQ(board_.bytes(want.size()), want);
}

TEST_F(SapiExchange, SpeedChangeOnTheGoReopensTheLine) {
    api_->setBaudOnTheGo(230400);
    ASSERT_TRUE(api_->port().isOpened());
    EXPECT_EQ(api_->port().getBaudrate(), 230400u);
    termios t{};
    const int fd = api_->port().nativeHandle();
    ASSERT_GE(fd, 0);
    tcgetattr(fd, &t);
    EXPECT_EQ(cfgetospeed(&t), static_cast<speed_t>(B230400));
    EXPECT_NE(logText().find("has been closed!"), std::string::npos);
    api_->softReset();
    EXPECT_EQ(board_.frame(), kSoftReset);
}

TEST_F(SapiExchange, StaleBytesBeforeARequestAreDropped) {
    // A stray acknowledgement from an earlier exchange waits on the line.
    board_.send({ACK_CODE});
    const auto until = Clock::now() + std::chrono::seconds(2);
    while (api_->port().inWaiting() == 0 && Clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ASSERT_GT(api_->port().inWaiting(), 0u);
    // The board takes the request and says nothing: the stray byte acknowledges nothing.
    auto peer = std::async(std::launch::async, [&] { return board_.countFrames(0.8); });
    EXPECT_EQ(api_->softReset(), SapiResult{RECV_NOACK});
    EXPECT_EQ(peer.get(), 1);
}

TEST_F(SapiExchange, CanOnEveryTryUsesUpTheRetries) {
    auto peer = std::async(std::launch::async, [&] {
        int acked = 0;
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(board_.frame(), kSoftReset) << i;
            board_.send({CAN_CODE});
            board_.send(answer(0x2A, {0x07, 0x03, 0xC8, static_cast<uint8_t>(i)}));
            if (board_.byte() == std::optional<uint8_t>(ACK_CODE)) ++acked;
        }
        // No fourth transmission.
        return std::make_pair(acked, board_.countFrames(0.8));
    });
    EXPECT_EQ(api_->softReset(), SapiResult{RECV_NOACK});
    EXPECT_EQ(peer.get(), std::make_pair(3, 0));
}

TEST_F(SapiExchange, ExtendedFramesThroughThePort) {
    api_->enableExtAPI();
    // Type 00, function 2A and 300 bytes; the length counts them, the CRC and one more (305),
    // the CRC covers the marker and the body.
    Bytes body{0x00, 0x2A};
    const Bytes payload = range(300, 9);
    body.insert(body.end(), payload.begin(), payload.end());
    const uint8_t marker = 0x00;
    const uint16_t crc = calcSigmaCRC16(calcSigmaCRC16(EXT_CRC_INIT, &marker, 1), body);
    Bytes frame{SOF_CODE, 0x00, 0x01, 0x31};
    frame.insert(frame.end(), body.begin(), body.end());
    frame.push_back(static_cast<uint8_t>(crc >> 8));
    frame.push_back(static_cast<uint8_t>(crc & 0xFF));

    board_.send(frame);
    EXPECT_EQ(api_->recvIncomingRequest(), resultOf({RECV_OK, 0, 0x01, 0x31}, body));
    EXPECT_EQ(board_.byte(), std::optional<uint8_t>(ACK_CODE));

    frame.back() ^= 0x01;
    board_.send(frame);
    EXPECT_EQ(api_->recvIncomingRequest(), SapiResult{RECV_INVALIDCRC});
    EXPECT_EQ(board_.byte(), std::optional<uint8_t>(NACK_CODE));
}

TEST_F(SapiExchange, StopCheckEndsTheFrameWaitAndTheAcknowledgementWait) {
    // Waits far longer than the test: only the check can end them early.
    api_->setRcvSofTimeout(30);
    api_->setReadTimeout(30);
    std::atomic<bool> stop{false};
    api_->setInterruptCheck([&] { return stop.load(); });
    const auto stopAfter = [&](double seconds) {
        stop = false;
        return std::async(std::launch::async, [&, seconds] {
            std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
            stop = true;
        });
    };
    auto stopper = stopAfter(0.3);
    auto start = Clock::now();
    EXPECT_EQ(api_->recvIncomingRequest(), SapiResult{RECV_NOSOF});
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
    stopper.get();

    // The request goes out once; the silent board's acknowledgement is not waited for.
    auto peer = std::async(std::launch::async, [&] { return board_.countFrames(1.0); });
    stopper = stopAfter(0.3);
    start = Clock::now();
    EXPECT_EQ(api_->softReset(), SapiResult{RECV_NOACK});
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 3.0);
    stopper.get();
    EXPECT_EQ(peer.get(), 1);
    // A stop that is already asked for sends nothing at all.
    EXPECT_EQ(api_->softReset(), SapiResult{RECV_NOACK});
    EXPECT_EQ(board_.countFrames(0.3), 0);
    EXPECT_DOUBLE_EQ(api_->port().getReadTimeout(), 30.0);
}

// A fresh port waits 1 s for a read (its device time-out) while its read time-out field says
// 3 s. Waiting for a frame must leave both as they were, also when a read raises: every later
// acknowledgement wait of the exchange is the device's second.
TEST(SapiTimeouts, FrameWaitsLeaveThePortTimeoutsAsTheyWere) {
    log::resetForTests();
    Board board;
    SerialAPICommand api(board.path(), 115200);
    ASSERT_TRUE(api.port().Open());
    const Port::ReadTimeouts fresh = api.port().readTimeouts();
    ASSERT_DOUBLE_EQ(fresh.read, 3.0);
    ASSERT_DOUBLE_EQ(fresh.device, 1.0);
    const auto same = [&](const char* when) {
        EXPECT_DOUBLE_EQ(api.port().readTimeouts().read, fresh.read) << when;
        EXPECT_DOUBLE_EQ(api.port().readTimeouts().device, fresh.device) << when;
    };

    api.setRcvSofTimeout(0.2);
    EXPECT_EQ(api.recvIncomingRequest(), SapiResult{RECV_NOSOF});
    same("after a frame wait");
    auto peer = std::async(std::launch::async, [&] { return board.countFrames(2.0); });
    const auto start = Clock::now();
    EXPECT_EQ(api.softReset(), SapiResult{RECV_NOACK});
    EXPECT_LT(std::chrono::duration<double>(Clock::now() - start).count(), 2.5);
    EXPECT_EQ(peer.get(), 1);

    for (const bool sliced : {false, true}) {
        Board gone;
        SerialAPICommand lost(gone.path(), 115200);
        ASSERT_TRUE(lost.port().Open());
        if (sliced) lost.setInterruptCheck([] { return false; });
        lost.setPortExcPolicy(true);
        gone.hangUp();
        EXPECT_THROW(lost.recvIncomingRequest(), ULXIOException) << sliced;
        EXPECT_DOUBLE_EQ(lost.port().readTimeouts().device, fresh.device) << sliced;
        EXPECT_DOUBLE_EQ(lost.port().readTimeouts().read, fresh.read) << sliced;
    }
    log::resetForTests();
}

TEST(SapiRetryDisplay, SpinnerFrames) {
    for (const auto& [left, frame] : std::vector<std::pair<int, std::string>>{
             {3, "*  "}, {2, " * "}, {1, "  *"}, {0, " * "}, {7, "*  "}}) {
        ::testing::internal::CaptureStdout();
        SerialAPICommand::simpRTryFun(left);
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_NE(out.find("Syncing with Vonu ('RST' btn?) [" + frame + "]"), std::string::npos)
            << left << ": " << out;
    }
}

}  // namespace
}  // namespace ulx::sapi
