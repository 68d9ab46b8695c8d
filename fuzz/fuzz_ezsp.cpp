// libFuzzer entry point for the EZSP replies of the Zigbee NCP and the board's vendor replies
// inside them: the fuzz input is the reply frame that the transport hands back to one request
// of ZigbeeClass (the first byte picks the request). Random bytes rarely carry the right
// sequence number, frame ID and vendor header, so each input is also tried with those put
// right, which takes the fuzzer into the vendor decoding and the board record.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "fuzz_quiet_log.h"
#include "zigbee/ezsp.h"
#include "zigbee/zigbee.h"

namespace {

using namespace ulx::zigbee;
using ulx::Bytes;

// A transport whose every response is the given frame; with `repair`, the EZSP header is made
// to answer the request just written.
class FuzzTransport : public EzspTransport {
  public:
    FuzzTransport(const Bytes& reply, bool repair, uint8_t frame_type)
        : reply_(reply), repair_(repair), frame_type_(frame_type) {}
    bool connect(const std::string&, uint32_t) override { return true; }
    bool disconnect() override { return true; }
    bool reset() override { return true; }
    bool write(const Bytes& frame) override {
        last_ = frame;
        return true;
    }
    EzspTransportResponse response() override {
        Bytes r = reply_;
        if (repair_ && last_.size() >= 5 && r.size() >= 5) {
            r[0] = last_[0];
            r[3] = last_[3];
            r[4] = last_[4];
        }
        return {EMBER_SUCCESS, frame_type_, r};
    }

  private:
    Bytes reply_;
    Bytes last_;
    bool repair_;
    uint8_t frame_type_;
};

// Puts a plausible vendor header (status 0, length of the rest, echo of func) after the EZSP
// header and the custom-frame length byte.
Bytes vendorShaped(Bytes r, uint8_t func) {
    constexpr size_t kAt = EZSP_EXTENDED_HEADER_SIZE;
    if (r.size() < kAt + 3) return r;
    r[kAt] = 0;
    r[kAt + 1] = static_cast<uint8_t>(r.size() - kAt - 2);
    r[kAt + 2] = func;
    return r;
}

void run(uint8_t op, const Bytes& reply, bool repair, uint8_t frame_type) {
    FuzzTransport transport(reply, repair, frame_type);
    ZigbeeClass zigbee(13, transport);
    switch (op % 12) {
        case 0:
            (void)zigbee.getManufacturing();
            break;
        case 1:
            (void)zigbee.getBoardName();
            break;
        case 2:
            (void)zigbee.getInstallationCode();
            break;
        case 3: {
            const auto info = zigbee.getBoardInfo();
            if (info && (!info->sn_raw || info->sn_raw->size() != 16)) std::abort();
            break;
        }
        case 4: {
            const auto data = zigbee.readNVM(0x1000, 16);
            // What came back is the tail of the reply.
            if (data && data->size() + EZSP_EXTENDED_HEADER_SIZE + 3 > reply.size()) std::abort();
            break;
        }
        case 5:
            (void)zigbee.uart(115200);
            break;
        case 6:
            (void)zigbee.pti(1, 115200);
            break;
        case 7:
            (void)zigbee.radiotest(1, 2, 3, 4, 5);
            break;
        case 8:
            (void)zigbee.update(0x78000);
            (void)zigbee.se(0x78000);
            break;
        case 9:
            (void)zigbee.writeNVM(0x1000, Bytes(48, 0xA5));
            (void)zigbee.bootloader(0x1000);
            break;
        case 10:
            (void)zigbee.softReset();
            (void)zigbee.setRadioPower_raw(3);
            (void)zigbee.setRadioPower_dBm(-3);
            break;
        default:
            // The version handshake reads the legacy reply.
            (void)zigbee.connect("hgghghg");
            break;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    ulx::fuzz::quietLog();
    if (size < 2) return 0;
    const uint8_t op = data[0];
    const uint8_t frame_type = (data[1] & 0x80) ? data[1] & 0x07 : FRAME_TYPE_DATA;
    const Bytes reply(data + 2, data + size);

    (void)ezspParseResponseHeader(reply);
    (void)ezspParseVersionResponse(reply);
    run(op, reply, false, frame_type);
    run(op, reply, true, frame_type);
    const uint8_t func = (op & 0x10) ? SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS
                                     : SapiClass::FUNC_ID_NVM_EXT_READ_LONG_BUFFER;
    run(op, vendorShaped(reply, func), true, frame_type);
    return 0;
}
