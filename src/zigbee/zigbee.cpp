/*
 * Talks to a board through the custom frames and manufacturing tokens of its Zigbee NCP and
 * decodes the records that come back. Vendor requests mostly run through sendCommandUnSz(), which
 * wraps them in a custom frame and checks length, status and echo; sendCommandUnSzOptions() adds a
 * sub-command with an echo of its own. A few calls send a custom frame or a plain EZSP command
 * directly and judge the answer themselves. connect() comes before the other exchanges, since it
 * opens the port, resets the link and sets the protocol version. Failures come back as false, an
 * empty optional or a status code.
 */
#include "zigbee/zigbee.h"

#include <fmt/format.h>

#include <cinttypes>
#include <ctime>
#include <limits>

#include "base/byte_reader.h"
#include "base/crc16.h"
#include "platform/system_info.h"
#include "console/logging.h"
#include "base/utf8.h"
#include "programmer/board_record.h"
#include "programmer/image_loader.h"
#include "programmer/sign.h"

namespace ulx::zigbee {

namespace {

// The table and the SapiClass constants expand from the same list, so a name added there reaches
// both. Some values stand under two names, such as 0x1B and 0x49, so a search by value must settle
// which entry wins.
#define ULX_SAPI_TABLE_ENTRY(name, value) {#name, value},
const SapiNameValue kSapiTable[] = {ULX_SAPI_FUNC_IDS(ULX_SAPI_TABLE_ENTRY)};
#undef ULX_SAPI_TABLE_ENTRY

// The outcome byte of a vendor reply; a reply too short to hold it is a wrong length.
uint32_t outcomeCode(std::optional<uint8_t> byte) {
    // Callers take 0 as success, so a missing byte has to become an error code and not 0.
    return byte ? *byte : static_cast<uint32_t>(STATUS_WRONG_LENGTH);
}

std::string tabs(int count) {
    // A negative count cast to size_t would be a huge length and make the string constructor
    // throw, hence the clamp to 0.
    return std::string(count > 0 ? static_cast<size_t>(count) : 0, '\t');
}

}  // namespace

const SapiNameValue* SapiClass::table(size_t* count) {
    // The count may be null for a caller that wants just the pointer.
    if (count) *count = sizeof(kSapiTable) / sizeof(kSapiTable[0]);
    return kSapiTable;
}

// Filled by dynamic initialization, so initializers of statics in other source files must not rely
// on it. Look states up with find(): a state such as 4 has no entry, and at() would throw.
const std::map<uint64_t, std::string> LockClass::LKTEXT = {
    {LOCK_STATUS_UNLOCK, "UNLOCKED"},
    {LOCK_STATUS_DEBUG_LOCK, "DBG_LOCKED"},
    {LOCK_STATUS_APP_UNLOCK, "APP_LOCKED"},
    {LOCK_STATUS_FULL, "FULL_LOCKED"},
};

std::string formatLocalTime(uint64_t seconds) {
    const auto unknown = [seconds] { return fmt::format("UNKNOWN ({})", seconds); };
    // Compared before the cast: with a signed 32-bit time_t, 0x80000000 would otherwise turn
    // negative and print as a date before 1970.
    if (seconds > static_cast<uint64_t>(std::numeric_limits<std::time_t>::max())) return unknown();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!platform::localCalendarTime(t, tm)) return unknown();
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &tm);
    // strftime() returns 0 when the text does not fit, and the buffer's contents are then
    // unspecified.
    if (n == 0) return unknown();
    return std::string(buffer, n);
}

DeviceSnClass::DeviceSnClass(const Bytes& raw) : _raw(raw) {
    // Fields the record does not reach count as zero.
    ByteReader r(_raw);
    // The reads follow the record layout, 8 + 4 + 3 + 1 bytes, and take multi-byte fields as
    // little-endian: sequence bytes 25 26 27 (hex) give 0x272625, printed as 2565669.
    _record.parent_uuid = r.uintPadded(8);
    _record.time_stamp = r.uintPadded(4);
    _record.sequence = r.uintPadded(3);
    _record.crc8 = static_cast<uint8_t>(r.uintPadded(1));
    // The check is the XOR of the first 15 bytes, started from 0xFF. Bytes 0x19 to 0x27 XOR to
    // 0x18, which gives 0xE7, so a 16th byte of 0x28 fails. The start value also makes an all-zero
    // record invalid.
    uint8_t check = 0xFF;
    for (size_t i = 0; i < 15 && i < _raw.size(); ++i) check ^= _raw[i];
    // The size test is needed too: the zero that stands in for a missing check byte could match by
    // chance.
    _record.is_valid = _raw.size() >= SN_RECORD_SIZE && check == _record.crc8;
}

// An invalid record is printed with its fields all the same. The last line has no newline, so the
// caller has to end it.
std::string DeviceSnClass::toText(int left, int right) const {
    const std::string l = tabs(left);
    const std::string r = tabs(right);
    std::string text;
    text += l + "PRG. UUID: " + r + fmt::format("{:016x}", _record.parent_uuid) + "\n";
    text += l + "TIMESATMP: " + r + formatLocalTime(_record.time_stamp) + "\n";
    text += l + "SEQUENCE: " + r + fmt::format("{:06d}", _record.sequence) + "\n";
    text += l + "CRC8: \t" + r + fmt::format("{:02x}", _record.crc8) + "\n";
    text += l + "VALID: \t" + r + (_record.is_valid ? "YES" : "NO");
    return text;
}

std::optional<BoardInfo> parseZigbeeBoardInfo(const Bytes& data) {
    // The lock byte at offset 48 is the last field that is always present.
    if (data.size() < SapiClass::ULX_TARNWELL_INFOLEN) return std::nullopt;
    constexpr auto be = ByteOrder::Big;
    ByteReader r(data);
    BoardInfo info;
    // Each read starts where the one before ended, so the order is the layout: build_seq at offset
    // 2, build_ts at 6, hw_revision at 10, sdk_version at 12, chip_uuid at 16, the serial record
    // at 24, the bootloader fields at 40 and 44, the lock byte at 48.
    info.core_version = r.u16(be);
    info.build_seq = r.u32(be);
    info.build_ts = r.u32(be);
    info.hw_revision = r.u16(be);
    // Bytes 0D 0E 0F 10 therefore read as 0x100F0E0D.
    info.sdk_version = r.u32();  // the one little-endian field
    info.chip_uuid = r.u64(be);
    info.sn_raw = r.bytes(DeviceSnClass::SN_RECORD_SIZE);
    info.bootloader_version = r.u32(be);
    info.bootloader_crc32 = r.u32(be);
    info.lock_status = r.u8();
    // Bytes of se_version that the reply does not reach count as zero.
    info.se_version = r.uintPadded(4, be);
    // Has to come last, because it goes on with the same reader after se_version.
    readBoardInfoTail(r, be, info);
    return info;
}

ZigbeeClass::ZigbeeClass(uint8_t protocol_version, EzspTransport& transport)
    : _ezsp(protocol_version, transport) {}

bool ZigbeeClass::connect(const std::string& portname, uint32_t baudrate) {
    // A port that is already open is not opened again; the call then just repeats the reset and
    // the version exchange.
    if (!_bConnect) {
        if (!_ezsp.connect(portname, baudrate)) {
            log::critical("Connect port fail");
            return false;
        }
    }
    // Set before the reset because the port is open from here on. If the handshake fails, the next
    // connect() retries it without opening the port a second time.
    _bConnect = true;
    if (!_ezsp.reset()) return false;
    // EZSP wants the version command first after a reset, so these two steps cannot change places.
    if (!_ezsp.version()) {
        log::critical("Set version protocol fail");
        return false;
    }
    return true;
}

bool ZigbeeClass::disconnect() {
    if (!_ezsp.disconnect()) {
        log::critical("Disconnect - fail");
        return false;
    }
    // Cleared after a successful close; when closing fails, the flag stays true and connect() will
    // not reopen the port.
    _bConnect = false;
    return true;
}

EzspResult ZigbeeClass::sendCommandUnSz(uint8_t func_id, const Bytes& parameters) {
    Bytes payload;
    payload.reserve(parameters.size() + 1);
    payload.push_back(func_id);
    payload.insert(payload.end(), parameters.begin(), parameters.end());
    const EzspResult frame = _ezsp.customFrame(payload);
    if (frame.status != EMBER_SUCCESS) return frame;
    // Reply: status, length N of the rest, echo of the function ID, N - 1 result bytes.
    ByteReader r = frame.data ? ByteReader(*frame.data) : ByteReader();
    // The defaults let all three reads run; incomplete() below then catches a reply that was too
    // short for them.
    const uint8_t status = r.u8().value_or(0);
    const uint8_t length = r.u8().value_or(0);
    const uint8_t echo = r.u8().value_or(0);
    // N counts the echo, hence the + 1: a 49-byte result comes with N = 50. The length is tested
    // before the status, so a malformed reply is a wrong length whatever its status byte says.
    if (r.incomplete() || r.remaining() + 1 != length) {
        return EzspResult{STATUS_WRONG_LENGTH, std::nullopt};
    }
    if (status != 0) return EzspResult{status, std::nullopt};
    if (echo != func_id) return EzspResult{STATUS_RESPONSE_WRONG_CMD, std::nullopt};
    // Success always carries data, possibly with no bytes in it; callers dereference it without a
    // further test.
    return EzspResult{EMBER_SUCCESS, r.rest()};
}

std::optional<Bytes> ZigbeeClass::sendCommandUnSzOptions(uint8_t sub_command,
                                                         const Bytes& parameters) {
    Bytes request;
    request.reserve(parameters.size() + 1);
    request.push_back(sub_command);
    request.insert(request.end(), parameters.begin(), parameters.end());
    const EzspResult result = sendCommandUnSz(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS, request);
    if (result.status != EMBER_SUCCESS) {
        log::critical("FUNC_ID_ULX_SERIAL_API_OPTIONS: sub 0x%08X ezsp: 0x%08X",
                      static_cast<unsigned>(sub_command), static_cast<unsigned>(result.status));
        return std::nullopt;
    }
    // Reply: the echo of the sub-command, then its result.
    ByteReader r(*result.data);
    // An empty optional is unequal to any value, so a result without bytes is reported as a
    // mismatch too.
    if (r.u8() != sub_command) {
        log::critical("FUNC_ID_ULX_SERIAL_API_OPTIONS: sub 0x%08X - does not match",
                      static_cast<unsigned>(sub_command));
        return std::nullopt;
    }
    return r.rest();
}

std::optional<Bytes> ZigbeeClass::readNVM(uint32_t address, uint16_t size) {
    Bytes request;
    // Just the low 24 bits are sent: address 0x1000010 would be read as 0x000010.
    appendInt(request, address & 0xFFFFFF, 3, true);
    appendInt(request, size, 2, true);
    EzspResult result = sendCommandUnSz(SapiClass::FUNC_ID_NVM_EXT_READ_LONG_BUFFER, request);
    if (result.status != EMBER_SUCCESS) {
        log::critical("Invalid readNVM: 0x%08X", static_cast<unsigned>(result.status));
        return std::nullopt;
    }
    // The explicit move avoids a copy, since a member of a local object is not moved implicitly on
    // return.
    return std::move(result.data);
}

uint32_t ZigbeeClass::flashWrite(uint32_t address, const Bytes& data) {
    Bytes request;
    // Room for the 3 address bytes and 2 length bytes that precede the data.
    request.reserve(data.size() + 5);
    appendInt(request, address & 0xFFFFFF, 3, true);
    appendInt(request, data.size(), 2, true);
    request.insert(request.end(), data.begin(), data.end());
    return sendCommandUnSz(SapiClass::FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, request).status;
}

bool ZigbeeClass::writeNVM(uint32_t address, const Bytes& data) {
    const uint32_t status = flashWrite(address, data);
    if (status != EMBER_SUCCESS) {
        log::critical("Invalid writeNVM: 0x%08X", static_cast<unsigned>(status));
        return false;
    }
    return true;
}

std::optional<BoardInfo> ZigbeeClass::getBoardInfo() {
    // Asks for exactly the shortest record the parser takes, so a reply of that length leaves
    // se_version at 0.
    const auto data = readNVM(SapiClass::ULX_TARNWELL_INFOADDR, SapiClass::ULX_TARNWELL_INFOLEN);
    if (!data) return std::nullopt;
    return parseZigbeeBoardInfo(*data);
}

std::optional<Bytes> ZigbeeClass::mfgToken(uint8_t token_id, uint8_t expected_length) {
    const EzspResult result = _ezsp.command(EZSP_GET_MFG_TOKEN, Bytes{token_id});
    // The first byte of the response is the token's length; it stays in the returned bytes, so the
    // token's content starts at index 1.
    if (result.status != EMBER_SUCCESS || !result.data || result.data->empty() ||
        (*result.data)[0] != expected_length) {
        return std::nullopt;
    }
    return result.data;
}

std::optional<std::string> ZigbeeClass::mfgText(uint8_t token_id) {
    // mfgToken() never returns an empty buffer, so size() - 1 below cannot wrap around.
    const auto token = mfgToken(token_id, MFG_STRING_LENGTH);
    if (!token) return std::nullopt;
    // Length byte, then the text; bytes that are not well-formed UTF-8 are left out.
    return decodeUtf8(token->data() + 1, token->size() - 1, Utf8Invalid::Drop);
}

std::optional<std::string> ZigbeeClass::getManufacturing() { return mfgText(MFG_TOKEN_STRING); }

std::optional<std::string> ZigbeeClass::getBoardName() { return mfgText(MFG_TOKEN_BOARD_NAME); }

std::optional<std::string> ZigbeeClass::getInstallationCode() {
    const auto token = mfgToken(MFG_TOKEN_INSTALLATION_CODE, MFG_INSTALLATION_CODE_LENGTH);
    if (!token) return std::nullopt;
    // The code is bytes 3 to 18; a response that stops short of them has none.
    ByteReader r(*token);
    // Passes over the length byte and the two bytes after it.
    r.skip(3);
    const auto code = r.view(16);
    if (!code) return std::nullopt;
    return hexString(*code);
}

bool ZigbeeClass::uart(uint32_t baudrate) {
    const auto result = sendCommandUnSzOptions(
        SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_ULTRA_USART, ulx_int_toarr(baudrate, 4));
    if (!result) return false;
    ByteReader r(*result);
    const uint32_t code = outcomeCode(r.u8());
    if (code != 0) {
        log::critical("Change baudrate: 0x%08X", code);
        return false;
    }
    return true;
}

bool ZigbeeClass::pti(uint8_t mode, uint32_t baudrate) {
    // With the bytes added by the two send methods, the payload is F8 0A 01, the mode, then 4
    // bytes of baud rate.
    Bytes request{SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI_SET, mode};
    appendInt(request, baudrate, 4);
    const auto result =
        sendCommandUnSzOptions(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI, request);
    if (!result) return false;
    // Reply: the sub-command and mode echoed, then the outcome.
    ByteReader r(*result);
    // A reply too short for the skip gives an empty optional, which outcomeCode() turns into the
    // wrong-length code.
    const uint32_t code = outcomeCode(r.skip(2) ? r.u8() : std::nullopt);
    if (code != 0) {
        log::critical("Change pti: 0x%08X", code);
        return false;
    }
    return true;
}

bool ZigbeeClass::radiotest(uint8_t mode, uint8_t region, uint8_t channel, uint8_t power,
                            uint32_t duration) {
    Bytes request{mode, region, channel, power};
    appendInt(request, duration, 4, true);
    const auto result =
        sendCommandUnSzOptions(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_MODEM_SET, request);
    if (!result) return false;
    ByteReader r(*result);
    const uint32_t code = outcomeCode(r.u8());
    if (code != 0) {
        log::critical("Rail mode: invalid parametr: 0x%08X", code);
        return false;
    }
    return true;
}

std::optional<uint32_t> ZigbeeClass::loadFileFunc(const std::string& filename, uint32_t address,
                                                  std::optional<uint64_t> image_base_min,
                                                  std::optional<uint64_t> image_base_max,
                                                  std::optional<uint64_t> page_size, bool boot,
                                                  size_t chunk, const ContainerCheck& check) {
    // A firmware with a smaller write buffer refuses the first larger write: the board's
    // answer is expected then, and not a failure of the load.
    const ChunkFallback smaller{LOAD_CHUNK, [this](uint32_t at, const Bytes& piece) {
                                    // Uses flashWrite() because writeNVM() would log the expected
                                    // refusal as critical.
                                    return flashWrite(at, piece) == EMBER_SUCCESS;
                                }};
    // The writes follow each other at once: each one's closing acknowledgement goes out with
    // the next write.
    struct HeldAcknowledgements {
        EzspTransport& transport;
        explicit HeldAcknowledgements(EzspTransport& t) : transport(t) {
            transport.holdAcknowledgements(true);
        }
        // Runs whether loadImageFile() returns or throws, so the last acknowledgement is not left
        // waiting.
        ~HeldAcknowledgements() {
            // Destructors are noexcept by default; an exception leaving this one would end the
            // program.
            try {
                transport.holdAcknowledgements(false);
            } catch (...) {
                // The port has logged it; the next exchange meets the same fault.
            }
        }
    } held(_ezsp.transport());
    // The flash write names its address in 3 bytes.
    return loadImageFile(
        filename, address, image_base_min, image_base_max, page_size, boot,
        {chunk, kAddressSpace24,
         [this](uint32_t at, const Bytes& piece) { return writeNVM(at, piece); }, smaller},
        check);
}

// The board restarts to install the image, so a missing answer is the expected outcome.
bool ZigbeeClass::update(uint32_t address) {
    // The result is inverted: true means that no valid reply came back, whatever the cause, and a
    // reply with the matching echo gives false.
    return !sendCommandUnSzOptions(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_UPDATE_APP,
                                   ulx_int_toarr(address, 4));
}

bool ZigbeeClass::se(uint32_t address) {
    return !sendCommandUnSzOptions(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_SE,
                                   ulx_int_toarr(address, 4));
}

bool ZigbeeClass::bootloader(uint32_t address) {
    Bytes payload{SapiClass::FUNC_ID_ULX_BOOTLOADER_FLASH};
    appendInt(payload, address, 4);
    // Judged by the frame status alone; the status, length and echo bytes of a vendor reply are
    // not examined here.
    return _ezsp.customFrame(payload).status == EMBER_SUCCESS;
}

bool ZigbeeClass::softReset() {
    // The expected answer is a reset acknowledgement in place of a reply frame, so even
    // EMBER_SUCCESS counts as failure here.
    return _ezsp.customFrame(Bytes{SapiClass::FUNC_ID_SERIAL_API_SOFT_RESET}).status ==
           STATUS_RESPONSE_RST_ACK;
}

bool ZigbeeClass::setRadioPower_raw(uint8_t value) {
    const EzspResult result =
        _ezsp.customFrame(Bytes{SapiClass::FUNC_ID_SERIAL_API_SETUP, 4, value, 0});
    // In the reply layout of sendCommandUnSz(), index 4 is the second result byte. Non-zero means
    // success here, the reverse of outcomeCode().
    return result.status == EMBER_SUCCESS && result.data && result.data->size() > 4 &&
           (*result.data)[4] != 0;
}

bool ZigbeeClass::setRadioPower_dBm(int8_t power) {
    // The cast keeps the two's complement bit pattern: -10 dBm is sent as 0xF6.
    return _ezsp.command(EZSP_SET_RADIO_POWER, Bytes{static_cast<uint8_t>(power)}).status ==
           EMBER_SUCCESS;
}

}  // namespace ulx::zigbee
