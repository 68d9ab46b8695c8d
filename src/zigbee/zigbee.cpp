#include "zigbee/zigbee.h"

#include <fmt/format.h>

#include <cinttypes>
#include <ctime>
#include <limits>

#include "common/crc16.h"
#include "common/logging.h"
#include "programmer/image_loader.h"
#include "programmer/sign.h"

namespace ulx::zigbee {

namespace {

#define ULX_SAPI_TABLE_ENTRY(name, value) {#name, value},
const SapiNameValue kSapiTable[] = {ULX_SAPI_FUNC_IDS(ULX_SAPI_TABLE_ENTRY)};
#undef ULX_SAPI_TABLE_ENTRY

// Length of a well-formed UTF-8 sequence starting at data[i], or 0 when it is ill-formed.
size_t utf8SequenceLength(const Bytes& data, size_t i) {
    const uint8_t lead = data[i];
    if (lead < 0x80) return 1;
    size_t length = 0;
    uint8_t low = 0x80, high = 0xBF;  // allowed range of the second byte
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        if (lead == 0xE0) low = 0xA0;
        if (lead == 0xED) high = 0x9F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        if (lead == 0xF0) low = 0x90;
        if (lead == 0xF4) high = 0x8F;
    } else {
        return 0;
    }
    if (i + length > data.size()) return 0;
    if (data[i + 1] < low || data[i + 1] > high) return 0;
    for (size_t k = 2; k < length; ++k) {
        if (data[i + k] < 0x80 || data[i + k] > 0xBF) return 0;
    }
    return length;
}

// UTF-8 text of the bytes, with every byte that is not part of a valid sequence left out.
std::string decodeUtf8Lossy(const Bytes& data) {
    std::string text;
    size_t i = 0;
    while (i < data.size()) {
        const size_t length = utf8SequenceLength(data, i);
        if (length == 0) {
            ++i;
            continue;
        }
        text.append(reinterpret_cast<const char*>(data.data() + i), length);
        i += length;
    }
    return text;
}

std::string tabs(int count) {
    return std::string(count > 0 ? static_cast<size_t>(count) : 0, '\t');
}

}  // namespace

const SapiNameValue* SapiClass::table(size_t* count) {
    if (count) *count = sizeof(kSapiTable) / sizeof(kSapiTable[0]);
    return kSapiTable;
}

const std::map<uint64_t, std::string> LockClass::LKTEXT = {
    {LOCK_STATUS_UNLOCK, "UNLOCKED"},
    {LOCK_STATUS_DEBUG_LOCK, "DBG_LOCKED"},
    {LOCK_STATUS_APP_UNLOCK, "APP_LOCKED"},
    {LOCK_STATUS_FULL, "FULL_LOCKED"},
};

std::string formatLocalTime(uint64_t seconds) {
    const auto unknown = [seconds] { return fmt::format("UNKNOWN ({})", seconds); };
    if (seconds > static_cast<uint64_t>(std::numeric_limits<std::time_t>::max())) return unknown();
    const std::time_t t = static_cast<std::time_t>(seconds);
    std::tm tm{};
    if (!localtime_r(&t, &tm)) return unknown();
    char buffer[64];
    const size_t n = std::strftime(buffer, sizeof(buffer), "%Y-%m-%dT%H:%M:%S", &tm);
    if (n == 0) return unknown();
    return std::string(buffer, n);
}

DeviceSnClass::DeviceSnClass(const Bytes& raw) : _raw(raw) {
    const uint8_t* d = _raw.data();
    const size_t n = _raw.size();
    _record.parent_uuid = ulx_costruct_int(d, n, 8);
    _record.time_stamp = n > 8 ? ulx_costruct_int(d + 8, n - 8, 4) : 0;
    _record.sequence = n > 12 ? ulx_costruct_int(d + 12, n - 12, 3) : 0;
    _record.crc8 = n > 15 ? d[15] : 0;
    uint8_t check = 0xFF;
    for (size_t i = 0; i < 15 && i < n; ++i) check ^= d[i];
    _record.is_valid = n >= SN_RECORD_SIZE && check == _record.crc8;
}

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
    const uint8_t* d = data.data();
    const size_t n = data.size();
    const auto be = [d, n](size_t offset, size_t width) {
        return offset < n ? ulx_costruct_int(d + offset, n - offset, width, true) : 0;
    };
    BoardInfo info;
    info.core_version = be(0, 2);
    info.build_seq = be(2, 4);
    info.build_ts = be(6, 4);
    info.hw_revision = be(10, 2);
    info.sdk_version = ulx_costruct_int(d + 12, n - 12, 4);  // the one little-endian field
    info.chip_uuid = be(16, 8);
    info.sn_raw = Bytes(data.begin() + 24, data.begin() + 40);
    info.bootloader_version = be(40, 4);
    info.bootloader_crc32 = be(44, 4);
    info.lock_status = d[48];
    // Bytes of se_version that the reply does not reach count as zero.
    info.se_version = be(49, 4);
    if (n >= 63) {
        info.image_base_min = be(53, 4);
        info.image_base_max = be(57, 4);
        info.page_size = be(61, 2);
    }
    if (n >= 65) {
        info.family_name = ULXProgSign::familyName(d[63]);
        if (info.family_name) info.chip_name = ULXProgSign::chipName(d[63], d[64]);
    }
    if (n >= 70) {
        info.crc32_key_update = be(65, 4);
        if (d[69] & 0x01) info.b_user_data_valid = true;
        if (d[69] & 0x02) info.b_user_data_pin_valid = true;
    }
    return info;
}

ZigbeeClass::ZigbeeClass(uint8_t protocol_version, EzspTransport& transport)
    : _ezsp(protocol_version, transport) {}

bool ZigbeeClass::connect(const std::string& portname, uint32_t baudrate) {
    if (!_bConnect) {
        if (!_ezsp.connect(portname, baudrate)) {
            log::critical("Connect port fail");
            return false;
        }
    }
    _bConnect = true;
    if (!_ezsp.reset()) return false;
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
    const Bytes& p = frame.data ? *frame.data : Bytes{};
    if (p.size() < 3 || p.size() - 2 != p[1]) return EzspResult{STATUS_WRONG_LENGTH, std::nullopt};
    if (p[0] != 0) return EzspResult{p[0], std::nullopt};
    if (p[2] != func_id) return EzspResult{STATUS_RESPONSE_WRONG_CMD, std::nullopt};
    return EzspResult{EMBER_SUCCESS, Bytes(p.begin() + 3, p.end())};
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
    const Bytes& data = *result.data;
    if (data.empty() || data[0] != sub_command) {
        log::critical("FUNC_ID_ULX_SERIAL_API_OPTIONS: sub 0x%08X - does not match",
                      static_cast<unsigned>(sub_command));
        return std::nullopt;
    }
    return Bytes(data.begin() + 1, data.end());
}

std::optional<Bytes> ZigbeeClass::readNVM(uint32_t address, uint16_t size) {
    Bytes request;
    appendInt(request, address & 0xFFFFFF, 3, true);
    appendInt(request, size, 2, true);
    EzspResult result = sendCommandUnSz(SapiClass::FUNC_ID_NVM_EXT_READ_LONG_BUFFER, request);
    if (result.status != EMBER_SUCCESS) {
        log::critical("Invalid readNVM: 0x%08X", static_cast<unsigned>(result.status));
        return std::nullopt;
    }
    return std::move(result.data);
}

bool ZigbeeClass::writeNVM(uint32_t address, const Bytes& data) {
    Bytes request;
    request.reserve(data.size() + 5);
    appendInt(request, address & 0xFFFFFF, 3, true);
    appendInt(request, data.size(), 2, true);
    request.insert(request.end(), data.begin(), data.end());
    const EzspResult result =
        sendCommandUnSz(SapiClass::FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, request);
    if (result.status != EMBER_SUCCESS) {
        log::critical("Invalid writeNVM: 0x%08X", static_cast<unsigned>(result.status));
        return false;
    }
    return true;
}

std::optional<BoardInfo> ZigbeeClass::getBoardInfo() {
    const auto data = readNVM(SapiClass::ULX_TARNWELL_INFOADDR, SapiClass::ULX_TARNWELL_INFOLEN);
    if (!data) return std::nullopt;
    return parseZigbeeBoardInfo(*data);
}

std::optional<Bytes> ZigbeeClass::mfgToken(uint8_t token_id, uint8_t expected_length) {
    const EzspResult result = _ezsp.command(EZSP_GET_MFG_TOKEN, Bytes{token_id});
    if (result.status != EMBER_SUCCESS || !result.data || result.data->empty() ||
        (*result.data)[0] != expected_length) {
        return std::nullopt;
    }
    return result.data;
}

std::optional<std::string> ZigbeeClass::mfgText(uint8_t token_id) {
    const auto token = mfgToken(token_id, MFG_STRING_LENGTH);
    if (!token) return std::nullopt;
    return decodeUtf8Lossy(Bytes(token->begin() + 1, token->end()));
}

std::optional<std::string> ZigbeeClass::getManufacturing() { return mfgText(MFG_TOKEN_STRING); }

std::optional<std::string> ZigbeeClass::getBoardName() { return mfgText(MFG_TOKEN_BOARD_NAME); }

std::optional<std::string> ZigbeeClass::getInstallationCode() {
    const auto token = mfgToken(MFG_TOKEN_INSTALLATION_CODE, MFG_INSTALLATION_CODE_LENGTH);
    // The code is bytes 3 to 18; a response that stops short of them has none.
    if (!token || token->size() < 19) return std::nullopt;
    std::string text;
    for (size_t i = 3; i < 19; ++i) text += fmt::format("{:02X}", (*token)[i]);
    return text;
}

bool ZigbeeClass::uart(uint32_t baudrate) {
    const auto result = sendCommandUnSzOptions(
        SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_ULTRA_USART, ulx_int_toarr(baudrate, 4));
    if (!result) return false;
    const uint32_t code =
        result->empty() ? static_cast<uint32_t>(STATUS_WRONG_LENGTH) : (*result)[0];
    if (code != 0) {
        log::critical("Change baudrate: 0x%08X", code);
        return false;
    }
    return true;
}

bool ZigbeeClass::pti(uint8_t mode, uint32_t baudrate) {
    Bytes request{SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI_SET, mode};
    appendInt(request, baudrate, 4);
    const auto result =
        sendCommandUnSzOptions(SapiClass::FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI, request);
    if (!result) return false;
    const uint32_t code =
        result->size() < 3 ? static_cast<uint32_t>(STATUS_WRONG_LENGTH) : (*result)[2];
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
    const uint32_t code =
        result->empty() ? static_cast<uint32_t>(STATUS_WRONG_LENGTH) : (*result)[0];
    if (code != 0) {
        log::critical("Rail mode: invalid parametr: 0x%08X", code);
        return false;
    }
    return true;
}

std::optional<uint32_t> ZigbeeClass::loadFileFunc(const std::string& filename, uint32_t address,
                                                  std::optional<uint64_t> image_base_min,
                                                  std::optional<uint64_t> image_base_max,
                                                  std::optional<uint64_t> page_size, bool boot) {
    return loadImageFile(filename, address, image_base_min, image_base_max, page_size, boot,
                         LOAD_CHUNK,
                         [this](uint32_t at, const Bytes& chunk) { return writeNVM(at, chunk); });
}

// The board restarts to install the image, so a missing answer is the expected outcome.
bool ZigbeeClass::update(uint32_t address) {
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
    return _ezsp.customFrame(payload).status == EMBER_SUCCESS;
}

bool ZigbeeClass::softReset() {
    return _ezsp.customFrame(Bytes{SapiClass::FUNC_ID_SERIAL_API_SOFT_RESET}).status ==
           STATUS_RESPONSE_RST_ACK;
}

bool ZigbeeClass::setRadioPower_raw(uint8_t value) {
    const EzspResult result =
        _ezsp.customFrame(Bytes{SapiClass::FUNC_ID_SERIAL_API_SETUP, 4, value, 0});
    return result.status == EMBER_SUCCESS && result.data && result.data->size() > 4 &&
           (*result.data)[4] != 0;
}

bool ZigbeeClass::setRadioPower_dBm(int8_t power) {
    return _ezsp.command(EZSP_SET_RADIO_POWER, Bytes{static_cast<uint8_t>(power)}).status ==
           EMBER_SUCCESS;
}

}  // namespace ulx::zigbee
