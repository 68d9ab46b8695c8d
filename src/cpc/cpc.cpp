#include "cpc/cpc.h"

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstddef>
#include <thread>

#include "common/crypto.h"
#include "common/logging.h"
#include "common/ulx_serialport.h"

namespace ulx::cpc {
namespace {

using Clock = std::chrono::steady_clock;

constexpr uint8_t kTypeI = SLI_CPC_HDLC_FRAME_TYPE_INFORMATION;
constexpr uint8_t kTypeS = SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY;
constexpr uint8_t kTypeU = SLI_CPC_HDLC_FRAME_TYPE_UNNUMBERED;
constexpr double kDisconnectPause = 0.5;
constexpr size_t kSystemHeadSize = 4;    // command, sequence byte, body length
constexpr size_t kSecurityHeadSize = 4;  // length, command id
constexpr size_t kPropIdSize = 4;
constexpr size_t kEndpointStatesSize = 128;
constexpr size_t kCpcVersionSize = 12;
constexpr size_t kX25519Size = 32;
constexpr size_t kReadAheadLimit = 4096;

uint32_t le32(const Bytes& b, size_t pos) {
    return static_cast<uint32_t>(ulx_costruct_int(b.data() + pos, b.size() - pos, 4));
}
uint16_t le16(const Bytes& b, size_t pos) {
    return static_cast<uint16_t>(ulx_costruct_int(b.data() + pos, b.size() - pos, 2));
}

CpcResult failed(CpcStatus status) {
    CpcResult r;
    r.status = status;
    return r;
}

// A time-out in seconds as a clock duration; NaN and negative values count as 0, and values
// beyond a day are cut to a day so that the deadline arithmetic cannot overflow.
Clock::duration seconds(double s) {
    if (!(s > 0)) s = 0;
    s = std::min(s, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

// Two hexadecimal digits per byte, either case, white space allowed between bytes. The digits
// go straight into the result (no temporary copies of the key text), and the result is wiped
// when the text is refused.
std::optional<Bytes> parseBindingKey(const std::string& text) {
    Bytes out;
    out.reserve(text.size() / 2);
    size_t i = 0;
    while (i < text.size()) {
        if (std::isspace(static_cast<unsigned char>(text[i]))) {
            ++i;
            continue;
        }
        const int high = hexDigit(text[i]);
        const int low = i + 1 < text.size() ? hexDigit(text[i + 1]) : -1;
        if (high < 0 || low < 0) {
            crypto::cleanse(out);
            return std::nullopt;
        }
        out.push_back(static_cast<uint8_t>(high << 4 | low));
        i += 2;
    }
    return out;
}

namespace {

std::string hexUpper(const Bytes& data) {
    static const char kDigits[] = "0123456789ABCDEF";
    std::string out;
    out.reserve(data.size() * 2);
    for (uint8_t b : data) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

Bytes slice(const Bytes& b, size_t from, size_t to) {
    from = std::min(from, b.size());
    to = std::min(to, b.size());
    return from < to ? Bytes(b.begin() + from, b.begin() + to) : Bytes{};
}

}  // namespace

// ---------------------------------------------------------------------------------------
// Replies taken apart

CpcStatus checkSystemReply(const Bytes& env, uint8_t request_seq) {
    if (env.size() < kSystemHeadSize) return CpcStatus::STATUS_WRONG_LEN_PAYLOAD;
    if (env[1] != request_seq) return CpcStatus::STATUS_INVALID_SEQ;
    return CpcStatus::STATUS_SUCCESS;
}

CpcResult decodePropertyReply(const Bytes& env, uint32_t prop) {
    if (env.size() < kSystemHeadSize) return failed(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    if (env[0] != CpcClass::CMD_SYSTEM_PROP_VALUE_IS)
        return failed(CpcStatus::STATUS_INVALID_RESPONCE);
    if (env.size() < kSystemHeadSize + kPropIdSize)
        return failed(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    const size_t body_len = le16(env, 2);
    if (body_len != env.size() - kSystemHeadSize || body_len < kPropIdSize)
        return failed(CpcStatus::STATUS_PAYLOAD_NONE);
    if (le32(env, kSystemHeadSize) != prop) return failed(CpcStatus::STATUS_DECODE_CMD);
    CpcResult out;
    out.payload = Bytes(env.begin() + kSystemHeadSize + kPropIdSize, env.end());
    return out;
}

bool resetConfirmed(const Bytes& env) {
    if (env.size() < kSystemHeadSize || env[0] != CpcClass::CMD_SYSTEM_RESET) return false;
    const size_t body_len = le16(env, 2);
    if (body_len != env.size() - kSystemHeadSize || body_len < 4) return false;
    return le32(env, kSystemHeadSize) == CpcClass::STATUS_OK;
}

CpcResult decodeSecurityReply(const Bytes& p, uint16_t cmd) {
    if (p.size() < kSecurityHeadSize) return failed(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    const size_t length = le16(p, 0);
    const uint16_t id = le16(p, 2);
    if (length != p.size() - kSecurityHeadSize) return failed(CpcStatus::STATUS_PAYLOAD_NONE);
    if ((id & CpcClass::SECURITY_RESPONSE_BIT) == 0)
        return failed(CpcStatus::STATUS_INVALID_RESPONCE);
    if ((id & ~CpcClass::SECURITY_RESPONSE_BIT) != cmd) return failed(CpcStatus::STATUS_DECODE_CMD);
    CpcResult r;
    r.payload = Bytes(p.begin() + kSecurityHeadSize, p.end());
    return r;
}

CpcResult splitSecurityStatus(const Bytes& body) {
    if (body.size() < 4) return failed(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    CpcResult r;
    r.status_security = le32(body, 0);
    r.payload = Bytes(body.begin() + 4, body.end());
    return r;
}

CpcResult unwrapOpenThreadReply(const Bytes& p) {
    // The secondary puts a 2-byte big-endian length in front of the Spinel frame.
    if (p.size() < 4) return failed(CpcStatus::STATUS_WRONG_LEN_PAYLOAD);
    const size_t length = static_cast<size_t>(p[0]) * 256 + p[1];
    CpcResult r;
    r.payload = Bytes(p.begin() + 2, p.end());
    if (r.payload->size() != length) r.status = CpcStatus::STATUS_WRONG_LEN_PAYLOAD;
    return r;
}

std::optional<std::string> protocolVersionText(const Bytes& v) {
    if (v.size() != 1) return std::nullopt;
    return std::to_string(v[0]) + ".0";
}

std::optional<std::string> cpcVersionText(const Bytes& v) {
    if (v.size() != kCpcVersionSize) return std::nullopt;
    return std::to_string(le32(v, 0)) + "." + std::to_string(le32(v, 4)) + "." +
           std::to_string(le32(v, 8));
}

std::string appVersionText(const Bytes& data) {
    std::string out;
    out.reserve(data.size());
    size_t i = 0;
    while (i < data.size()) {
        const uint8_t c = data[i];
        size_t len = 0;
        uint32_t min = 0;
        if (c < 0x80) {
            len = 1;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            min = 0x80;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            min = 0x800;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            min = 0x10000;
        }
        bool valid = len > 0 && i + len <= data.size();
        uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
        for (size_t k = 1; valid && k < len; ++k) {
            if ((data[i + k] & 0xC0) != 0x80) valid = false;
            cp = (cp << 6) | (data[i + k] & 0x3F);
        }
        if (valid && len > 1 && (cp < min || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)))
            valid = false;
        if (valid) {
            out.append(reinterpret_cast<const char*>(data.data() + i), len);
            i += len;
        } else {
            out.append("\xEF\xBF\xBD");
            i += 1;
        }
    }
    return out;
}

std::optional<Capabilities> capabilitiesOf(const Bytes& v) {
    if (v.size() != 4) return std::nullopt;
    Capabilities caps;
    caps.raw = le32(v, 0);
    caps.security = (caps.raw & CpcClass::CPC_CAPABILITIES_SECURITY_ENDPOINT_MASK) != 0;
    return caps;
}

std::optional<std::vector<int>> openEndpointsOf(const Bytes& v) {
    if (v.size() != kEndpointStatesSize) return std::nullopt;
    std::vector<int> open;
    for (size_t i = 0; i < kEndpointStatesSize; ++i) {
        const uint8_t b = v[i];
        if ((b & 0x0F) == CpcClass::ENDPOINT_STATE_OPEN) open.push_back(static_cast<int>(2 * i));
        if ((b >> 4) == CpcClass::ENDPOINT_STATE_OPEN) open.push_back(static_cast<int>(2 * i + 1));
    }
    return open;
}

CpcClass::CpcClass() { resetEndpointRecords(); }

CpcClass::~CpcClass() { clearSession(); }

void CpcClass::resetEndpointRecords() {
    _endpoint_system = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    _endpoint_security = makeEndpointRecord(SL_CPC_ENDPOINT_SECURITY);
    _endpoint_zigbee = makeEndpointRecord(SL_CPC_ENDPOINT_ZIGBEE);
    _endpoint_15_4 = makeEndpointRecord(SL_CPC_ENDPOINT_15_4);
}

void CpcClass::clearSession() {
    if (_security) {
        crypto::cleanse(_security->tmp_session_key);
        _security.reset();
    }
}

EndpointRecord& CpcClass::endpointRecord(uint8_t endpoint) {
    switch (endpoint) {
        case SL_CPC_ENDPOINT_SECURITY:
            return _endpoint_security;
        case SL_CPC_ENDPOINT_ZIGBEE:
            return _endpoint_zigbee;
        case SL_CPC_ENDPOINT_15_4:
            return _endpoint_15_4;
        default:
            return _endpoint_system;
    }
}

// ---------------------------------------------------------------------------------------
// Link

bool CpcClass::connect(const std::string& portname, uint32_t baudrate) {
    if (_port) return true;
    try {
        auto port = std::make_unique<Port>(portname, baudrate, false, true);
        if (!port->Open()) return false;
        _port = std::move(port);
        return true;
    } catch (const std::exception&) {
        // The port has logged why it could not open the device.
        return false;
    }
}

bool CpcClass::disconnect() {
    std::this_thread::sleep_for(seconds(kDisconnectPause));
    if (!_port) return false;
    _rx.clear();
    _rx_pos = 0;
    try {
        _port->Close();
    } catch (const ULXIOException&) {
        return false;
    }
    return true;
}

void CpcClass::setTimeout(double timeout) { _timeout = timeout; }

double CpcClass::getTimeout() const { return _timeout; }

// ---------------------------------------------------------------------------------------
// Frames over the port

void CpcClass::writeFrame(const Bytes& frame, size_t redact_offset, size_t redact_len) {
    if (!_port || frame.empty()) return;
    if (redact_len > 0) {
        _port->Write(frame, redact_offset, redact_len);
    } else {
        _port->Write(frame);
    }
}

void CpcClass::_send(uint8_t type, const Bytes& data, EndpointRecord& endpoint_dict) {
    const Bytes frame = buildFrame(type, data, endpoint_dict, session());
    // An I-frame that could not be built (its nonce would repeat) is not sent; the wait for
    // its acknowledgement then fails at once.
    if (type == kTypeI) _unsent_request = frame.empty();
    writeFrame(frame);
}

void CpcClass::_send_ask(EndpointRecord& endpoint_dict) { _send(kTypeS, {}, endpoint_dict); }

void CpcClass::receive(size_t n) {
    if (_rx_pos > 0 && _rx_pos == _rx.size()) {
        _rx.clear();
        _rx_pos = 0;
    }
    // Take what else has already arrived in the same read, so that an acknowledgement and the
    // reply behind it cost one wake-up.
    const Bytes got = _port->ReadAhead(n, std::max(n, kReadAheadLimit));
    _rx.insert(_rx.end(), got.begin(), got.end());
}

ReceivedFrame CpcClass::_response(EndpointRecord& endpoint_dict) {
    ReceivedFrame rec;
    if (!_port) {
        rec.status = CpcStatus::STATUS_TIMEOUT;
        return rec;
    }
    const auto deadline = Clock::now() + seconds(_timeout);
    // A flag whose header failed its checksum was passed over; if nothing good follows before
    // the deadline, that is what the receive reports.
    bool bad_header = false;

    for (;;) {
        const Hunt hunt = huntFrame(_rx.data(), _rx.size(), _rx_pos);
        if (hunt.step == HuntStep::FRAME) {
            const auto from = _rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos);
            const Bytes frame(from, from + static_cast<std::ptrdiff_t>(hunt.size));
            _rx_pos += hunt.size;
            return decodeFrame(frame, endpoint_dict, session());
        }
        if (hunt.step == HuntStep::BAD_HEADER) {
            bad_header = true;
            continue;
        }

        const bool at_flag = _rx_pos < _rx.size();
        const size_t after_flag = at_flag ? _rx.size() - _rx_pos - 1 : 0;
        if (at_flag && after_flag < 4) {
            // The endpoint and length behind a flag come in one read, bounded only by the
            // port's read time-out.
            receive(4 - after_flag);
            if (_rx.size() - _rx_pos - 1 < 4) {
                rec.status = CpcStatus::STATUS_WRONG_LEN;
                rec.raw = Bytes(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos), _rx.end());
                _rx_pos = _rx.size();
                return rec;
            }
            continue;
        }
        if (Clock::now() > deadline) {
            const bool header_good = at_flag && after_flag + 1 >= SLI_CPC_HDLC_HEADER_RAW_SIZE;
            rec.status = bad_header && !header_good ? CpcStatus::STATUS_INVALID_CRC_HEADER
                                                    : CpcStatus::STATUS_TIMEOUT;
            if (at_flag) {
                rec.raw = Bytes(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos), _rx.end());
                _rx_pos = _rx.size();
            }
            return rec;
        }
        // Each read waits at most the port's read time-out.
        receive(hunt.need);
    }
}

ReceivedFrame CpcClass::_response_ask(EndpointRecord& endpoint_dict) {
    if (_unsent_request) {
        _unsent_request = false;
        ReceivedFrame refused;
        refused.status = CpcStatus::STATUS_INVALID_NUM;
        return refused;
    }
    ReceivedFrame rec = _response(endpoint_dict);
    if (rec.status != CpcStatus::STATUS_SUCCESS) return rec;
    const uint8_t ack = (*rec.cpc_header)[SLI_CPC_HDLC_CONTROL_POS] & SLI_CPC_HDLC_CONTROL_ACK_MASK;
    if (ack != endpoint_dict.seq_info) rec.status = CpcStatus::STATUS_INVALID_ASK;
    return rec;
}

// ---------------------------------------------------------------------------------------
// Zigbee and OpenThread endpoints

void CpcClass::_send_zigbee(const Bytes& data) { _send(kTypeI, data, _endpoint_zigbee); }

void CpcClass::_send_open_tred(const Bytes& data) { _send(kTypeI, data, _endpoint_15_4); }

CpcResult CpcClass::_response_zigbee() {
    const ReceivedFrame ack = _response_ask(_endpoint_zigbee);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failed(ack.status);
    ReceivedFrame reply = _response(_endpoint_zigbee);
    if (reply.status != CpcStatus::STATUS_SUCCESS) return failed(reply.status);
    _send_ask(_endpoint_zigbee);
    CpcResult r;
    r.payload = std::move(reply.cpc_payload);
    return r;
}

CpcResult CpcClass::_response_open_tred() {
    const ReceivedFrame ack = _response_ask(_endpoint_15_4);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failed(ack.status);
    const ReceivedFrame reply = _response(_endpoint_15_4);
    if (reply.status != CpcStatus::STATUS_SUCCESS) return failed(reply.status);
    _send_ask(_endpoint_15_4);
    return unwrapOpenThreadReply(*reply.cpc_payload);
}

// ---------------------------------------------------------------------------------------
// System endpoint

namespace {

Bytes systemEnvelope(uint8_t cmd, EndpointRecord& system, const Bytes& body) {
    Bytes env{cmd, system.seq_add};
    appendInt(env, body.size(), 2);
    env.insert(env.end(), body.begin(), body.end());
    system.seq_add = static_cast<uint8_t>((system.seq_add + 1) & 0xFF);
    return env;
}

}  // namespace

CpcResult CpcClass::_response_system() {
    ReceivedFrame rec = _response(_endpoint_system);
    if (rec.status != CpcStatus::STATUS_SUCCESS) return failed(rec.status);
    const CpcStatus checked = checkSystemReply(
        *rec.cpc_payload, static_cast<uint8_t>((_endpoint_system.seq_add - 1) & 0xFF));
    if (checked != CpcStatus::STATUS_SUCCESS) return failed(checked);
    CpcResult r;
    r.payload = std::move(rec.cpc_payload);
    return r;
}

CpcResult CpcClass::_send_system_unnumbered(uint8_t cmd, const Bytes& pkg_system) {
    _send(kTypeU, systemEnvelope(cmd, _endpoint_system, pkg_system), _endpoint_system);
    return _response_system();
}

CpcResult CpcClass::_send_system_information(uint8_t cmd, const Bytes& pkg_system) {
    _send(kTypeI, systemEnvelope(cmd, _endpoint_system, pkg_system), _endpoint_system);
    const ReceivedFrame ack = _response_ask(_endpoint_system);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failed(ack.status);
    CpcResult r = _response_system();
    if (!r.ok()) return r;
    _send_ask(_endpoint_system);
    return r;
}

CpcResult CpcClass::_send_system_get_set(uint8_t type, uint32_t prop, const Bytes& data) {
    Bytes body = ulx_int_toarr(prop, kPropIdSize);
    body.insert(body.end(), data.begin(), data.end());
    const CpcResult r = _send_system_information(type, body);
    if (!r.ok()) return r;
    return decodePropertyReply(*r.payload, prop);
}

CpcResult CpcClass::_send_system_get(uint32_t prop) {
    return _send_system_get_set(CMD_SYSTEM_PROP_VALUE_GET, prop, {});
}

CpcResult CpcClass::_send_system_set(uint32_t prop, const Bytes& data) {
    return _send_system_get_set(CMD_SYSTEM_PROP_VALUE_SET, prop, data);
}

bool CpcClass::systemReset() {
    const CpcResult r = _send_system_unnumbered(CMD_SYSTEM_RESET, {});
    if (!r.ok() || !resetConfirmed(*r.payload)) return false;
    // Whatever the secondary sends on endpoint 0 as it restarts is read and dropped.
    (void)_response_system();
    resetEndpointRecords();
    // The restarted secondary has no session; what follows goes out in clear until the
    // next session set-up.
    clearSession();
    return true;
}

std::optional<std::string> CpcClass::systemGetProtocolVersion() {
    const CpcResult r = _send_system_get(PROP_PROTOCOL_VERSION);
    if (!r.ok()) return std::nullopt;
    return protocolVersionText(*r.payload);
}

std::optional<std::string> CpcClass::systemGetCpcVersion() {
    const CpcResult r = _send_system_get(PROP_SECONDARY_CPC_VERSION);
    if (!r.ok()) return std::nullopt;
    return cpcVersionText(*r.payload);
}

std::optional<std::string> CpcClass::systemGetAppVersion() {
    const CpcResult r = _send_system_get(PROP_SECONDARY_APP_VERSION);
    if (!r.ok()) return std::nullopt;
    return appVersionText(*r.payload);
}

std::optional<Capabilities> CpcClass::systemGetCapabilities() {
    const CpcResult r = _send_system_get(PROP_CAPABILITIES);
    if (!r.ok()) return std::nullopt;
    return capabilitiesOf(*r.payload);
}

std::optional<std::vector<int>> CpcClass::systemGetEndpointOpen() {
    const CpcResult r = _send_system_get(PROP_ENDPOINT_STATES);
    if (!r.ok()) return std::nullopt;
    return openEndpointsOf(*r.payload);
}

bool CpcClass::_conect_end_point(EndpointRecord& endpoint_dict) {
    const CpcResult r =
        _send_system_set(PROP_ENDPOINT_STATE(endpoint_dict.endpoint), {ENDPOINT_STATE_CONNECT});
    return r.ok() && *r.payload == Bytes{ENDPOINT_STATE_CONNECT};
}

bool CpcClass::conectZigbeeEndPoint() { return _conect_end_point(_endpoint_zigbee); }

bool CpcClass::conectOpenTredEndPoin() { return _conect_end_point(_endpoint_15_4); }

// ---------------------------------------------------------------------------------------
// Security endpoint

CpcResult CpcClass::_response_security(uint16_t cmd) {
    const ReceivedFrame ack = _response_ask(_endpoint_security);
    if (ack.status != CpcStatus::STATUS_SUCCESS) return failed(ack.status);
    const ReceivedFrame reply = _response(_endpoint_security);
    if (reply.status != CpcStatus::STATUS_SUCCESS) return failed(reply.status);
    _send_ask(_endpoint_security);
    return decodeSecurityReply(*reply.cpc_payload, cmd);
}

CpcResult CpcClass::_send_security(uint16_t cmd, const Bytes& data) {
    Bytes env;
    env.reserve(kSecurityHeadSize + data.size());
    appendInt(env, data.size(), 2);
    appendInt(env, cmd, 2);
    env.insert(env.end(), data.begin(), data.end());
    Bytes frame = buildFrame(kTypeI, env, _endpoint_security, session());
    crypto::cleanse(env);
    if (cmd == PLAIN_TEXT_KEY_SHARE_ID) {
        // The key travels in clear by design, but never reaches the write trace: the key
        // and the frame checksum computed over it are masked there.
        writeFrame(frame, SLI_CPC_HDLC_HEADER_RAW_SIZE + kSecurityHeadSize,
                   data.size() + SLI_CPC_HDLC_FCS_SIZE);
    } else {
        writeFrame(frame);
    }
    crypto::cleanse(frame);

    CpcResult r = _response_security(cmd);
    if (!r.ok()) {
        // A failed request gives its sequence number back to the next one.
        _endpoint_security.seq_info = static_cast<uint8_t>((_endpoint_security.seq_info + 7) % 8);
        return r;
    }
    return splitSecurityStatus(*r.payload);
}

void CpcClass::_securityGenerateKey(const Bytes& random1, const Bytes& random2,
                                    const Bytes& binding_key) {
    Bytes ids = slice(random1, 0, 32);
    const Bytes r2_head = slice(random2, 0, 32);
    ids.insert(ids.end(), r2_head.begin(), r2_head.end());
    const Bytes h = crypto::sha256(ids);

    Bytes key_material = slice(random1, 32, random1.size());
    const Bytes r2_tail = slice(random2, 32, random2.size());
    key_material.insert(key_material.end(), r2_tail.begin(), r2_tail.end());
    key_material.insert(key_material.end(), binding_key.begin(), binding_key.end());

    SessionRecord s;
    s.tmp_session_key = crypto::sha256(key_material);
    s.nonce_primary_session_id = slice(h, 0, 7);
    s.nonce_secondary_session_id = slice(h, 8, 15);
    crypto::cleanse(key_material);
    clearSession();
    _security = std::move(s);
}

bool CpcClass::_securityInitSesion(const std::optional<std::string>& binding_key) {
    if (!binding_key || binding_key->empty()) return false;
    std::optional<Bytes> key = parseBindingKey(*binding_key);
    if (!key) {
        log::critical("Falled binding_key");
        return false;
    }
    std::optional<Bytes> random1 = crypto::randomBytes(SESSION_RANDOM_SIZE);
    if (!random1) {
        crypto::cleanse(*key);
        return false;
    }
    const CpcResult r = _send_security(SESSION_INIT_ID, *random1);
    if (!r.ok() || r.status_security != SL_STATUS_OK) {
        crypto::cleanse(*key);
        return false;
    }
    _securityGenerateKey(*random1, *r.payload, *key);
    crypto::cleanse(*key);
    return true;
}

std::optional<std::string> CpcClass::bindPlainText() {
    std::optional<Bytes> key = crypto::randomBytes(BINDING_KEY_SIZE);
    if (!key) return std::nullopt;
    const CpcResult r = _send_security(PLAIN_TEXT_KEY_SHARE_ID, *key);
    std::string text = hexUpper(*key);
    crypto::cleanse(*key);
    if (!r.ok() || r.status_security != SL_STATUS_OK) return std::nullopt;
    if (!_securityInitSesion(text)) return std::nullopt;
    return text;
}

std::optional<std::string> CpcClass::bindEcdh() {
    const CpcResult bind =
        _send_security(BINDING_REQUEST_ID, {SLI_CPC_SECURITY_PROTOCOL_BINDING_TYPE_ECDH});
    if (!bind.ok()) return std::nullopt;
    if (bind.status_security != SL_STATUS_OK) {
        log::critical("Failed security!!");
        return std::nullopt;
    }
    std::optional<crypto::X25519KeyPair> pair = crypto::x25519Generate();
    if (!pair) return std::nullopt;
    const Bytes own_public(pair->public_key.rbegin(), pair->public_key.rend());
    const CpcResult share = _send_security(PUBLIC_KEY_SHARE_ID, own_public);
    if (!share.ok() || share.status_security != SL_STATUS_OK ||
        share.payload->size() != kX25519Size) {
        crypto::cleanse(pair->private_key);
        return std::nullopt;
    }
    const Bytes peer_public(share.payload->rbegin(), share.payload->rend());
    std::optional<Bytes> secret = crypto::x25519Derive(pair->private_key, peer_public);
    crypto::cleanse(pair->private_key);
    if (!secret) return std::nullopt;
    Bytes reversed(secret->rbegin(), secret->rend());
    crypto::cleanse(*secret);
    Bytes digest = crypto::sha256(reversed);
    crypto::cleanse(reversed);
    Bytes key = slice(digest, 0, BINDING_KEY_SIZE);
    crypto::cleanse(digest);
    std::string text = hexUpper(key);
    crypto::cleanse(key);
    if (!_securityInitSesion(text)) return std::nullopt;
    return text;
}

std::optional<std::string> CpcClass::security(const std::optional<std::string>& binding_key) {
    if (!_conect_end_point(_endpoint_security)) return std::nullopt;
    if (_securityInitSesion(binding_key)) return binding_key;

    // No key, or one the secondary does not take: bind anew.
    if (!_send_security(UNBIND_REQUEST_ID, {}).ok()) return std::nullopt;
    const CpcResult plain =
        _send_security(BINDING_REQUEST_ID, {SLI_CPC_SECURITY_PROTOCOL_BINDING_TYPE_PLAINTEXT});
    if (!plain.ok()) return std::nullopt;
    if (plain.status_security == SL_STATUS_OK) return bindPlainText();
    return bindEcdh();
}

}  // namespace ulx::cpc
