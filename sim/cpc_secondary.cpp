#include "cpc_secondary.h"

#include <algorithm>
#include <cstdio>

#include "common/bytes.h"
#include "common/crypto.h"

namespace sim {

namespace {

// System commands.
constexpr uint8_t CMD_NOOP = 0;
constexpr uint8_t CMD_RESET = 1;
constexpr uint8_t CMD_PROP_VALUE_GET = 2;
constexpr uint8_t CMD_PROP_VALUE_SET = 3;
constexpr uint8_t CMD_PROP_VALUE_IS = 6;

// Properties.
constexpr uint32_t PROP_LAST_STATUS = 0x0000;
constexpr uint32_t PROP_PROTOCOL_VERSION = 0x0001;
constexpr uint32_t PROP_CAPABILITIES = 0x0002;
constexpr uint32_t PROP_SECONDARY_CPC_VERSION = 0x0003;
constexpr uint32_t PROP_SECONDARY_APP_VERSION = 0x0004;
constexpr uint32_t PROP_BUS_BITRATE_VALUE = 0x0040;
constexpr uint32_t PROP_BUS_MAX_BITRATE_VALUE = 0x0050;
constexpr uint32_t PROP_SECURITY_STATE = 0x0301;
constexpr uint32_t PROP_ENDPOINT_STATE_0 = 0x1000;
constexpr uint32_t PROP_ENDPOINT_STATES = 0x1100;

constexpr uint32_t CAPABILITY_SECURITY_ENDPOINT = 0x1;

// Secondary status codes (system endpoint).
constexpr uint32_t STATUS_FAILURE = 1;
constexpr uint32_t STATUS_INVALID_ARGUMENT = 3;
constexpr uint32_t STATUS_INVALID_COMMAND = 5;
constexpr uint32_t STATUS_PROP_NOT_FOUND = 13;
constexpr uint32_t STATUS_INVALID_COMMAND_FOR_PROP = 21;
constexpr uint32_t STATUS_RESET_SOFTWARE = 114;

// Endpoint states.
constexpr uint8_t ENDPOINT_STATE_CLOSED = 0;
constexpr uint8_t ENDPOINT_STATE_OPEN = 1;

// Security endpoint commands and statuses.
constexpr uint16_t BINDING_REQUEST_ID = 1;
constexpr uint16_t PLAIN_TEXT_KEY_SHARE_ID = 2;
constexpr uint16_t PUBLIC_KEY_SHARE_ID = 3;
constexpr uint16_t SESSION_INIT_ID = 4;
constexpr uint16_t UNBIND_REQUEST_ID = 5;
constexpr uint16_t SECURITY_RESPONSE_BIT = 0x8000;
constexpr uint8_t BINDING_TYPE_PLAINTEXT = 0;
constexpr uint8_t BINDING_TYPE_ECDH = 1;

constexpr uint32_t SL_STATUS_OK = 0x00;
constexpr uint32_t SL_STATUS_FAIL = 0x01;
constexpr uint32_t SL_STATUS_INVALID_STATE = 0x02;
constexpr uint32_t SL_STATUS_NOT_SUPPORTED = 0x0F;
constexpr uint32_t SL_STATUS_NOT_INITIALIZED = 0x11;
constexpr uint32_t SL_STATUS_ALREADY_INITIALIZED = 0x12;
constexpr uint32_t SL_STATUS_INVALID_PARAMETER = 0x21;
constexpr uint32_t SL_STATUS_INVALID_MODE = 0x24;

constexpr uint32_t kPrimaryNonceBit = 0x80000000u;

void le(Bytes& out, uint64_t value, size_t n) { ulx::appendInt(out, value, n); }

// A little-endian field at `at`; bytes beyond the data count as zero.
uint32_t readLe(const Bytes& data, size_t at, size_t n) {
    if (at >= data.size()) return 0;
    return static_cast<uint32_t>(ulx::ulx_costruct_int(data.data() + at, data.size() - at, n));
}

Bytes reversed(Bytes data) {
    std::reverse(data.begin(), data.end());
    return data;
}

Bytes nonceOf(uint8_t endpoint, const Bytes& session_id, uint32_t counter) {
    Bytes nonce{endpoint};
    nonce.insert(nonce.end(), session_id.begin(), session_id.end());
    le(nonce, counter, 4);
    return nonce;
}

// The header as authenticated data: the acknowledgement bits do not take part, so a frame can
// be acknowledged anew without being sealed again.
Bytes aadOf(uint8_t endpoint, uint16_t length, uint8_t control) {
    return headerBytes(endpoint, length, static_cast<uint8_t>(control & ~0x07));
}

// A security envelope for the trace; the shared key of a plain-text binding is never shown.
std::string securityText(const Bytes& envelope, bool request) {
    if (envelope.size() >= 4) {
        const uint16_t cmd = static_cast<uint16_t>(readLe(envelope, 2, 2) & 0x7FFF);
        if (request && cmd == PLAIN_TEXT_KEY_SHARE_ID && envelope.size() > 4)
            return hex(envelope, 0, 4) + " ** (" + std::to_string(envelope.size() - 4) +
                   " key bytes)";
    }
    return hex(envelope);
}

// The bytes of a security-endpoint frame that is dropped unread: a damaged or unexpected
// frame may still carry a plain-text key, so only its envelope head is shown.
std::string droppedSecurityText(const Bytes& field) {
    if (field.size() <= 4) return hex(field);
    return hex(field, 0, 4) + " ** (" + std::to_string(field.size() - 4) + " bytes)";
}

}  // namespace

std::string describeControl(uint8_t control) {
    char buf[48];
    switch (frameTypeOf(control)) {
        case FrameType::Information:
            std::snprintf(buf, sizeof buf, "ctl=%02X I seq=%u ack=%u%s", control, seqOf(control),
                          ackOf(control), (control & kControlPollFinalBit) ? " pf" : "");
            break;
        case FrameType::Supervisory:
            std::snprintf(buf, sizeof buf, "ctl=%02X S ack=%u", control, ackOf(control));
            break;
        case FrameType::Unnumbered:
            std::snprintf(buf, sizeof buf, "ctl=%02X U", control);
            break;
    }
    return buf;
}

CpcSecondary::CpcSecondary(const Profile& profile, BindingStore& binding,
                           Coprocessors& coprocessors, Trace& trace)
    : profile_(profile), binding_(binding), coprocessors_(coprocessors), trace_(trace) {}

void CpcSecondary::restart() {
    endpoints_ = {};
    if (session_) {
        ulx::crypto::cleanse(session_->key);
        session_.reset();
    }
    binding_state_ = Binding::Idle;
}

bool CpcSecondary::endpointOpen(uint8_t endpoint) const {
    return std::find(profile_.endpoints.begin(), profile_.endpoints.end(), endpoint) !=
           profile_.endpoints.end();
}

bool CpcSecondary::encrypted(uint8_t endpoint) const {
    return session_.has_value() && endpoint != kEndpointSecurity;
}

std::optional<Bytes> CpcSecondary::decrypt(const RawFrame& frame, std::string& why) {
    EndpointState& ep = endpoints_[frame.endpoint];
    const uint32_t counter = ep.counter_rx++;  // a frame that fails still used its number
    if (frame.field.size() < kTagSize) {
        why = "shorter than the tag";
        return std::nullopt;
    }
    const Bytes nonce = nonceOf(frame.endpoint, session_->primary_id, counter | kPrimaryNonceBit);
    auto plain = ulx::crypto::aes256GcmDecrypt(session_->key, nonce,
                                               aadOf(frame.endpoint, frame.length, frame.control),
                                               frame.field, kTagSize);
    if (!plain) why = "tag does not verify (counter " + std::to_string(counter) + ")";
    return plain;
}

Outgoing CpcSecondary::information(uint8_t endpoint, const Bytes& payload,
                                   const std::string& what) {
    EndpointState& ep = endpoints_[endpoint];
    Outgoing out;
    out.endpoint = endpoint;
    out.control = informationControl(ep.tx_seq, ep.ack, endpoint == kEndpointSystem);
    ep.tx_seq = static_cast<uint8_t>((ep.tx_seq + 1) & 7);
    if (encrypted(endpoint)) {
        const uint32_t counter = ep.counter_tx++;
        const uint16_t length = static_cast<uint16_t>(payload.size() + kTagSize + kFcsSize);
        auto sealed = ulx::crypto::aes256GcmEncrypt(
            session_->key, nonceOf(endpoint, session_->secondary_id, counter),
            aadOf(endpoint, length, out.control), payload, kTagSize);
        out.field = sealed ? *sealed : Bytes(payload.size() + kTagSize, 0);
        out.describe = "enc#" + std::to_string(counter) + " " + what;
    } else {
        out.field = payload;
        out.describe = what;
    }
    return out;
}

Outgoing CpcSecondary::bootFrame(uint8_t seq) const {
    // The secondary announces why it restarted: last status = software reset.
    Bytes env{CMD_PROP_VALUE_IS, seq, 8, 0};
    le(env, PROP_LAST_STATUS, 4);
    le(env, STATUS_RESET_SOFTWARE, 4);
    Outgoing out;
    out.endpoint = kEndpointSystem;
    out.control = kControlUnnumberedPollFinal;
    out.field = env;
    out.describe = "boot | " + hex(env);
    return out;
}

std::vector<Outgoing> CpcSecondary::onFrame(const RawFrame& frame, uint64_t index) {
    std::vector<Outgoing> out;
    const std::string head =
        "#" + std::to_string(index) + " RX ep=" + std::to_string(frame.endpoint) + " " +
        describeControl(frame.control) + " len=" + std::to_string(frame.length);
    const FrameType type = frameTypeOf(frame.control);

    const bool security_endpoint = frame.endpoint == kEndpointSecurity;
    const auto shown = [security_endpoint](const Bytes& field) {
        return security_endpoint ? droppedSecurityText(field) : hex(field);
    };
    if (type == FrameType::Supervisory) {
        trace(head + (frame.field.empty() ? "" : " | " + shown(frame.field)));
        return out;
    }
    if (!frame.has_fcs) {
        trace(head + " | dropped: too short for an FCS");
        return out;
    }
    if (!frame.fcs_ok) {
        trace(head + " | dropped: FCS does not match | " +
              (security_endpoint ? droppedSecurityText(frame.field) : hex(frame.raw)));
        return out;
    }

    if (type == FrameType::Unnumbered) {
        // Unnumbered frames carry system commands only, never encrypted.
        if (frame.endpoint != kEndpointSystem) {
            trace(head + " | dropped: unnumbered frame off the system endpoint");
            return out;
        }
        trace(head + " | " + hex(frame.field));
        AfterSend after = AfterSend::None;
        uint8_t reset_seq = 0;
        auto reply = system(frame.field, after, reset_seq);
        if (!reply) return out;
        Outgoing u;
        u.endpoint = kEndpointSystem;
        u.control = kControlUnnumberedPollFinal;
        u.field = *reply;
        u.describe = hex(*reply);
        u.after = after;
        u.reset_seq = reset_seq;
        out.push_back(u);
        return out;
    }

    // Information frame.
    const bool known =
        frame.endpoint == kEndpointSystem ||
        (frame.endpoint == kEndpointSecurity && profile_.security &&
         endpointOpen(kEndpointSecurity)) ||
        ((frame.endpoint == kEndpointZigbee || frame.endpoint == kEndpointOpenThread) &&
         endpointOpen(frame.endpoint));
    if (!known) {
        trace(head + " | dropped: endpoint not open | " + shown(frame.field));
        return out;
    }
    Bytes payload = frame.field;
    if (encrypted(frame.endpoint)) {
        std::string why;
        auto plain = decrypt(frame, why);
        if (!plain) {
            trace(head + " enc | dropped: " + why + " | " + hex(frame.field));
            return out;
        }
        payload = std::move(*plain);
        trace(head + " enc | " + hex(payload));
    } else if (frame.endpoint == kEndpointSecurity) {
        trace(head + " | " + securityText(payload, true));
    } else {
        trace(head + " | " + hex(payload));
    }

    // Every sequence number is taken as it comes (the host may reuse one after a failed
    // exchange); the acknowledgement names the number after it.
    EndpointState& ep = endpoints_[frame.endpoint];
    ep.ack = static_cast<uint8_t>((seqOf(frame.control) + 1) & 7);
    Outgoing ack;
    ack.endpoint = frame.endpoint;
    ack.control = static_cast<uint8_t>(kControlSupervisory | ep.ack);
    ack.describe = "ack";
    out.push_back(ack);

    switch (frame.endpoint) {
        case kEndpointSystem: {
            AfterSend after = AfterSend::None;
            uint8_t reset_seq = 0;
            auto reply = system(payload, after, reset_seq);
            if (!reply) return out;
            Outgoing o = information(kEndpointSystem, *reply, hex(*reply));
            o.after = after;
            o.reset_seq = reset_seq;
            out.push_back(o);
            break;
        }
        case kEndpointSecurity: {
            const Bytes reply = securityRequest(payload);
            out.push_back(information(kEndpointSecurity, reply, securityText(reply, false)));
            break;
        }
        case kEndpointZigbee:
        case kEndpointOpenThread: {
            CoprocessorReply reply;
            try {
                reply = frame.endpoint == kEndpointZigbee ? coprocessors_.onZigbee(payload)
                                                          : coprocessors_.onSpinel(payload);
            } catch (const std::exception& e) {
                trace(std::string("co-processor failed: ") + e.what());
                return out;
            }
            for (const Bytes& f : reply.frames) {
                Bytes body;
                if (frame.endpoint == kEndpointOpenThread) {
                    // The secondary sends each Spinel frame behind a big-endian length.
                    body.push_back(static_cast<uint8_t>((f.size() >> 8) & 0xFF));
                    body.push_back(static_cast<uint8_t>(f.size() & 0xFF));
                }
                body.insert(body.end(), f.begin(), f.end());
                out.push_back(information(frame.endpoint, body, hex(body)));
            }
            AfterSend after = AfterSend::None;
            switch (reply.action) {
                case BoardAction::None:
                    break;
                case BoardAction::Reboot:
                    after = AfterSend::Reboot;
                    break;
                case BoardAction::Vanish:
                    after = AfterSend::Vanish;
                    break;
                case BoardAction::SetBaud:
                    after = AfterSend::SetBaud;
                    break;
                case BoardAction::RailTest:
                    after = AfterSend::RailTest;
                    break;
            }
            out.back().after = after;
            out.back().baud = reply.baud;
            out.back().rail = reply.rail;
            break;
        }
        default:
            break;
    }
    return out;
}

std::optional<Bytes> CpcSecondary::property(uint32_t prop) const {
    const auto over = profile_.properties.find(prop);
    if (over != profile_.properties.end()) return over->second;
    Bytes v;
    switch (prop) {
        case PROP_LAST_STATUS:
            le(v, 0, 4);
            return v;
        case PROP_PROTOCOL_VERSION:
            return Bytes{profile_.protocol_version};
        case PROP_CAPABILITIES:
            le(v,
               profile_.capabilities.value_or(profile_.security ? CAPABILITY_SECURITY_ENDPOINT : 0),
               4);
            return v;
        case PROP_SECONDARY_CPC_VERSION:
            for (uint32_t part : profile_.cpc_version) le(v, part, 4);
            return v;
        case PROP_SECONDARY_APP_VERSION:
            return Bytes(profile_.app_version.begin(), profile_.app_version.end());
        case PROP_BUS_BITRATE_VALUE:
            le(v, profile_.baud, 4);
            return v;
        case PROP_BUS_MAX_BITRATE_VALUE:
            le(v, 921600, 4);
            return v;
        case PROP_SECURITY_STATE:
            le(v, session_ ? 3 : binding_.bound() ? 2 : 0, 4);
            return v;
        case PROP_ENDPOINT_STATES: {
            v.assign(128, 0);
            for (uint8_t e : profile_.endpoints) {
                const uint8_t nibble = ENDPOINT_STATE_OPEN;
                v[e / 2] |= static_cast<uint8_t>((e % 2) ? nibble << 4 : nibble);
            }
            return v;
        }
        default:
            break;
    }
    if (prop >= PROP_ENDPOINT_STATE_0 && prop < PROP_ENDPOINT_STATE_0 + 256) {
        const uint8_t e = static_cast<uint8_t>(prop - PROP_ENDPOINT_STATE_0);
        return Bytes{endpointOpen(e) ? ENDPOINT_STATE_OPEN : ENDPOINT_STATE_CLOSED};
    }
    return std::nullopt;
}

std::optional<Bytes> CpcSecondary::system(const Bytes& env, AfterSend& after, uint8_t& reset_seq) {
    if (env.size() < 4) {
        trace("system: dropped: envelope shorter than 4 bytes");
        return std::nullopt;
    }
    const uint8_t cmd = env[0];
    const uint8_t seq = env[1];
    const size_t body_len = readLe(env, 2, 2);
    if (body_len != env.size() - 4) {
        trace("system: dropped: body length " + std::to_string(body_len) + " but " +
              std::to_string(env.size() - 4) + " bytes");
        return std::nullopt;
    }
    const Bytes body(env.begin() + 4, env.end());
    auto reply = [&](uint8_t reply_cmd, const Bytes& reply_body) {
        Bytes r{reply_cmd, seq};
        le(r, reply_body.size(), 2);
        r.insert(r.end(), reply_body.begin(), reply_body.end());
        return r;
    };
    auto valueIs = [&](uint32_t prop, const Bytes& value) {
        Bytes b;
        le(b, prop, 4);
        b.insert(b.end(), value.begin(), value.end());
        return reply(CMD_PROP_VALUE_IS, b);
    };
    auto lastStatus = [&](uint32_t status) {
        Bytes value;
        le(value, status, 4);
        return valueIs(PROP_LAST_STATUS, value);
    };

    switch (cmd) {
        case CMD_NOOP:
            return reply(CMD_NOOP, {});
        case CMD_RESET: {
            Bytes status;
            le(status, profile_.reset_status, 4);
            if (profile_.reset_status == 0) {
                after = AfterSend::Restart;
                reset_seq = seq;
            }
            return reply(CMD_RESET, status);
        }
        case CMD_PROP_VALUE_GET: {
            if (body.size() < 4) return lastStatus(STATUS_INVALID_ARGUMENT);
            const uint32_t prop = readLe(body, 0, 4);
            auto value = property(prop);
            if (!value) {
                const bool known = profile_.properties.count(prop) > 0;
                return lastStatus(known ? STATUS_FAILURE : STATUS_PROP_NOT_FOUND);
            }
            return valueIs(prop, *value);
        }
        case CMD_PROP_VALUE_SET: {
            if (body.size() < 4) return lastStatus(STATUS_INVALID_ARGUMENT);
            const uint32_t prop = readLe(body, 0, 4);
            const Bytes value(body.begin() + 4, body.end());
            if (prop >= PROP_ENDPOINT_STATE_0 && prop < PROP_ENDPOINT_STATE_0 + 256) {
                const uint8_t e = static_cast<uint8_t>(prop - PROP_ENDPOINT_STATE_0);
                const bool refused =
                    std::find(profile_.connect_refused.begin(), profile_.connect_refused.end(),
                              e) != profile_.connect_refused.end();
                if (value.size() != 1 || !endpointOpen(e) || refused ||
                    (e == kEndpointSecurity && !profile_.security)) {
                    trace("system: endpoint " + std::to_string(e) + " state change refused");
                    return lastStatus(STATUS_INVALID_ARGUMENT);
                }
                trace("system: endpoint " + std::to_string(e) + " state set to " +
                      std::to_string(value[0]));
                return valueIs(prop, value);
            }
            return lastStatus(property(prop) ? STATUS_INVALID_COMMAND_FOR_PROP
                                             : STATUS_PROP_NOT_FOUND);
        }
        default:
            return lastStatus(STATUS_INVALID_COMMAND);
    }
}

Bytes CpcSecondary::securityRequest(const Bytes& env) {
    uint16_t cmd = 0;
    Bytes data;
    uint32_t status = SL_STATUS_OK;
    Bytes reply_data;
    std::string error;

    if (env.size() < 4 || readLe(env, 0, 2) != env.size() - 4) {
        cmd = env.size() >= 4 ? static_cast<uint16_t>(readLe(env, 2, 2)) : 0;
        status = SL_STATUS_INVALID_PARAMETER;
        trace("security: malformed request");
    } else {
        cmd = static_cast<uint16_t>(readLe(env, 2, 2));
        data.assign(env.begin() + 4, env.end());
        switch (cmd) {
            case BINDING_REQUEST_ID:
                if (data.size() != 1) {
                    status = SL_STATUS_INVALID_PARAMETER;
                } else if (binding_.bound()) {
                    status = SL_STATUS_ALREADY_INITIALIZED;
                } else if (data[0] == BINDING_TYPE_PLAINTEXT) {
                    status = profile_.plaintext_refused ? SL_STATUS_INVALID_MODE : SL_STATUS_OK;
                    if (status == SL_STATUS_OK) binding_state_ = Binding::AwaitPlainKey;
                } else if (data[0] == BINDING_TYPE_ECDH) {
                    status = profile_.ecdh_refused ? SL_STATUS_INVALID_MODE : SL_STATUS_OK;
                    if (status == SL_STATUS_OK) binding_state_ = Binding::AwaitPublicKey;
                } else {
                    status = SL_STATUS_INVALID_PARAMETER;
                }
                trace("security: binding request type " +
                      (data.empty() ? std::string("?") : std::to_string(data[0])) +
                      (status == SL_STATUS_OK ? " accepted" : " refused"));
                break;
            case PLAIN_TEXT_KEY_SHARE_ID:
                if (binding_state_ != Binding::AwaitPlainKey || binding_.bound()) {
                    status = SL_STATUS_INVALID_STATE;
                } else if (data.size() != 16) {
                    status = SL_STATUS_INVALID_PARAMETER;
                } else if (!binding_.bind(data, error)) {
                    trace("security: " + error);
                    status = SL_STATUS_FAIL;
                } else {
                    binding_state_ = Binding::Idle;
                    trace("security: bound with a plain-text key");
                }
                ulx::crypto::cleanse(data);
                break;
            case PUBLIC_KEY_SHARE_ID: {
                if (binding_state_ != Binding::AwaitPublicKey || binding_.bound()) {
                    status = SL_STATUS_INVALID_STATE;
                    break;
                }
                if (data.size() != 32) {
                    status = SL_STATUS_INVALID_PARAMETER;
                    break;
                }
                auto pair = ulx::crypto::x25519Generate();
                auto secret = pair ? ulx::crypto::x25519Derive(pair->private_key, reversed(data))
                                   : std::nullopt;
                if (!secret) {
                    status = SL_STATUS_FAIL;
                    trace("security: key agreement failed");
                    break;
                }
                Bytes digest = ulx::crypto::sha256(reversed(*secret));
                Bytes key(digest.begin(), digest.begin() + 16);
                ulx::crypto::cleanse(*secret);
                ulx::crypto::cleanse(digest);
                ulx::crypto::cleanse(pair->private_key);
                if (!binding_.bind(key, error)) {
                    trace("security: " + error);
                    status = SL_STATUS_FAIL;
                } else {
                    binding_state_ = Binding::Idle;
                    reply_data = reversed(pair->public_key);
                    trace("security: bound by X25519 key agreement");
                }
                ulx::crypto::cleanse(key);
                break;
            }
            case SESSION_INIT_ID: {
                if (profile_.session_refused) {
                    status = SL_STATUS_FAIL;
                } else if (!binding_.bound()) {
                    status = SL_STATUS_NOT_INITIALIZED;
                } else if (data.size() != 64) {
                    status = SL_STATUS_INVALID_PARAMETER;
                } else {
                    auto random2 = ulx::crypto::randomBytes(64);
                    if (!random2) {
                        status = SL_STATUS_FAIL;
                        break;
                    }
                    Bytes first(data.begin(), data.begin() + 32);
                    first.insert(first.end(), random2->begin(), random2->begin() + 32);
                    const Bytes h = ulx::crypto::sha256(first);
                    Bytes second(data.begin() + 32, data.end());
                    second.insert(second.end(), random2->begin() + 32, random2->end());
                    second.insert(second.end(), binding_.key().begin(), binding_.key().end());
                    if (session_) ulx::crypto::cleanse(session_->key);
                    session_ = Session{ulx::crypto::sha256(second), Bytes(h.begin(), h.begin() + 7),
                                       Bytes(h.begin() + 8, h.begin() + 15)};
                    ulx::crypto::cleanse(second);
                    reply_data = *random2;
                    trace("security: session opened");
                }
                if (status != SL_STATUS_OK) trace("security: session refused");
                break;
            }
            case UNBIND_REQUEST_ID:
                if (!binding_.bound()) {
                    status = SL_STATUS_NOT_INITIALIZED;
                } else if (!binding_.unbind(error)) {
                    trace("security: " + error);
                    status = SL_STATUS_FAIL;
                } else {
                    trace("security: unbound");
                }
                binding_state_ = Binding::Idle;
                if (session_) {
                    ulx::crypto::cleanse(session_->key);
                    session_.reset();
                }
                break;
            default:
                status = SL_STATUS_NOT_SUPPORTED;
                break;
        }
    }
    Bytes reply;
    le(reply, 4 + reply_data.size(), 2);
    le(reply, cmd | SECURITY_RESPONSE_BIT, 2);
    le(reply, status, 4);
    reply.insert(reply.end(), reply_data.begin(), reply_data.end());
    return reply;
}

}  // namespace sim
