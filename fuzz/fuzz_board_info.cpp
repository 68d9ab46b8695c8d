// libFuzzer entry point for the board records: the Zigbee NCP's BoardInfo record, the
// OpenThread RCP's BoardInfo value and the serial-number record, with its report text.
// Besides the sanitizers it checks the size rules: no record below the shortest layout, the
// optional keys only when their bytes are there, and a serial number of 16 bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "open_thread/open_thread.h"
#include "zigbee/zigbee.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    using ulx::Bytes;
    const Bytes in(data, data + size);

    const auto zb = ulx::zigbee::parseZigbeeBoardInfo(in);
    if (zb.has_value() != (size >= ulx::zigbee::SapiClass::ULX_TARNWELL_INFOLEN)) std::abort();
    if (zb) {
        if (!zb->sn_raw || zb->sn_raw->size() != 16 || zb->lock_status != in[48]) std::abort();
        if (zb->image_base_min.has_value() != (size >= 63)) std::abort();
        if (zb->crc32_key_update.has_value() != (size >= 70)) std::abort();
        if (zb->chip_name && !zb->family_name) std::abort();
        const ulx::zigbee::DeviceSnClass sn(*zb->sn_raw);
        if (sn.toText(2, 2).empty()) std::abort();
    }

    const auto ot = ulx::open_thread::parseOpenThreadBoardInfo(in);
    if (ot.has_value() != (size >= ulx::open_thread::OpenThreadClass::BOARD_INFO_MIN)) std::abort();
    if (ot) {
        if (ot->lock_status != in[28] || ot->sn_raw) std::abort();
        if (ot->page_size.has_value() != (size >= 39)) std::abort();
        if (ot->b_user_data_valid && size < 46) std::abort();
    }

    // The serial-number record of any length, with tabs of any count.
    const ulx::zigbee::DeviceSnClass sn(in);
    const int tabs = size > 0 ? static_cast<int>(static_cast<int8_t>(data[0])) % 8 : 2;
    (void)sn.toText(tabs, -tabs);
    if (sn.record().is_valid && size < 16) std::abort();
    return 0;
}
