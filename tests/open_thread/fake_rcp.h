// An RCP behind a scripted transport: it records the frames sent and answers from a queue of
// whole Spinel frames; with none queued the endpoint stays silent (the CPC failure).
#pragma once

#include <deque>
#include <string>
#include <vector>

#include "open_thread/spinel.h"
#include "open_thread/spinel_transport.h"
#include "open_thread/status.h"

namespace ulx::open_thread::fakes {

class FakeRcp : public SpinelTransport {
  public:
    using Spinel = SpinelProtocolInterface;

    bool connect(const std::string&, uint32_t) override {
        ++connects;
        return true;
    }
    bool disconnect() override { return false; }
    void send(const Bytes& frame) override {
        sent.push_back(frame);
        timeouts_at_send.push_back(timeout);
    }
    SpinelTransportResponse response() override {
        if (replies.empty()) return {STATUS_CPC, std::nullopt};
        SpinelTransportResponse r{STATUS_SUCCESS, replies.front()};
        replies.pop_front();
        return r;
    }
    void setTimeout(double seconds) override { timeout = seconds; }
    double getTimeout() const override { return timeout; }

    // A value-is reply for a property.
    void value(uint64_t key, const Bytes& value) {
        Bytes frame{0x81, 0x06};
        const Bytes packed = Spinel::_encode(key);
        frame.insert(frame.end(), packed.begin(), packed.end());
        frame.insert(frame.end(), value.begin(), value.end());
        replies.push_back(frame);
    }
    // A status reply to a property set.
    void status(uint64_t status) {
        value(Spinel::SPINEL_PROP_LAST_STATUS, Spinel::_encode(status));
    }
    // The value part of the last property request (after header, command and key).
    Bytes lastValue() const {
        const Bytes& f = sent.back();
        const auto key = Spinel::_decode(Bytes(f.begin() + 2, f.end()));
        return key->rest;
    }

    std::vector<Bytes> sent;
    std::vector<double> timeouts_at_send;
    std::deque<Bytes> replies;
    double timeout = 1.0;
    int connects = 0;
};

}  // namespace ulx::open_thread::fakes
