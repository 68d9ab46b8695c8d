// Z-Wave Serial API over a Port: SOF-framed requests, each answered by one acknowledgement
// byte (ACK, NAK or CAN), then the board's answer frame. The frame codec is a set of pure
// functions (buildFrame, parseFrame) under the port-facing SerialAPICommand.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/bytes.h"
#include "transport/ulx_serialport.h"

namespace ulx::sapi {

inline constexpr uint8_t SOF_CODE = 0x01;
inline constexpr uint8_t ACK_CODE = 0x06;
inline constexpr uint8_t NACK_CODE = 0x15;
inline constexpr uint8_t CAN_CODE = 0x18;
inline constexpr uint8_t REQUEST_CODE = 0x00;
inline constexpr uint8_t RESPONSE_CODE = 0x01;
inline constexpr uint8_t SUCCESS_CODE = 0x31;
inline constexpr uint8_t FAIL_CODE = 0x30;
inline constexpr uint8_t WRITECYCLE_OK_CODE = 0x0D;
// Bytes the length counts besides the parameters: type, function ID, checksum.
inline constexpr size_t ADDITIONAL_SIZE = 3;

// Receive results: the first element of every list a receive or a command returns.
inline constexpr int RECV_OK = 0;
inline constexpr int RECV_NOACK = 1;
inline constexpr int RECV_INVALIDDATALEN = 2;
inline constexpr int RECV_INVALIDCRC = 3;
inline constexpr int RECV_WRONGDATA = 4;  // never produced
inline constexpr int RECV_NOSOF = 5;
inline constexpr int RECV_INVALIDDATALEN_EXT = 6;

// Radio test modes and their command-line names.
inline constexpr uint8_t RAIL_MODE_CARRIER = 1;
inline constexpr uint8_t RAIL_MODE_PN9_STREAM = 2;
inline constexpr uint8_t RAIL_MODE_10_STREAM = 3;
inline constexpr uint8_t RAIL_MODE_PKG_STREAM = 4;
inline constexpr uint8_t RAIL_MODE_MODEM = 5;
inline constexpr const char* RAIL_MODE_CARRIER_STR = "CARRIER";
inline constexpr const char* RAIL_MODE_PN9_STREAM_STR = "PN9";
inline constexpr const char* RAIL_MODE_10_STREAM_STR = "B10";
inline constexpr const char* RAIL_MODE_PKG_STREAM_STR = "PKG";
inline constexpr const char* RAIL_MODE_MODEM_STR = "MODEM";
// The mode code of a name, or nothing.
std::optional<uint8_t> railModeCode(const std::string& name);

// Function IDs.
inline constexpr uint8_t FUNC_ID_SERIAL_API_SOFT_RESET = 0x08;
inline constexpr uint8_t FUNC_ID_SERIAL_API_GET_INIT_DATA = 0x07;
inline constexpr uint8_t FUNC_ID_ZW_SEND_NODE_INFORMATION = 0x12;
inline constexpr uint8_t FUNC_ID_NVM_EXT_READ_LONG_BUFFER = 0x2A;
inline constexpr uint8_t FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER = 0x2B;
inline constexpr uint8_t FUNC_ID_SET_FREQUENCY = 0xF2;
inline constexpr uint8_t FUNC_ID_OPTIONS = 0xF8;
inline constexpr uint8_t OPTIONS_RAIL_TEST = 11;

// Start value of the extended frame's CRC-16 (CRC-16/AUG-CCITT), and the equivalent start
// for the same CRC taken without the leading 0x00 marker byte.
inline constexpr uint16_t EXT_CRC_INIT = 0x1D0F;
inline constexpr uint16_t EXT_CRC_INIT_AFTER_MARKER = 0xCC9C;

// Largest data quantum while the extended form is off.
inline constexpr size_t CLASSIC_QUANTUM = 240;

// Result list: the receive code first, then (on success) the frame's length and bytes.
using SapiResult = std::vector<int>;

// ---- Frame codec (pure) ----

// XOR checksum of a classic frame: 0xFF exclusive-ORed with every byte from LEN up to the
// byte before the checksum.
uint8_t frameChecksum(const uint8_t* data, size_t size);

// One request frame, SOF included: classic, or extended when ext_api is on and LEN would
// exceed 255. A callback ID, when given, follows the parameters (and is covered by the
// checksum or CRC). Empty when the length cannot be expressed: over 255 with the extended
// form off, or over 65535.
Bytes buildFrame(uint8_t func_id, const Bytes& params, std::optional<uint8_t> callback_id,
                 bool ext_api);

enum class ParseStatus {
    Frame,       // a whole, well-formed frame
    Incomplete,  // the bytes so far are the start of a frame; more are needed
    Corrupt,     // the frame is malformed: `code` says how, `consumed` bytes belong to it
};

struct ParseResult {
    ParseStatus status = ParseStatus::Incomplete;
    int code = RECV_OK;   // RECV_OK, or RECV_NOSOF / RECV_INVALIDDATALEN(_EXT) / RECV_INVALIDCRC
    size_t consumed = 0;  // bytes taken from the input (0 when incomplete)
    SapiResult result;    // for a frame: the receive result list
};

// Parses one frame at the start of data. data[0] must be SOF_CODE (anything else is corrupt
// and consumes one byte). With ext_api on, LEN 0 starts an extended frame. A classic LEN
// below 3 cannot hold a type, a function ID and a checksum: corrupt, RECV_INVALIDDATALEN.
ParseResult parseFrame(const uint8_t* data, size_t size, bool ext_api);
inline ParseResult parseFrame(const Bytes& data, bool ext_api) {
    return parseFrame(data.data(), data.size(), ext_api);
}

// ---- The port-facing class ----

class SerialAPICommand {
  public:
    // Bytes other than ACK, NAK and CAN after a request make it go out again without counting
    // a retry, at most this many times per request; then the request fails with RECV_NOACK.
    static constexpr int MAX_FOREIGN_RESENDS = 8;
    static constexpr double DEFAULT_SOF_TIMEOUT = 3.5;
    static constexpr double PUSH_SKETCH_SOF_TIMEOUT = 100.0;
    static constexpr double INTERRUPT_SLICE = 0.1;

    using RetryCallback = std::function<void(int remaining)>;

    // A speed of -1 stands for 115200. The port is made, not opened (raising off).
    explicit SerialAPICommand(const std::string& port_name, int64_t baudrate = 230400,
                              bool dtr = true);
    ~SerialAPICommand();
    SerialAPICommand(const SerialAPICommand&) = delete;
    SerialAPICommand& operator=(const SerialAPICommand&) = delete;

    Port& port() { return *port_; }

    void setRcvSofTimeout(double seconds) { rcv_sof_timeout = seconds; }
    double getRcvSofTimeout() const { return rcv_sof_timeout; }
    void setReadTimeout(double seconds) { port_->setReadTimeout(seconds); }
    void setBaudOnTheGo(int64_t baudrate);
    void enableExtAPI(bool on = true) { _use_ext_api = on; }
    bool extAPI() const { return _use_ext_api; }
    void setDataQuantum(size_t n);
    size_t getDataQuantum() const;
    void setPortExcPolicy(bool raise);
    // A check that ends every wait early (the user asked to stop): the start-of-frame wait and
    // each read of an exchange then block in slices of at most INTERRUPT_SLICE seconds and
    // look at it between them, and a request is not sent again once it says stop.
    void setInterruptCheck(std::function<bool()> interrupted) {
        interrupted_ = std::move(interrupted);
    }
    uint8_t getSeqNo() const { return seqNo; }

    void sendAck();
    void sendNack();
    bool waitSOF();
    SapiResult recvIncomingRequest();
    bool sendData(uint8_t func_id, const Bytes& params, bool callback = false);
    SapiResult sendCommandUnSz(uint8_t func_id, const Bytes& params, bool callback = false,
                               bool result_code = false, int retries = 3);
    bool freezeSketch(int retries = 50, const RetryCallback& retry_callback = nullptr);

    // Service requests of the maker's boards.
    SapiResult readNVM(uint32_t address, uint16_t size);
    SapiResult writeNVM(uint32_t address, const Bytes& data);
    SapiResult softReset();
    SapiResult checkBootImage(uint32_t address = 0x3A000);
    SapiResult eraseDevNVM();
    SapiResult rescueInit();
    SapiResult rescueLearnMode(int timeout, int security);
    SapiResult rescueSetEventOutput(int on);
    SapiResult rescueSendData(int source_node, int destination_node, int tx_options, int s2_key,
                              const Bytes& data);
    SapiResult pushSketch(uint32_t address, uint16_t size, uint16_t crc16);
    SapiResult railTest(uint8_t mode, uint8_t region, uint8_t channel, uint8_t power,
                        uint32_t timeout);
    SapiResult setFrequency(uint8_t code);
    SapiResult getControllerInfo();
    SapiResult sendNIF(uint8_t node, uint8_t rx_options, uint8_t request_number);

    // Retry display for freezeSketch: "Syncing with Vonu ('RST' btn?) [*  ]" and so on.
    static void simpRTryFun(int remaining);

    double rcv_sof_timeout = DEFAULT_SOF_TIMEOUT;

  private:
    SapiResult nack(int code);
    // Up to n bytes within the port's read time-out, in slices when a stop check is set.
    Bytes readBytes(size_t n);
    bool stopRequested() const;
    SapiResult service(uint8_t sub, const Bytes& args);

    std::unique_ptr<Port> port_;
    std::string port_name_;
    uint32_t baudrate_;
    bool dtr_;
    bool raise_ = false;
    bool _use_ext_api = false;
    size_t _send_quant_size = CLASSIC_QUANTUM;
    uint8_t seqNo = 1;
    std::function<bool()> interrupted_;
};

}  // namespace ulx::sapi
