// Spinel frame layer: one command frame out, the one reply frame back, decoded as far as the
// command, the property key and the value.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

#include "base/bytes.h"
#include "open_thread/spinel_transport.h"
#include "open_thread/status.h"

namespace ulx::open_thread {

// Result of a request: raw once the transport delivered a frame; payload, key and
// status_setProp as far as the reply could be decoded.
struct SpinelResult {
    int status = STATUS_SUCCESS;
    std::optional<Bytes> raw;
    std::optional<Bytes> payload;
    std::optional<uint64_t> key;
    std::optional<uint64_t> status_setProp;
};

// One line describing a result, for the console.
std::string spinelResultToText(const SpinelResult& result);

// A decoded packed integer and the bytes after it.
struct SpinelDecoded {
    uint64_t value = 0;
    Bytes rest;
};

class SpinelProtocolInterface {
  public:
    static constexpr uint8_t HEADER_DEFAULT = 0x81;
    static constexpr uint8_t HEADER_ASYNC = 0x80;

    static constexpr uint64_t CMD_RESET = 1;
    static constexpr uint64_t CMD_PROP_VALUE_GET = 2;
    static constexpr uint64_t CMD_PROP_VALUE_SET = 3;
    static constexpr uint64_t CMD_PROP_VALUE_IS = 6;

    static constexpr uint64_t SPINEL_PROP_LAST_STATUS = 0;
    static constexpr uint64_t PROP_PROTOCOL_VERSION = 1;
    static constexpr uint64_t PROP_NCP_VERSION = 2;
    static constexpr uint64_t SPINEL_PROP_VENDOR_PROBE = 0x3C00;
    static constexpr uint64_t SPINEL_PROP_VENDOR_BOARD_INFO = 0x3C01;
    static constexpr uint64_t SPINEL_PROP_VENDOR_FLASH = 0x3C02;
    static constexpr uint64_t SPINEL_PROP_VENDOR_SOFT_RESET = 0x3C03;
    static constexpr uint64_t SPINEL_PROP_VENDOR_UPDATE_SE = 0x3C04;
    static constexpr uint64_t SPINEL_PROP_VENDOR_UPDATE_BOOTLOADER = 0x3C05;
    static constexpr uint64_t SPINEL_PROP_VENDOR_UART = 0x3C06;
    static constexpr uint64_t SPINEL_PROP_VENDOR_RAIL_MODEM = 0x3C07;
    static constexpr uint64_t SPINEL_PROP_VENDOR_UPDATE = 0x3C08;

    static constexpr uint64_t SPINEL_STATUS_OK = 0;
    static constexpr uint64_t SPINEL_STATUS_RESET_SOFTWARE = 114;

    explicit SpinelProtocolInterface(SpinelTransport& transport);

    bool connect(const std::string& portname, uint32_t baudrate = 115200);
    bool disconnect();
    void setTimeout(double timeout);
    double getTimeout() const;

    bool reset();
    SpinelResult getProp(uint64_t key, const Bytes& data = {},
                         std::optional<size_t> lenght = std::nullopt);
    SpinelResult setProp(uint64_t key, const Bytes& data = {});
    SpinelResult _send_cmd(uint8_t header, uint64_t cmd, const Bytes& data);

    // Packed unsigned integers: 7 bits a byte, least significant group first, bit 7 set on
    // every byte but the last.
    static Bytes _encode(uint64_t value);
    static std::optional<SpinelDecoded> _decode(const Bytes& bytes);

  private:
    SpinelTransport& _transport;  // the RCP endpoint the frames travel on
};

}  // namespace ulx::open_thread
