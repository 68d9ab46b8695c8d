#include "open_thread/open_thread.h"

#include "base/board_ids.h"
#include "console/logging.h"
#include "console/output.h"
#include "console/ulx_aux.h"
#include "programmer/board_record.h"
#include "programmer/image_loader.h"
#include "programmer/sign.h"

namespace ulx::open_thread {

namespace {

using Spinel = SpinelProtocolInterface;

// ASCII text of the bytes, bytes above 0x7F left out.
std::string asciiText(const Bytes& bytes) {
    std::string text;
    text.reserve(bytes.size());
    for (const uint8_t b : bytes) {
        // Zero bytes are kept, so they take part in the comparison in test().
        if (b <= 0x7F) text.push_back(static_cast<char>(b));
    }
    return text;
}

}  // namespace

std::optional<BoardInfo> parseOpenThreadBoardInfo(const Bytes& value) {
    // The fixed fields below take 8 + 4 + 4 + 4 + 8 + 1 = 29 bytes, exactly this minimum, so they
    // are all present once the check passes. What follows them is left to readBoardInfoTail.
    if (value.size() < OpenThreadClass::BOARD_INFO_MIN) return std::nullopt;
    ByteReader r(value);
    BoardInfo info;
    info.chip_uuid = r.u64();
    info.sdk_version = r.u32();
    info.bootloader_version = r.u32();
    info.se_version = r.u32();
    info.time_stamp = r.u64();
    info.lock_status = r.u8();
    readBoardInfoTail(r, ByteOrder::Little, info);
    return info;
}

OpenThreadClass::OpenThreadClass(SpinelTransport& transport) : _spinel(transport) {}

// Opens the port only if it is not already open, but resets the board every time.
bool OpenThreadClass::connect(const std::string& portname, uint32_t baudrate) {
    if (!_bConnect) {
        if (!_spinel.connect(portname, baudrate)) {
            log::critical("Connect port fail");
            return false;
        }
    }
    // Set before the reset, so a failed reset returns false with the port still marked open.
    // Calling connect again then only repeats the reset, and disconnect is still needed to close
    // the port.
    _bConnect = true;
    return _spinel.reset();
}

bool OpenThreadClass::disconnect() {
    if (!_spinel.disconnect()) {
        log::critical("Disconnect - fail");
        return false;
    }
    // Reached only on success; after a failed disconnect the flag stays true and connect will not
    // reopen the port.
    _bConnect = false;
    return true;
}

// The two payload bytes are major and minor: 4 and 3 give "4.3". Any failure gives an empty
// string.
std::string OpenThreadClass::getVersionSpinel() {
    const SpinelResult result = _spinel.getProp(Spinel::PROP_PROTOCOL_VERSION, {}, 2);
    if (result.status != STATUS_SUCCESS || !result.payload || result.payload->size() != 2) {
        return "";
    }
    return std::to_string((*result.payload)[0]) + "." + std::to_string((*result.payload)[1]);
}

std::string OpenThreadClass::getVersionNcp() {
    const SpinelResult result = _spinel.getProp(Spinel::PROP_NCP_VERSION);
    if (result.status != STATUS_SUCCESS || !result.payload) return "";
    return asciiText(*result.payload);
}

// True only if the filtered text equals the probe id in full; a longer reply that merely begins
// with it fails.
bool OpenThreadClass::test() {
    const SpinelResult result = _spinel.getProp(Spinel::SPINEL_PROP_VENDOR_PROBE, {}, PROBE_LENGTH);
    if (result.status != STATUS_SUCCESS || !result.payload) return false;
    return asciiText(*result.payload) == kFirmwareProbeId;
}

std::optional<BoardInfo> OpenThreadClass::getBoardInfo() {
    const SpinelResult result = _spinel.getProp(Spinel::SPINEL_PROP_VENDOR_BOARD_INFO);
    if (result.status != STATUS_SUCCESS || !result.payload) return std::nullopt;
    return parseOpenThreadBoardInfo(*result.payload);
}

// The property value is the 4-byte address followed directly by the data, so a full 96-byte piece
// makes a 100-byte value. A failure is printed here, so callers need only act on the false.
bool OpenThreadClass::writeNVM(uint32_t addr, const Bytes& data) {
    Bytes value = ulx_int_toarr(addr, 4);
    value.insert(value.end(), data.begin(), data.end());
    const SpinelResult result = _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_FLASH, value);
    if (result.status != STATUS_SUCCESS) {
        endStatusLine();  // the progress bar of the write
        output::failureLine(spinelResultToText(result));
        output::flush();
        return false;
    }
    return true;
}

// The time-out belongs to the shared Spinel interface, so it is put back before the result is
// judged; otherwise later requests would run with this one. A plain STATUS_SUCCESS returns false
// here.
bool OpenThreadClass::softReset(double timeout) {
    const double saved = _spinel.getTimeout();
    _spinel.setTimeout(timeout);
    const SpinelResult result = _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_SOFT_RESET);
    _spinel.setTimeout(saved);
    // The board answers by announcing its software reset.
    return result.status == STATUS_LAST_STATUS && result.status_setProp &&
           *result.status_setProp == Spinel::SPINEL_STATUS_RESET_SOFTWARE;
}

// Unlike se() and update(), this one expects an ordinary success answer.
bool OpenThreadClass::bootloader(uint32_t addr) {
    return _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_UPDATE_BOOTLOADER, ulx_int_toarr(addr, 4))
               .status == STATUS_SUCCESS;
}

// The board restarts to install the image, so anything but a plain success is expected.
bool OpenThreadClass::se(uint32_t addr) {
    // A time-out therefore counts as true. The result says that the board did not answer in the
    // ordinary way, not that the image was installed.
    return _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_UPDATE_SE, ulx_int_toarr(addr, 4)).status !=
           STATUS_SUCCESS;
}

// Inverted in the same way as se(): STATUS_SUCCESS gives false.
bool OpenThreadClass::update(uint32_t addr) {
    return _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_UPDATE, ulx_int_toarr(addr, 4)).status !=
           STATUS_SUCCESS;
}

bool OpenThreadClass::uart(uint32_t uart) {
    return _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_UART, ulx_int_toarr(uart, 4)).status ==
           STATUS_SUCCESS;
}

// The loader handles the file and the placement, and calls back into writeNVM for each piece; the
// bool returned there tells it whether the piece was written. The port must already be connected.
std::optional<uint32_t> OpenThreadClass::loadFileFunc(const std::string& filename, uint32_t adress,
                                                      std::optional<uint64_t> image_base_min,
                                                      std::optional<uint64_t> image_base_max,
                                                      std::optional<uint64_t> page_size, bool boot,
                                                      const ContainerCheck& check) {
    // The flash write names its address in 4 bytes: staging areas given as absolute flash
    // addresses lie above 16 MiB.
    return loadImageFile(filename, adress, image_base_min, image_base_max, page_size, boot,
                         {LOAD_CHUNK, kAddressSpace32,
                          [this](uint32_t at, const Bytes& piece) { return writeNVM(at, piece); }},
                         check);
}

bool OpenThreadClass::radiotest(uint8_t mode, uint8_t region, uint8_t ch, uint8_t power,
                                uint32_t t) {
    // The board gets 8 bytes told apart by position alone: four single-byte settings, then t in 4
    // bytes.
    Bytes value{mode, region, ch, power};
    appendInt(value, t, 4, true);
    return _spinel.setProp(Spinel::SPINEL_PROP_VENDOR_RAIL_MODEM, value).status == STATUS_SUCCESS;
}

}  // namespace ulx::open_thread
