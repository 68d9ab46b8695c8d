// Board access over the Zigbee NCP endpoint: the board's vendor command set inside EZSP custom
// frames, the manufacturing tokens, the board information record, the serial-number record
// and the lock states.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "base/board_info.h"
#include "base/bytes.h"
#include "programmer/image_loader.h"
#include "zigbee/ezsp.h"
#include "zigbee/ezsp_transport.h"
#include "zigbee/status.h"

namespace ulx::zigbee {

// Function IDs of the Z-Wave Serial API, carried by the board's vendor requests.
// clang-format off
#define ULX_SAPI_FUNC_IDS(X) \
    X(FUNC_ID_SERIAL_API_GET_INIT_DATA, 0x02) \
    X(FUNC_ID_SERIAL_API_APPL_NODE_INFORMATION, 0x03) \
    X(FUNC_ID_APPLICATION_COMMAND_HANDLER, 0x04) \
    X(FUNC_ID_ZW_GET_CONTROLLER_CAPABILITIES, 0x05) \
    X(FUNC_ID_SERIAL_API_SET_TIMEOUTS, 0x06) \
    X(FUNC_ID_SERIAL_API_GET_CAPABILITIES, 0x07) \
    X(FUNC_ID_SERIAL_API_SOFT_RESET, 0x08) \
    X(FUNC_ID_ZW_GET_PROTOCOL_VERSION, 0x09) \
    X(FUNC_ID_SERIAL_API_STARTED, 0x0A) \
    X(FUNC_ID_SERIAL_API_SETUP, 0x0B) \
    X(FUNC_ID_SERIAL_API_APPL_NODE_INFORMATION_CMD_CLASSES, 0x0C) \
    X(FUNC_ID_ZW_SEND_DATA_EX, 0x0E) \
    X(FUNC_ID_ZW_SEND_DATA_MULTI_EX, 0x0F) \
    X(FUNC_ID_ZW_SET_RF_RECEIVE_MODE, 0x10) \
    X(FUNC_ID_ZW_SET_SLEEP_MODE, 0x11) \
    X(FUNC_ID_ZW_SEND_NODE_INFORMATION, 0x12) \
    X(FUNC_ID_ZW_SEND_DATA, 0x13) \
    X(FUNC_ID_ZW_SEND_DATA_MULTI, 0x14) \
    X(FUNC_ID_ZW_GET_VERSION, 0x15) \
    X(FUNC_ID_ZW_SEND_DATA_ABORT, 0x16) \
    X(FUNC_ID_ZW_RF_POWER_LEVEL_SET, 0x17) \
    X(FUNC_ID_ZW_SEND_DATA_META, 0x18) \
    X(FUNC_ID_ZW_RESERVED_SD, 0x19) \
    X(FUNC_ID_ZW_RESERVED_SDM, 0x1A) \
    X(FUNC_ID_ZW_RESERVED_SRI, 0x1B) \
    X(FUNC_ID_ZW_SET_ROUTING_INFO, 0x1B) \
    X(FUNC_ID_ZW_GET_RANDOM, 0x1C) \
    X(FUNC_ID_ZW_RANDOM, 0x1D) \
    X(FUNC_ID_ZW_RF_POWER_LEVEL_REDISCOVERY_SET, 0x1E) \
    X(FUNC_ID_MEMORY_GET_ID, 0x20) \
    X(FUNC_ID_MEMORY_GET_BYTE, 0x21) \
    X(FUNC_ID_MEMORY_PUT_BYTE, 0x22) \
    X(FUNC_ID_MEMORY_GET_BUFFER, 0x23) \
    X(FUNC_ID_MEMORY_PUT_BUFFER, 0x24) \
    X(FUNC_ID_SERIAL_API_GET_APPL_HOST_MEMORY_OFFSET, 0x25) \
    X(FUNC_ID_DEBUG_OUTPUT, 0x26) \
    X(FUNC_ID_AUTO_PROGRAMMING, 0x27) \
    X(FUNC_ID_NVR_GET_VALUE, 0x28) \
    X(FUNC_ID_NVM_GET_ID, 0x29) \
    X(FUNC_ID_NVM_EXT_READ_LONG_BUFFER, 0x2A) \
    X(FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, 0x2B) \
    X(FUNC_ID_NVM_EXT_READ_LONG_BYTE, 0x2C) \
    X(FUNC_ID_NVM_EXT_WRITE_LONG_BYTE, 0x2D) \
    X(FUNC_ID_NVM_BACKUP_RESTORE, 0x2E) \
    X(FUNC_ID_ZW_NVR_GET_APP_VALUE, 0x2F) \
    X(FUNC_ID_CLOCK_SET, 0x30) \
    X(FUNC_ID_CLOCK_GET, 0x31) \
    X(FUNC_ID_CLOCK_CMP, 0x32) \
    X(FUNC_ID_RTC_TIMER_CREATE, 0x33) \
    X(FUNC_ID_RTC_TIMER_READ, 0x34) \
    X(FUNC_ID_RTC_TIMER_DELETE, 0x35) \
    X(FUNC_ID_RTC_TIMER_CALL, 0x36) \
    X(FUNC_ID_CLEAR_TX_TIMERS, 0x37) \
    X(FUNC_ID_GET_TX_TIMERS, 0x38) \
    X(FUNC_ID_ZW_CLEAR_NETWORK_STATS, 0x39) \
    X(FUNC_ID_ZW_GET_NETWORK_STATS, 0x3A) \
    X(FUNC_ID_ZW_GET_BACKGROUND_RSSI, 0x3B) \
    X(FUNC_ID_ZW_SET_LISTEN_BEFORE_TALK_THRESHOLD, 0x3C) \
    X(FUNC_ID_ZW_REMOVE_NODE_ID_FROM_NETWORK, 0x3F) \
    X(FUNC_ID_ZW_SET_LEARN_NODE_STATE, 0x40) \
    X(FUNC_ID_ZW_GET_NODE_PROTOCOL_INFO, 0x41) \
    X(FUNC_ID_ZW_SET_DEFAULT, 0x42) \
    X(FUNC_ID_ZW_NEW_CONTROLLER, 0x43) \
    X(FUNC_ID_ZW_REPLICATION_COMMAND_COMPLETE, 0x44) \
    X(FUNC_ID_ZW_REPLICATION_SEND_DATA, 0x45) \
    X(FUNC_ID_ZW_ASSIGN_RETURN_ROUTE, 0x46) \
    X(FUNC_ID_ZW_DELETE_RETURN_ROUTE, 0x47) \
    X(FUNC_ID_ZW_REQUEST_NODE_NEIGHBOR_UPDATE, 0x48) \
    X(FUNC_ID_ZW_APPLICATION_UPDATE, 0x49) \
    X(FUNC_ID_ZW_APPLICATION_CONTROLLER_UPDATE, 0x49) \
    X(FUNC_ID_ZW_ADD_NODE_TO_NETWORK, 0x4A) \
    X(FUNC_ID_ZW_REMOVE_NODE_FROM_NETWORK, 0x4B) \
    X(FUNC_ID_ZW_CREATE_NEW_PRIMARY, 0x4C) \
    X(FUNC_ID_ZW_CONTROLLER_CHANGE, 0x4D) \
    X(FUNC_ID_ZW_RESERVED_FN, 0x4E) \
    X(FUNC_ID_ZW_ASSIGN_PRIORITY_RETURN_ROUTE, 0x4F) \
    X(FUNC_ID_ZW_SET_LEARN_MODE, 0x50) \
    X(FUNC_ID_ZW_ASSIGN_SUC_RETURN_ROUTE, 0x51) \
    X(FUNC_ID_ZW_ENABLE_SUC, 0x52) \
    X(FUNC_ID_ZW_REQUEST_NETWORK_UPDATE, 0x53) \
    X(FUNC_ID_ZW_SET_SUC_NODE_ID, 0x54) \
    X(FUNC_ID_ZW_DELETE_SUC_RETURN_ROUTE, 0x55) \
    X(FUNC_ID_ZW_GET_SUC_NODE_ID, 0x56) \
    X(FUNC_ID_ZW_SEND_SUC_ID, 0x57) \
    X(FUNC_ID_ZW_ASSIGN_PRIORITY_SUC_RETURN_ROUTE, 0x58) \
    X(FUNC_ID_ZW_REDISCOVERY_NEEDED, 0x59) \
    X(FUNC_ID_ZW_REQUEST_NODE_NEIGHBOR_UPDATE_OPTION, 0x5A) \
    X(FUNC_ID_ZW_SUPPORT9600_ONLY, 0x5B) \
    X(FUNC_ID_ZW_REQUEST_NEW_ROUTE_DESTINATIONS, 0x5C) \
    X(FUNC_ID_ZW_IS_NODE_WITHIN_DIRECT_RANGE, 0x5D) \
    X(FUNC_ID_ZW_EXPLORE_REQUEST_INCLUSION, 0x5E) \
    X(FUNC_ID_ZW_EXPLORE_REQUEST_EXCLUSION, 0x5F) \
    X(FUNC_ID_ZW_REQUEST_NODE_INFO, 0x60) \
    X(FUNC_ID_ZW_REMOVE_FAILED_NODE_ID, 0x61) \
    X(FUNC_ID_ZW_IS_FAILED_NODE_ID, 0x62) \
    X(FUNC_ID_ZW_REPLACE_FAILED_NODE, 0x63) \
    X(FUNC_ID_ZW_SET_ROUTING_MAX_6_00, 0x65) \
    X(FUNC_ID_ZW_IS_PRIMARY_CTRL, 0x66) \
    X(FUNC_ID_ZW_AES_ECB, 0x67) \
    X(FUNC_ID_TIMER_START, 0x70) \
    X(FUNC_ID_TIMER_RESTART, 0x71) \
    X(FUNC_ID_TIMER_CANCEL, 0x72) \
    X(FUNC_ID_TIMER_CALL, 0x73) \
    X(FUNC_ID_ZW_FIRMWARE_UPDATE_NVM, 0x78) \
    X(FUNC_ID_GET_ROUTING_TABLE_LINE, 0x80) \
    X(FUNC_ID_GET_TX_COUNTER, 0x81) \
    X(FUNC_ID_RESET_TX_COUNTER, 0x82) \
    X(FUNC_ID_STORE_NODEINFO, 0x83) \
    X(FUNC_ID_STORE_HOMEID, 0x84) \
    X(FUNC_ID_LOCK_ROUTE_RESPONSE, 0x90) \
    X(TRANSMIT_ROUTED_ATTEMPT, 0x08) \
    X(FUNC_ID_ZW_SEND_DATA_ROUTE_DEMO, 0x91) \
    X(FUNC_ID_ZW_GET_PRIORITY_ROUTE, 0x92) \
    X(FUNC_ID_ZW_SET_PRIORITY_ROUTE, 0x93) \
    X(FUNC_ID_ZW_GET_LAST_WORKING_ROUTE, 0x92) \
    X(FUNC_ID_ZW_SET_LAST_WORKING_ROUTE, 0x93) \
    X(FUNC_ID_SERIAL_API_TEST, 0x95) \
    X(FUNC_ID_SERIAL_API_EXT, 0x98) \
    X(FUNC_ID_ZW_SECURITY_SETUP, 0x9C) \
    X(FUNC_ID_APPLICATION_SECURITY_EVENT, 0x9D) \
    X(FUNC_ID_SERIAL_API_APPL_SLAVE_NODE_INFORMATION, 0xA0) \
    X(FUNC_ID_APPLICATION_SLAVE_COMMAND_HANDLER, 0xA1) \
    X(FUNC_ID_ZW_SEND_SLAVE_NODE_INFORMATION, 0xA2) \
    X(FUNC_ID_ZW_SEND_SLAVE_DATA, 0xA3) \
    X(FUNC_ID_ZW_SET_SLAVE_LEARN_MODE, 0xA4) \
    X(FUNC_ID_ZW_GET_VIRTUAL_NODES, 0xA5) \
    X(FUNC_ID_ZW_IS_VIRTUAL_NODE, 0xA6) \
    X(FUNC_ID_ZW_RESERVED_SSD, 0xA7) \
    X(FUNC_ID_APPLICATION_COMMAND_HANDLER_BRIDGE, 0xA8) \
    X(FUNC_ID_ZW_SEND_DATA_BRIDGE, 0xA9) \
    X(FUNC_ID_ZW_SEND_DATA_META_BRIDGE, 0xAA) \
    X(FUNC_ID_ZW_SEND_DATA_MULTI_BRIDGE, 0xAB) \
    X(FUNC_ID_PWR_SETSTOPMODE, 0xB0) \
    X(FUNC_ID_PWR_CLK_PD, 0xB1) \
    X(FUNC_ID_PWR_CLK_PUP, 0xB2) \
    X(FUNC_ID_PWR_SELECT_CLK, 0xB3) \
    X(FUNC_ID_ZW_SET_WUT_TIMEOUT, 0xB4) \
    X(FUNC_ID_ZW_IS_WUT_KICKED, 0xB5) \
    X(FUNC_ID_ZW_WATCHDOG_ENABLE, 0xB6) \
    X(FUNC_ID_ZW_WATCHDOG_DISABLE, 0xB7) \
    X(FUNC_ID_ZW_WATCHDOG_KICK, 0xB8) \
    X(FUNC_ID_ZW_SET_EXT_INT_LEVEL, 0xB9) \
    X(FUNC_ID_ZW_INT_EXT_LEVEL_SET, 0xB9) \
    X(FUNC_ID_ZW_RF_POWER_LEVEL_GET, 0xBA) \
    X(FUNC_ID_ZW_GET_NEIGHBOR_COUNT, 0xBB) \
    X(FUNC_ID_ZW_ARE_NODES_NEIGHBOURS, 0xBC) \
    X(FUNC_ID_ZW_TYPE_LIBRARY, 0xBD) \
    X(FUNC_ID_ZW_SEND_TEST_FRAME, 0xBE) \
    X(FUNC_ID_ZW_GET_PROTOCOL_STATUS, 0xBF) \
    X(FUNC_ID_ZW_SET_PROMISCUOUS_MODE, 0xD0) \
    X(FUNC_ID_PROMISCUOUS_APPLICATION_COMMAND_HANDLER, 0xD1) \
    X(FUNC_ID_ZW_WATCHDOG_START, 0xD2) \
    X(FUNC_ID_ZW_WATCHDOG_STOP, 0xD3) \
    X(FUNC_ID_ZW_SET_ROUTING_MAX, 0xD4) \
    X(FUNC_ID_ZW_GET_ROUTING_MAX, 0xD5) \
    X(FUNC_ID_PM_STAY_AWAKE, 0xD7) \
    X(FUNC_ID_PM_CANCEL, 0xD8) \
    X(FUNC_ID_ZW_NETWORK_MANAGEMENT_SET_MAX_INCLUSION_REQUEST_INTERVALS, 0xD6) \
    X(FUNC_ID_ZW_INITIATE_SHUTDOWN, 0xD9) \
    X(FUNC_ID_SERIAL_API_GET_LR_NODES, 0xDA) \
    X(FUNC_ID_GET_LR_CHANNEL, 0xDB) \
    X(FUNC_ID_SET_LR_CHANNEL, 0xDC) \
    X(FUNC_ID_ZW_SET_LR_VIRTUAL_IDS, 0xDD) \
    X(FUNC_ID_GET_DCDC_CONFIG, 0xDE) \
    X(FUNC_ID_SET_DCDC_CONFIG, 0xDF) \
    X(FUNC_ID_ZW_NUNIT_CMD, 0xE0) \
    X(FUNC_ID_ZW_NUNIT_INIT, 0xE1) \
    X(FUNC_ID_ZW_NUNIT_LIST, 0xE2) \
    X(FUNC_ID_ZW_NUNIT_RUN, 0xE3) \
    X(FUNC_ID_ZW_NUNIT_END, 0xE4) \
    X(FUNC_ID_ENABLE_RADIO_PTI, 0xE7) \
    X(FUNC_ID_GET_RADIO_PTI, 0xE8) \
    X(FUNC_ID_SEND_NOP, 0xE9) \
    X(FUNC_ID_SERIAL_API_POWER_MANAGEMENT, 0xEE) \
    X(FUNC_ID_SERIAL_API_READY, 0xEF) \
    X(FUNC_ID_PROPRIETARY_0, 0xF0) \
    X(FUNC_ID_PROPRIETARY_1, 0xF1) \
    X(FUNC_ID_PROPRIETARY_2, 0xF2) \
    X(FUNC_ID_PROPRIETARY_3, 0xF3) \
    X(FUNC_ID_PROPRIETARY_4, 0xF4) \
    X(FUNC_ID_PROPRIETARY_5, 0xF5) \
    X(FUNC_ID_PROPRIETARY_6, 0xF6) \
    X(FUNC_ID_PROPRIETARY_7, 0xF7) \
    X(FUNC_ID_PROPRIETARY_8, 0xF8) \
    X(FUNC_ID_PROPRIETARY_9, 0xF9) \
    X(FUNC_ID_PROPRIETARY_A, 0xFA) \
    X(FUNC_ID_PROPRIETARY_B, 0xFB) \
    X(FUNC_ID_PROPRIETARY_C, 0xFC) \
    X(FUNC_ID_PROPRIETARY_D, 0xFD) \
    X(FUNC_ID_PROPRIETARY_E, 0xFE) \
    X(FUNC_ID_UNKNOWN, 0xFF)
// clang-format on

struct SapiNameValue {
    // Points to a string literal made by the macro's # operator, so it lives for the whole run and
    // must not be freed.
    const char* name;
    // Not unique within the table: FUNC_ID_SERIAL_API_SOFT_RESET and TRANSMIT_ROUTED_ATTEMPT are
    // both 0x08, for example.
    uint8_t value;
};

// Function IDs as compile-time constants, with a name table for use at run time. The members are
// all static, so no object is needed. The board's own identifiers are not in the table:
// FUNC_ID_ULX_BOOTLOADER_FLASH is found there as FUNC_ID_PROPRIETARY_4.
class SapiClass {
  public:
// Turns a list entry into a constant: X(FUNC_ID_NVM_GET_ID, 0x29) becomes static constexpr uint8_t
// FUNC_ID_NVM_GET_ID = 0x29. IDs have to fit one byte, because each is sent as a single payload
// byte.
#define ULX_SAPI_DECLARE_ID(name, value) static constexpr uint8_t name = value;
    ULX_SAPI_FUNC_IDS(ULX_SAPI_DECLARE_ID)
#undef ULX_SAPI_DECLARE_ID

    // The board's own identifiers.
    static constexpr uint8_t FUNC_ID_ULX_BOOTLOADER_FLASH = FUNC_ID_PROPRIETARY_4;
    // Function ID 0xF8, under which the board groups its options. sendCommandUnSzOptions() puts it
    // first and one of the sub-commands below directly after it.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS = FUNC_ID_PROPRIETARY_8;
    // Sent by uart() with a 4-byte baud rate; the first result byte is the outcome, 0 for success.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_ULTRA_USART = 5;
    // Sent by pti(). It needs a further operation byte after it, such as
    // FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI_SET.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI = 10;
    // Sent by radiotest() with 8 parameter bytes: mode, region, channel, power and a 4-byte
    // duration.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_MODEM_SET = 11;
    // Sent by se() with a 4-byte address.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_SE = 12;
    // Sent by update() with a 4-byte address.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_UPDATE_APP = 15;
    // An operation within the PTI sub-command, not a sub-command itself, so its small value cannot
    // clash with those above.
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI_SET = 1;
    static constexpr uint8_t FUNC_ID_ULX_SERIAL_API_OPTIONS_PTI_GET = 2;
    // Fits in 24 bits, so the address mask in readNVM() leaves it unchanged.
    static constexpr uint32_t ULX_TARNWELL_INFOADDR = 0xFFFF00;
    // Both the size that getBoardInfo() asks for and the least that parseZigbeeBoardInfo()
    // accepts. It covers offsets 0 to 48, so a change here moves both limits together.
    static constexpr uint16_t ULX_TARNWELL_INFOLEN = 49;

    // Every Serial API name, in table order.
    static const SapiNameValue* table(size_t* count);
};

// Lock states of the chip and their display texts.
class LockClass {
  public:
    // These values are compared with the lock byte at offset 48 of the board record.
    static constexpr uint8_t LOCK_STATUS_UNLOCK = 0;
    static constexpr uint8_t LOCK_STATUS_DEBUG_LOCK = 1;
    // LKTEXT shows this state as "APP_LOCKED".
    static constexpr uint8_t LOCK_STATUS_APP_UNLOCK = 2;
    static constexpr uint8_t LOCK_STATUS_FULL = 3;
    // Has no entry for values above 3, so a caller must be ready for a lookup that finds nothing.
    static const std::map<uint64_t, std::string> LKTEXT;
};

// A Unix time stamp as local "%Y-%m-%dT%H:%M:%S"; a time that the calendar functions cannot
// represent gives "UNKNOWN (<seconds>)".
std::string formatLocalTime(uint64_t seconds);

// The 16-byte device serial-number record.
class DeviceSnClass {
  public:
    // The sum of the field widths: 8 for parent_uuid, 4 for time_stamp, 3 for sequence and 1 for
    // crc8.
    static constexpr size_t SN_RECORD_SIZE = 16;

    // The decoded form of the raw bytes, filled once by the constructor. The fields hold whatever
    // was read even when is_valid is false, so test that flag before relying on them.
    struct Record {
        uint64_t parent_uuid = 0;
        // Seconds since the Unix epoch from 4 bytes at offset 8, so never above 0xFFFFFFFF.
        uint64_t time_stamp = 0;
        // Comes from 3 bytes at offset 12, so the largest value is 0xFFFFFF, or 16777215.
        uint64_t sequence = 0;
        // The check byte as stored at offset 15, not the computed one. Despite the name, it is
        // compared with a plain XOR.
        uint8_t crc8 = 0;
        // True when the record has at least 16 bytes and the computed check equals crc8.
        bool is_valid = false;
    };

    // A shorter record is decoded with the missing bytes as 0 and is never valid.
    explicit DeviceSnClass(const Bytes& raw);

    // The bytes exactly as passed in; any beyond the sixteenth are kept here but play no part in
    // decoding. The reference is valid as long as the object lives.
    const Bytes& raw() const { return _raw; }
    const Record& record() const { return _record; }
    // Five lines: programmer UUID, time stamp, sequence, check byte, validity; the indents are
    // counts of tab characters (negative counts as 0).
    std::string toText(int left = 2, int right = 1) const;

  private:
    // An own copy, so the caller's buffer may go away after construction.
    Bytes _raw;
    Record _record;
};

// The board information record as the NCP sends it; empty when shorter than 49 bytes.
std::optional<BoardInfo> parseZigbeeBoardInfo(const Bytes& data);

// One session with a board: the EZSP layer plus a flag for the open port. Construct it on a
// transport, call connect(), then use the other calls, and finish with disconnect(). The
// destructor is the implicit one, so closing the port is not done by this class on its own. There
// is no locking here, and each request waits for its reply, so calls from several threads have to
// be serialized by the caller.
class ZigbeeClass {
  public:
    // The version handed to the EZSP layer by the constructor that takes just a transport.
    static constexpr uint8_t DEFAULT_PROTOCOL_VERSION = 9;
    // The token IDs sent as the single parameter of EZSP_GET_MFG_TOKEN.
    static constexpr uint8_t MFG_TOKEN_STRING = 1;
    static constexpr uint8_t MFG_TOKEN_BOARD_NAME = 2;
    static constexpr uint8_t MFG_TOKEN_INSTALLATION_CODE = 10;
    // The value the response's length byte must have for both text tokens; any other length makes
    // the text empty.
    static constexpr uint8_t MFG_STRING_LENGTH = 16;
    // Covers more than the code itself: 2 bytes ahead of it, the 16 code bytes and 2 bytes after
    // it.
    static constexpr uint8_t MFG_INSTALLATION_CODE_LENGTH = 20;
    // Flash write sizes: the tool's own, and what may be asked for (multiples of 16 up to the
    // 113 data bytes a write carries).
    static constexpr size_t LOAD_CHUNK = 48;
    // LOAD_CHUNK and LOAD_CHUNK_MAX are both multiples of this, 3 x 16 and 7 x 16; keep it so when
    // changing one of them.
    static constexpr size_t LOAD_CHUNK_STEP = 16;
    // The largest multiple of 16 that fits in 113 data bytes, as the next one would be 128.
    static constexpr size_t LOAD_CHUNK_MAX = 112;

    // The transport is not owned and, being an abstract type, cannot be copied; it has to outlive
    // this object.
    ZigbeeClass(uint8_t protocol_version, EzspTransport& transport);
    explicit ZigbeeClass(EzspTransport& transport)
        : ZigbeeClass(DEFAULT_PROTOCOL_VERSION, transport) {}

    // True once the port is open, the link is reset and the version is set. Calling it on an open
    // connection ignores both arguments and repeats the handshake.
    bool connect(const std::string& portname, uint32_t baudrate = 115200);
    // False when the port could not be closed; isConnected() then keeps its value.
    bool disconnect();

    // Empty when the read fails or the reply is shorter than the fixed part of the record.
    std::optional<BoardInfo> getBoardInfo();
    std::optional<std::string> getManufacturing();
    std::optional<std::string> getBoardName();
    // The 16 code bytes as hexadecimal text, without the bytes that surround them in the token.
    std::optional<std::string> getInstallationCode();

    // The number of bytes returned is not compared with `size`, so a caller that indexes into them
    // has to check the length first, as parseZigbeeBoardInfo() does.
    std::optional<Bytes> readNVM(uint32_t address, uint16_t size);
    // One exchange, with no splitting: data longer than a single write carries has to be cut up by
    // the caller, as loadFileFunc() does through the image loader.
    bool writeNVM(uint32_t address, const Bytes& data);

    // Writes the image file into flash in `chunk`-byte writes (a pkulx container's inner
    // container with `boot`), at the top of the window [image_base_min, image_base_max) when
    // all three placement inputs are given, else at `address`. A board that refuses the first
    // write above LOAD_CHUNK bytes gets the image in LOAD_CHUNK-byte writes. The start
    // address, or empty.
    std::optional<uint32_t> loadFileFunc(const std::string& filename, uint32_t address,
                                         std::optional<uint64_t> image_base_min,
                                         std::optional<uint64_t> image_base_max,
                                         std::optional<uint64_t> page_size, bool boot = false,
                                         size_t chunk = LOAD_CHUNK,
                                         const ContainerCheck& check = {});

    // True when the board gives no valid reply, which is the sign that it has restarted.
    bool update(uint32_t address);
    // Reports like update(): true for a missing reply, false for an answered request.
    bool se(uint32_t address);
    // True when the custom frame itself was answered with EMBER_SUCCESS.
    bool bootloader(uint32_t address);
    // Asks the board for the new rate; the transport's own rate is not changed by this call.
    bool uart(uint32_t baudrate);
    bool pti(uint8_t mode, uint32_t baudrate);
    bool radiotest(uint8_t mode, uint8_t region, uint8_t channel, uint8_t power, uint32_t duration);
    // Takes a signed power and uses the EZSP command, while setRadioPower_raw() sends an unsigned
    // byte through the vendor setup request.
    bool setRadioPower_dBm(int8_t power);
    bool setRadioPower_raw(uint8_t value);
    // True when the board acknowledges the reset. The connection flag is left as it was.
    bool softReset();

    // Sends one vendor request and returns the result bytes after the function ID echo. A failure
    // carries no data, unless the EZSP layer supplied some with its own error. Its status is that
    // layer's code, the board's non-zero status byte, or a wrong-length or wrong-command code.
    EzspResult sendCommandUnSz(uint8_t func_id, const Bytes& parameters);
    // As sendCommandUnSz(), for the options function: strips the sub-command echo as well, logs
    // failures and returns empty for them. The outcome byte, where there is one, is left for the
    // caller to judge.
    std::optional<Bytes> sendCommandUnSzOptions(uint8_t sub_command, const Bytes& parameters);

    // Tells that the port was opened, not that the handshake succeeded: it is also true after a
    // connect() that failed at the reset or the version.
    bool isConnected() const { return _bConnect; }
    EzspClass& ezsp() { return _ezsp; }

  private:
    // The flash write exchange; its status (EMBER_SUCCESS or why not), nothing logged.
    uint32_t flashWrite(uint32_t address, const Bytes& data);
    // The whole response with its length byte in front, or empty when the command fails or that
    // byte differs from expected_length.
    std::optional<Bytes> mfgToken(uint8_t token_id, uint8_t expected_length);
    // The token's bytes after the length byte as text; padding is not trimmed here.
    std::optional<std::string> mfgText(uint8_t token_id);

    EzspClass _ezsp;
    // Written by connect() and disconnect() alone, and decides whether connect() opens the port.
    bool _bConnect = false;
};

}  // namespace ulx::zigbee
