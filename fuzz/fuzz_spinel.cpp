// libFuzzer entry point for the Spinel replies of the OpenThread RCP and the board's vendor
// properties: the fuzz input is the reply frame that the transport hands back to one request
// of OpenThreadClass (the first byte picks it). Each input is also tried behind a value-is
// header for the property asked for, which takes the fuzzer into the value decoding. Besides
// the sanitizers it checks the packed-integer decoder and what a success promises.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet_log.h"
#include "open_thread/open_thread.h"
#include "open_thread/spinel.h"

namespace {

using namespace ulx::open_thread;
using ulx::Bytes;
using Spinel = SpinelProtocolInterface;

class FuzzTransport : public SpinelTransport {
  public:
    FuzzTransport(const Bytes& reply, bool shaped) : reply_(reply), shaped_(shaped) {}
    bool connect(const std::string&, uint32_t) override { return true; }
    bool disconnect() override { return false; }
    void send(const Bytes& frame) override { last_ = frame; }
    SpinelTransportResponse response() override {
        if (!shaped_) return {STATUS_SUCCESS, reply_};
        // Value-is for the key of the request (a set is answered on the last-status key).
        Bytes r{0x81, 0x06};
        const auto cmd =
            Spinel::_decode(last_.size() > 1 ? Bytes(last_.begin() + 1, last_.end()) : Bytes{});
        const auto key = cmd ? Spinel::_decode(cmd->rest) : std::nullopt;
        uint64_t k = key ? key->value : 0;
        if (cmd && cmd->value == Spinel::CMD_PROP_VALUE_SET) k = Spinel::SPINEL_PROP_LAST_STATUS;
        const Bytes packed = Spinel::_encode(k);
        r.insert(r.end(), packed.begin(), packed.end());
        r.insert(r.end(), reply_.begin(), reply_.end());
        return {STATUS_SUCCESS, r};
    }
    void setTimeout(double s) override { timeout_ = s; }
    double getTimeout() const override { return timeout_; }

  private:
    Bytes reply_;
    Bytes last_;
    bool shaped_;
    double timeout_ = 1.0;
};

void run(uint8_t op, const Bytes& reply, bool shaped) {
    FuzzTransport transport(reply, shaped);
    OpenThreadClass ot(transport);
    switch (op % 9) {
        case 0: {
            const std::string v = ot.getVersionSpinel();
            if (!v.empty() && v.find('.') == std::string::npos) std::abort();
            break;
        }
        case 1: {
            for (const char c : ot.getVersionNcp()) {
                if (static_cast<unsigned char>(c) > 0x7F) std::abort();
            }
            break;
        }
        case 2:
            (void)ot.test();
            break;
        case 3: {
            const auto info = ot.getBoardInfo();
            if (info && !info->chip_uuid) std::abort();
            break;
        }
        case 4:
            (void)ot.softReset();
            break;
        case 5:
            (void)ot.uart(115200);
            (void)ot.bootloader(0x1000);
            break;
        case 6:
            (void)ot.radiotest(1, 2, 3, 4, 0x01020304);
            break;
        case 7:
            (void)ot.update(0x78000);
            (void)ot.se(0x78000);
            break;
        default: {
            Spinel spinel(transport);
            const SpinelResult r =
                spinel.getProp(op, {}, op & 0x20 ? std::optional<size_t>(2) : std::nullopt);
            (void)spinelResultToText(r);
            break;
        }
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ulx::fuzz::quietLog();
    if (size < 1) return 0;
    const Bytes reply(data + 1, data + size);

    // Packed integers: the rest is what follows the bytes taken, and small values come back.
    if (const auto d = Spinel::_decode(reply)) {
        if (d->rest.size() >= reply.size() ||
            !std::equal(d->rest.begin(), d->rest.end(),
                        reply.end() - static_cast<long>(d->rest.size())))
            std::abort();
        if (d->value < (1ull << 56)) {
            const auto again = Spinel::_decode(Spinel::_encode(d->value));
            if (!again || again->value != d->value || !again->rest.empty()) std::abort();
        }
    } else if (!reply.empty()) {
        std::abort();
    }

    run(data[0], reply, false);
    run(data[0], reply, true);
    return 0;
}
