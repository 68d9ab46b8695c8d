// Board access over the OpenThread RCP endpoint: Spinel versions and the board firmware's
// vendor properties (probe, board information, flash writes, installation requests, UART
// speed, soft reset, radio test).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/board_info.h"
#include "base/bytes.h"
#include "open_thread/spinel.h"
#include "open_thread/spinel_transport.h"
#include "programmer/image_loader.h"

namespace ulx::open_thread {

// The board information value of the vendor property; empty when shorter than 29 bytes.
std::optional<BoardInfo> parseOpenThreadBoardInfo(const Bytes& value);

class OpenThreadClass {
  public:
    static constexpr size_t BOARD_INFO_MIN = 29;
    static constexpr size_t PROBE_LENGTH = 32;
    static constexpr double SOFT_RESET_TIMEOUT = 3.0;
    static constexpr size_t LOAD_CHUNK = 96;

    explicit OpenThreadClass(SpinelTransport& transport);

    bool connect(const std::string& portname, uint32_t baudrate = 115200);
    bool disconnect();

    std::string getVersionSpinel();
    std::string getVersionNcp();
    bool test();
    std::optional<BoardInfo> getBoardInfo();

    bool writeNVM(uint32_t addr, const Bytes& data);
    bool softReset(double timeout = SOFT_RESET_TIMEOUT);
    bool bootloader(uint32_t addr);
    bool se(uint32_t addr);
    bool update(uint32_t addr);
    bool uart(uint32_t uart);
    // Writes the image file into flash in LOAD_CHUNK-byte pieces (with `boot`, the file is a
    // pkulx container and its inner container is written), at the top of the window
    // [image_base_min, image_base_max) when all three placement inputs are given, else at
    // `adress`. The start address, or empty.
    std::optional<uint32_t> loadFileFunc(const std::string& filename, uint32_t adress,
                                         std::optional<uint64_t> image_base_min,
                                         std::optional<uint64_t> image_base_max,
                                         std::optional<uint64_t> page_size, bool boot = false,
                                         const ContainerCheck& check = {});
    bool radiotest(uint8_t mode, uint8_t region, uint8_t ch, uint8_t power, uint32_t t);

    bool isConnected() const { return _bConnect; }
    SpinelProtocolInterface& spinel() { return _spinel; }

  private:
    bool _bConnect = false;
    SpinelProtocolInterface _spinel;
};

}  // namespace ulx::open_thread
