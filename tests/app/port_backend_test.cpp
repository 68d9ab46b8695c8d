// A flow runs over any Port: the CPC reset and version reads of link bring-up, over a port whose
// backend is a scripted secondary in this process instead of a device. A read gets what it asked
// for and, as the bytes happen to have arrived, all the rest of a reply, none of it, or part of
// it; the link must read the same from each.
#include <gtest/gtest.h>

#include <chrono>
#include <deque>
#include <thread>

#include "base/bytes.h"
#include "console/logging.h"
#include "cpc/cpc.h"
#include "cpc/frame.h"
#include "support/process.h"
#include "transport/port_backend.h"
#include "transport/ulx_serialport.h"

namespace ulx {
namespace {

Bytes hex(const std::string& text) {
    Bytes out;
    for (size_t i = 0; i + 1 < text.size(); i += 3)
        out.push_back(static_cast<uint8_t>(std::stoul(text.substr(i, 2), nullptr, 16)));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

Bytes le32(uint32_t v) { return ulx_int_toarr(v, 4); }

// One frame of the secondary, put together with the codec's header and checksums.
Bytes frameOf(uint8_t endpoint, uint8_t control, const Bytes& payload) {
    const bool supervisory = (control >> 6) == cpc::SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY;
    const bool fcs = !(supervisory && payload.empty());
    return cpc::finishFrame(
        cpc::frameHeader(endpoint, payload.size() + (fcs ? cpc::SLI_CPC_HDLC_FCS_SIZE : 0),
                         control),
        payload, fcs);
}

// A system reply: command, sequence byte, body length, body.
Bytes sysEnv(uint8_t cmd, uint8_t seq, const Bytes& body) {
    Bytes env{cmd, seq, static_cast<uint8_t>(body.size()), static_cast<uint8_t>(body.size() >> 8)};
    env.insert(env.end(), body.begin(), body.end());
    return env;
}

Bytes resetReply() { return frameOf(0, 0xC4, sysEnv(1, 0, le32(0))); }

// The secondary's acknowledgement of the tool's I-frame tool_seq, and its property reply.
Bytes propReply(uint8_t tool_seq, uint32_t prop, const Bytes& value) {
    return cat({frameOf(0, static_cast<uint8_t>(0x80 | ((tool_seq + 1) % 8)), {}),
                frameOf(0, static_cast<uint8_t>(tool_seq << 4),
                        sysEnv(6, tool_seq, cat({le32(prop), value})))});
}

enum class Delivery { Whole, Exact, Uneven };

// The scripted secondary: the n-th frame the tool writes is answered with the n-th reply, which
// its reads then hand out as the delivery says. A read with too little to give returns what
// there is after a short wait, as a quiet line does after its read time-out.
class ScriptedSecondary : public PortBackend {
  public:
    ScriptedSecondary(PortState& port, std::vector<Bytes> replies, Delivery delivery,
                      std::vector<Bytes>& written)
        : PortBackend(port), replies_(std::move(replies)), delivery_(delivery), written_(written) {}

    bool open(bool) override {
        port_.opened = true;
        return true;
    }
    bool write(const Bytes& data, size_t, size_t) override {
        if (written_.size() < replies_.size()) {
            const Bytes& reply = replies_[written_.size()];
            pending_.insert(pending_.end(), reply.begin(), reply.end());
        }
        written_.push_back(data);
        return true;
    }
    std::optional<Bytes> read(size_t n, size_t max) override {
        if (pending_.size() < n) std::this_thread::sleep_for(std::chrono::milliseconds(2));
        size_t k = std::min(pending_.size(), max);
        if (delivery_ == Delivery::Exact) k = std::min(k, n);
        if (delivery_ == Delivery::Uneven) k = std::min(k, n + (n + 1) / 2);
        Bytes out(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(k));
        return out;
    }
    size_t inWaiting() override { return pending_.size(); }
    bool close() override { return true; }
    bool setBaudrate(uint32_t) override { return true; }
    bool set9bMode(bool) override { return true; }
    bool setDTR(bool) override { return true; }

  private:
    const std::vector<Bytes> replies_;
    const Delivery delivery_;
    std::vector<Bytes>& written_;
    std::deque<uint8_t> pending_;
};

// The log of one test, at info level, in a file of its own.
struct InfoLog {
    InfoLog() {
        log::resetForTests();
        configured = log::configure(log::Level::INFO, "%(levelname)s %(message)s", path());
    }
    ~InfoLog() { log::resetForTests(); }
    std::string path() const { return dir.file("log"); }
    std::string text() const { return testing::readFile(path()); }
    testing::TempDir dir;
    bool configured = false;
};

class FlowOverAnyPort : public ::testing::TestWithParam<Delivery> {};

TEST_P(FlowOverAnyPort, ResetAndVersionsOfLinkBringUp) {
    const InfoLog log;
    ASSERT_TRUE(log.configured);
    const Bytes cpc_version = cat({le32(4), le32(3), le32(2)});
    std::vector<Bytes> written;
    const std::vector<Bytes> replies = {
        // The reset's confirmation, then what the restarted secondary announces.
        cat({resetReply(), resetReply()}),
        propReply(0, cpc::CpcClass::PROP_PROTOCOL_VERSION, {0x04}),
        {},  // the tool's acknowledgement
        propReply(1, cpc::CpcClass::PROP_SECONDARY_CPC_VERSION, cpc_version),
    };
    const Delivery delivery = GetParam();
    auto port = std::make_unique<Port>(
        "scripted",
        [&](PortState& state) {
            return std::make_unique<ScriptedSecondary>(state, replies, delivery, written);
        },
        115200, false, false);
    EXPECT_EQ(port->deviceName(), "scripted");
    EXPECT_FALSE(port->bridged());
    ASSERT_TRUE(port->Open());

    cpc::CpcClass link;
    ASSERT_TRUE(link.connect(std::move(port)));
    EXPECT_TRUE(link.port()->raiseErrors());  // the link's policy, as on any port
    EXPECT_TRUE(link.systemReset());
    EXPECT_EQ(link.systemGetProtocolVersion(), "4.0");
    EXPECT_EQ(link.systemGetCpcVersion(), "4.3.2");
    EXPECT_TRUE(link.disconnect(0));

    // The tool's side of the exchange, as on a serial line.
    ASSERT_EQ(written.size(), 5u);
    EXPECT_EQ(written[0], hex("14 00 06 00 C4 34 A6 01 00 00 00 B4 76"));
    EXPECT_EQ(written[1], hex("14 00 0A 00 08 95 CB 02 00 04 00 01 00 00 00 B3 FF"));
    EXPECT_EQ(written[2], frameOf(0, 0x81, {}));
    EXPECT_EQ(written[4], frameOf(0, 0x82, {}));
    const std::string text = log.text();
    EXPECT_NE(text.find("INFO SerialPort.Write(scripted): 14 00 06 00 C4 34 A6 01 00 00 00 B4 76\n"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find("INFO Port scripted has been closed!"), std::string::npos) << text;
    EXPECT_EQ(text.find("ERROR"), std::string::npos) << text;
}

INSTANTIATE_TEST_SUITE_P(Deliveries, FlowOverAnyPort,
                         ::testing::Values(Delivery::Whole, Delivery::Exact,
                                           Delivery::Uneven));

// The port's error policy holds over a backend of its own: a closed port refuses, a failing
// backend is logged under the operation and raises its text.
class FailingLine : public PortBackend {
  public:
    using PortBackend::PortBackend;
    bool open(bool) override {
        port_.opened = true;
        return true;
    }
    bool write(const Bytes&, size_t, size_t) override { throw std::runtime_error("line cut"); }
    std::optional<Bytes> read(size_t, size_t) override { throw std::runtime_error("line cut"); }
    size_t inWaiting() override { throw std::runtime_error("line cut"); }
    bool close() override { return true; }
    bool setBaudrate(uint32_t) override { throw std::runtime_error("refused"); }
    bool set9bMode(bool) override { return true; }
    bool setDTR(bool) override { return true; }
};

TEST(PortOverABackend, FailuresFollowTheErrorPolicy) {
    const InfoLog log;
    ASSERT_TRUE(log.configured);
    const auto make = [](PortState& s) { return std::make_unique<FailingLine>(s); };
    Port loud("cut", make, 115200, false, true);
    try {
        loud.Read(1);
        ADD_FAILURE() << "no error raised";
    } catch (const ULXSerialPortException& e) {
        EXPECT_STREQ(e.what(), "Port is not open");
    }
    ASSERT_TRUE(loud.Open());
    EXPECT_THROW(loud.Write({1}), ULXSerialPortException);
    EXPECT_THROW(loud.discardInput(), ULXSerialPortException);
    EXPECT_THROW(loud.setBaudrate(9600), ULXSerialPortException);
    Port quiet("cut", make, 115200, false, false);
    ASSERT_TRUE(quiet.Open());
    EXPECT_EQ(quiet.Read(2), Bytes{});
    EXPECT_EQ(quiet.inWaiting(), 0u);
    const std::string text = log.text();
    for (const char* label : {"Port.Write", "Port.inWaiting", "Port.setBaudrate", "Port.Read"})
        EXPECT_NE(text.find(std::string("***Exception ") + label + ":"), std::string::npos) << text;
    EXPECT_NE(text.find("\nline cut"), std::string::npos) << text;
}

}  // namespace
}  // namespace ulx
