#include "serial_api/ulx_sapi.h"

#include <algorithm>
#include <chrono>
#include <thread>

#include "base/byte_reader.h"
#include "base/crc16.h"
#include "console/logging.h"
#include "base/timing.h"
#include "console/ulx_aux.h"

namespace ulx::sapi {
namespace {

constexpr bool kMsbFirst = true;
constexpr size_t kMaxClassicLen = 255;
constexpr size_t kMaxExtendedLen = 0xFFFF;
// Offsets of a classic frame.
constexpr size_t kLenAt = 1;
constexpr size_t kClassicHeader = 2;  // SOF, LEN
// Offsets of an extended frame.
constexpr size_t kExtHeader = 4;  // SOF, 0x00, two length bytes
constexpr uint8_t kExtMarker = 0x00;
// Stale input is dropped in a few reads at most; a line that never stops talking is left to
// the acknowledgement read.
constexpr int kMaxDrainReads = 16;

uint16_t extCrc(const uint8_t* data, size_t size) {
    const uint8_t marker = kExtMarker;
    return calcSigmaCRC16(calcSigmaCRC16(EXT_CRC_INIT, &marker, 1), data, size);
}

ParseResult corrupt(int code, size_t consumed) {
    ParseResult r;
    r.status = ParseStatus::Corrupt;
    r.code = code;
    r.consumed = consumed;
    return r;
}

using Clock = std::chrono::steady_clock;

double secondsUntil(Clock::time_point deadline) {
    return std::chrono::duration<double>(deadline - Clock::now()).count();
}

// Puts the port's read time-outs back as they were when the scope ends, also when a read
// raises: every later read of the exchange waits what it waited before.
class ReadTimeoutsGuard {
  public:
    explicit ReadTimeoutsGuard(Port& port) : port_(port), saved_(port.readTimeouts()) {}
    ~ReadTimeoutsGuard() { port_.restoreReadTimeouts(saved_); }
    ReadTimeoutsGuard(const ReadTimeoutsGuard&) = delete;
    ReadTimeoutsGuard& operator=(const ReadTimeoutsGuard&) = delete;

  private:
    Port& port_;
    const Port::ReadTimeouts saved_;
};

}  // namespace

std::optional<uint8_t> railModeCode(const std::string& name) {
    static const std::pair<const char*, uint8_t> kModes[] = {
        {RAIL_MODE_CARRIER_STR, RAIL_MODE_CARRIER},
        {RAIL_MODE_PN9_STREAM_STR, RAIL_MODE_PN9_STREAM},
        {RAIL_MODE_10_STREAM_STR, RAIL_MODE_10_STREAM},
        {RAIL_MODE_PKG_STREAM_STR, RAIL_MODE_PKG_STREAM},
        {RAIL_MODE_MODEM_STR, RAIL_MODE_MODEM},
    };
    for (const auto& [text, code] : kModes) {
        if (name == text) return code;
    }
    return std::nullopt;
}

uint8_t frameChecksum(const uint8_t* data, size_t size) { return xorChecksum(data, size); }

Bytes buildFrame(uint8_t func_id, const Bytes& params, std::optional<uint8_t> callback_id,
                 bool ext_api) {
    const size_t len = params.size() + ADDITIONAL_SIZE + (callback_id ? 1 : 0);
    Bytes frame{SOF_CODE};
    if (len > kMaxClassicLen) {
        if (!ext_api || len > kMaxExtendedLen) return {};
        // SOF, 0x00, length (MSB first), type, function ID, parameters, [callback ID], CRC.
        frame.push_back(kExtMarker);
        appendInt(frame, len, 2, kMsbFirst);
        const size_t body_at = frame.size();
        frame.push_back(REQUEST_CODE);
        frame.push_back(func_id);
        frame.insert(frame.end(), params.begin(), params.end());
        if (callback_id) frame.push_back(*callback_id);
        appendInt(frame, extCrc(frame.data() + body_at, frame.size() - body_at), 2, kMsbFirst);
        return frame;
    }
    frame.push_back(static_cast<uint8_t>(len));
    frame.push_back(REQUEST_CODE);
    frame.push_back(func_id);
    frame.insert(frame.end(), params.begin(), params.end());
    if (callback_id) frame.push_back(*callback_id);
    frame.push_back(frameChecksum(frame.data() + kLenAt, frame.size() - kLenAt));
    return frame;
}

ParseResult parseFrame(const uint8_t* data, size_t size, bool ext_api) {
    ParseResult r;
    ByteReader in(data, size);
    const auto sof = in.u8();
    if (!sof) return r;
    if (*sof != SOF_CODE) return corrupt(RECV_NOSOF, 1);
    const auto len_byte = in.u8();
    if (!len_byte) return r;
    const size_t len = *len_byte;

    if (len == 0 && ext_api) {
        // SOF, 0x00, length L (MSB first), then L - 1 bytes: the body and a CRC.
        const auto ext_len_field = in.u16(ByteOrder::Big);
        if (!ext_len_field) return r;
        const size_t ext_len = *ext_len_field;
        if (ext_len < ADDITIONAL_SIZE) return corrupt(RECV_INVALIDDATALEN_EXT, kExtHeader);
        const size_t total = kExtHeader + ext_len - 1;
        const auto payload = in.view(ext_len - ADDITIONAL_SIZE);
        const auto crc = in.u16(ByteOrder::Big);
        if (in.incomplete()) return r;
        if (extCrc(payload->data(), payload->size()) != *crc)
            return corrupt(RECV_INVALIDCRC, total);
        r.status = ParseStatus::Frame;
        r.consumed = total;
        r.result = {RECV_OK, 0, static_cast<int>(ext_len >> 8), static_cast<int>(ext_len & 0xFF)};
        r.result.insert(r.result.end(), payload->begin(), payload->end());
        return r;
    }

    // SOF, LEN, then LEN bytes: the body and a checksum over LEN and the body. A classic LEN
    // below 3 has no room for a type, a function ID and a checksum.
    if (len < ADDITIONAL_SIZE) return corrupt(RECV_INVALIDDATALEN, kClassicHeader);
    const size_t total = kClassicHeader + len;
    const auto body = in.view(len - 1);
    const auto checksum = in.u8();
    if (in.incomplete()) return r;
    if (frameChecksum(data + kLenAt, len) != *checksum) return corrupt(RECV_INVALIDCRC, total);
    r.status = ParseStatus::Frame;
    r.consumed = total;
    r.result = {RECV_OK, static_cast<int>(len)};
    r.result.insert(r.result.end(), body->begin(), body->end());
    return r;
}

SerialAPICommand::SerialAPICommand(const std::string& port_name, int64_t baudrate, bool dtr)
    : port_name_(port_name),
      baudrate_(baudrate == -1 ? 115200 : static_cast<uint32_t>(baudrate)),
      dtr_(dtr) {
    port_ = std::make_unique<Port>(port_name_, baudrate_, false, raise_, dtr_);
}

SerialAPICommand::~SerialAPICommand() = default;

void SerialAPICommand::setBaudOnTheGo(int64_t baudrate) {
    if (port_->isOpened()) port_->Close();
    baudrate_ = baudrate == -1 ? 115200 : static_cast<uint32_t>(baudrate);
    port_ = std::make_unique<Port>(port_name_, baudrate_, false, raise_, dtr_);
    port_->Open(true);
}

void SerialAPICommand::setDataQuantum(size_t n) { _send_quant_size = n; }

size_t SerialAPICommand::getDataQuantum() const {
    return _use_ext_api ? _send_quant_size : std::min(_send_quant_size, CLASSIC_QUANTUM);
}

void SerialAPICommand::setPortExcPolicy(bool raise) {
    raise_ = raise;
    port_->setRaiseErrors(raise);
}

void SerialAPICommand::sendAck() {
    port_->Write({ACK_CODE});
    port_->Flush();
    log::debug(">> ACK");
}

void SerialAPICommand::sendNack() {
    port_->Write({NACK_CODE});
    port_->Flush();
    log::debug(">> NACK");
}

bool SerialAPICommand::waitSOF() {
    // One blocking read at a time, each bounded by what is left of the wait: the thread sleeps
    // in the port until a byte comes or the deadline passes.
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(rcv_sof_timeout));
    const ReadTimeoutsGuard guard(*port_);
    for (;;) {
        const double left = secondsUntil(deadline);
        if (left <= 0 || !port_->isOpened() || stopRequested()) return false;
        const double slice = interrupted_ ? std::min(left, INTERRUPT_SLICE) : left;
        port_->setReadTimeout(slice);
        const auto asked = Clock::now();
        const Bytes b = port_->Read(1);
        if (b.empty()) {
            if (stopRequested()) return false;
            // Nothing within what was left: the wait is over. A read that came back empty long
            // before its time is a port that cannot be read: no use asking it again.
            if (slice >= left || secondsSince(asked) < slice / 2) return false;
            continue;
        }
        log::debug(">> SOF RD");
        if (b[0] == SOF_CODE) return true;
    }
}

Bytes SerialAPICommand::readBytes(size_t n) {
    if (!interrupted_) return port_->Read(n);
    // The same wait as one read, taken in slices so that a stop request ends it soon.
    const ReadTimeoutsGuard guard(*port_);
    const double whole = port_->readWait();
    const auto deadline = Clock::now() + std::chrono::duration_cast<Clock::duration>(
                                             std::chrono::duration<double>(whole));
    Bytes got;
    while (got.size() < n && !stopRequested()) {
        const double left = secondsUntil(deadline);
        if (left <= 0) break;
        const double slice = std::min(left, INTERRUPT_SLICE);
        port_->setReadTimeout(slice);
        const auto asked = Clock::now();
        const Bytes b = port_->Read(n - got.size());
        got.insert(got.end(), b.begin(), b.end());
        if (b.empty() && secondsSince(asked) < slice / 2) break;  // a port that cannot be read
    }
    return got;
}

bool SerialAPICommand::stopRequested() const { return interrupted_ && interrupted_(); }

SapiResult SerialAPICommand::nack(int code) {
    sendNack();
    return {code};
}

SapiResult SerialAPICommand::recvIncomingRequest() {
    if (!waitSOF()) return {RECV_NOSOF};
    const Bytes len = readBytes(1);
    if (len.empty()) return {RECV_NOSOF};
    Bytes frame{SOF_CODE, len[0]};
    if (len[0] == 0 && _use_ext_api) {
        const Bytes ext_len = readBytes(2);
        frame.insert(frame.end(), ext_len.begin(), ext_len.end());
        if (ext_len.size() < 2) return nack(RECV_INVALIDDATALEN_EXT);
        const size_t want = ByteReader(ext_len).u16(ByteOrder::Big).value_or(0);
        if (want < ADDITIONAL_SIZE) return nack(RECV_INVALIDDATALEN_EXT);
        const Bytes rest = readBytes(want - 1);
        frame.insert(frame.end(), rest.begin(), rest.end());
        log::debug("<< (E):%s", splitHexBuff(frame.data(), frame.size()));
        if (rest.size() < want - 1) return nack(RECV_INVALIDDATALEN_EXT);
    } else {
        const Bytes body = readBytes(len[0]);
        frame.insert(frame.end(), body.begin(), body.end());
        log::debug("<< %s", splitHexBuff(frame.data(), frame.size()));
        if (body.size() < len[0]) return nack(RECV_INVALIDDATALEN);
    }
    const ParseResult parsed = parseFrame(frame, _use_ext_api);
    if (parsed.status != ParseStatus::Frame) {
        // Everything the header announced has been read, so the frame cannot be incomplete.
        return nack(parsed.status == ParseStatus::Corrupt ? parsed.code : RECV_INVALIDDATALEN);
    }
    sendAck();
    return parsed.result;
}

bool SerialAPICommand::sendData(uint8_t func_id, const Bytes& params, bool callback) {
    const Bytes frame = buildFrame(
        func_id, params, callback ? std::optional<uint8_t>(seqNo) : std::nullopt, _use_ext_api);
    if (frame.empty()) {
        // Callers split long buffers by the data quantum; a longer frame cannot be expressed.
        log::critical("Serial API request 0x%02X with %d parameter bytes is too long to send",
                      func_id, params.size());
        return false;
    }
    ++seqNo;  // wraps from 255 to 0
    if (frame[kLenAt] == kExtMarker) {
        log::debug(">> (E):%s", splitHexBuff(frame.data(), frame.size()));
        return port_->Write(frame);
    }
    log::debug(">> %s", splitHexBuff(frame.data(), frame.size()));
    const bool written = port_->Write(frame);
    // A line that does not drain fails as the write does.
    const bool drained = port_->Flush();
    return written && drained;
}

SapiResult SerialAPICommand::sendCommandUnSz(uint8_t func_id, const Bytes& params, bool callback,
                                             bool result_code, int retries) {
    // 1. Stale input belongs to no request of ours.
    for (int i = 0; i < kMaxDrainReads; ++i) {
        const size_t waiting = port_->inWaiting();
        if (waiting == 0) break;
        port_->Read(waiting);
    }
    int tries = 0;
    int foreign = 0;
    for (;;) {
        // A stop request ends the exchange before the next transmission.
        if (stopRequested()) return {RECV_NOACK};
        // 2. Send the frame.
        if (!sendData(func_id, params, callback)) return {RECV_NOACK};
        // 3. Await the acknowledgement byte.
        const Bytes answer = readBytes(1);
        if (answer.empty()) {
            log::debug("NO ACK");
            return {RECV_NOACK};
        }
        if (answer[0] == ACK_CODE) break;
        if (answer[0] == CAN_CODE) {
            // The board had a frame of its own under way: take it before asking again.
            log::warning("!!!CANCODE");
            recvIncomingRequest();
            if (++tries >= retries) return {RECV_NOACK};
            continue;
        }
        if (answer[0] == NACK_CODE) {
            log::debug("<< NACK");
            if (++tries >= retries) return {RECV_NOACK};
            continue;
        }
        if (++foreign > MAX_FOREIGN_RESENDS) {
            log::debug("NO ACK");
            return {RECV_NOACK};
        }
    }
    // 4. Acknowledged: the answer frame follows.
    log::debug("<< ACK");
    SapiResult result = recvIncomingRequest();
    if (result_code) result.insert(result.begin(), 0);
    return result;
}

bool SerialAPICommand::freezeSketch(int retries, const RetryCallback& retry_callback) {
    constexpr uint8_t kFreeze = 2;
    setReadTimeout(0.1);
    for (int i = 0; i < retries; ++i) {
        const SapiResult r = sendCommandUnSz(FUNC_ID_SERIAL_API_SOFT_RESET, {kFreeze});
        if (r.size() > 4 && r[0] == RECV_OK && r[3] == FUNC_ID_SERIAL_API_SOFT_RESET && r[4] == 0) {
            setReadTimeout(2.0);
            return true;
        }
        if (retry_callback) retry_callback(retries - i - 1);
        sleepFor(0.01);
    }
    setReadTimeout(2.0);
    return false;
}

SapiResult SerialAPICommand::service(uint8_t sub, const Bytes& args) {
    Bytes params{sub};
    params.insert(params.end(), args.begin(), args.end());
    return sendCommandUnSz(FUNC_ID_SERIAL_API_SOFT_RESET, params);
}

SapiResult SerialAPICommand::readNVM(uint32_t address, uint16_t size) {
    Bytes params = ulx_int_toarr(address, 3, kMsbFirst);
    appendInt(params, size, 2, kMsbFirst);
    return sendCommandUnSz(FUNC_ID_NVM_EXT_READ_LONG_BUFFER, params);
}

SapiResult SerialAPICommand::writeNVM(uint32_t address, const Bytes& data) {
    Bytes params = ulx_int_toarr(address, 3, kMsbFirst);
    appendInt(params, data.size(), 2, kMsbFirst);
    params.insert(params.end(), data.begin(), data.end());
    return sendCommandUnSz(FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, params);
}

SapiResult SerialAPICommand::softReset() {
    return sendCommandUnSz(FUNC_ID_SERIAL_API_SOFT_RESET, {});
}

SapiResult SerialAPICommand::checkBootImage(uint32_t address) {
    return service(4, ulx_int_toarr(address, 3, kMsbFirst));
}

SapiResult SerialAPICommand::eraseDevNVM() { return service(5, {}); }

SapiResult SerialAPICommand::rescueInit() { return service(10, {}); }

SapiResult SerialAPICommand::rescueLearnMode(int timeout, int security) {
    return service(7,
                   {static_cast<uint8_t>(timeout & 0xFF), static_cast<uint8_t>(security & 0xFF)});
}

SapiResult SerialAPICommand::rescueSetEventOutput(int on) {
    return service(9, {static_cast<uint8_t>(on & 0xFF)});
}

SapiResult SerialAPICommand::rescueSendData(int source_node, int destination_node, int tx_options,
                                            int s2_key, const Bytes& data) {
    Bytes args{static_cast<uint8_t>(source_node & 0xFF),
               static_cast<uint8_t>(destination_node & 0xFF),
               static_cast<uint8_t>(tx_options & 0xFF), static_cast<uint8_t>(s2_key & 0xFF)};
    args.insert(args.end(), data.begin(), data.end());
    return service(8, args);
}

SapiResult SerialAPICommand::pushSketch(uint32_t address, uint16_t size, uint16_t crc16) {
    Bytes args = ulx_int_toarr(address, 3, kMsbFirst);
    appendInt(args, size, 2, kMsbFirst);
    appendInt(args, crc16, 2, kMsbFirst);
    // The board checks the whole image before it answers.
    const double saved = rcv_sof_timeout;
    rcv_sof_timeout = PUSH_SKETCH_SOF_TIMEOUT;
    SapiResult r = service(1, args);
    rcv_sof_timeout = saved;
    return r;
}

SapiResult SerialAPICommand::railTest(uint8_t mode, uint8_t region, uint8_t channel, uint8_t power,
                                      uint32_t timeout) {
    Bytes params{OPTIONS_RAIL_TEST, mode, region, channel, power};
    appendInt(params, timeout, 4, kMsbFirst);
    return sendCommandUnSz(FUNC_ID_OPTIONS, params);
}

SapiResult SerialAPICommand::setFrequency(uint8_t code) {
    return sendCommandUnSz(FUNC_ID_SET_FREQUENCY, {code}, false, true);
}

SapiResult SerialAPICommand::getControllerInfo() {
    return sendCommandUnSz(FUNC_ID_SERIAL_API_GET_INIT_DATA, {});
}

SapiResult SerialAPICommand::sendNIF(uint8_t node, uint8_t rx_options, uint8_t request_number) {
    return sendCommandUnSz(FUNC_ID_ZW_SEND_NODE_INFORMATION, {node, rx_options, request_number});
}

void SerialAPICommand::simpRTryFun(int remaining) {
    static const char* const kFrames[] = {"*  ", " * ", "  *", " * "};
    const int m = ((remaining % 4) + 4) % 4;
    printStatus(std::string("Syncing with Vonu ('RST' btn?) [") + kFrames[3 - m] + "]");
}

}  // namespace ulx::sapi
