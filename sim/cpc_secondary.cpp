/*
 * Plays the board's end of the link: onFrame() takes one received frame and returns the frames to
 * send back, sending nothing itself. Supervisory frames are traced, unnumbered ones carry system
 * commands in clear, and information frames are acknowledged, then handed on by endpoint. A
 * binding request must come before its key share, and session set-up needs a stored binding key;
 * an open session then encrypts information frames outside the security endpoint. What the board
 * does after a reply, such as a restart, travels with the outgoing frame. Sequence numbers and
 * counters are kept per endpoint until restart().
 */
#include "cpc_secondary.h"

#include <algorithm>
#include <cstdio>

#include "base/byte_reader.h"
#include "base/bytes.h"
#include "base/crypto.h"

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

// Set in the counter part of the nonce for frames from the host and left clear for the board's
// own, so the two directions differ even at equal counts.
constexpr uint32_t kPrimaryNonceBit = 0x80000000u;

Bytes le32Bytes(uint32_t value) { return ulx::ulx_int_toarr(value, 4); }

bool contains(const std::vector<uint8_t>& list, uint8_t value) {
    return std::find(list.begin(), list.end(), value) != list.end();
}

// Works on its own copy, so the caller's bytes keep their order.
Bytes reversed(Bytes data) {
    std::reverse(data.begin(), data.end());
    return data;
}

// With the 7-byte session ids cut in sessionInit() this makes 1 + 7 + 4 = 12 bytes, the usual GCM
// nonce size. GCM must not see the same nonce twice under one key, which is why the endpoint and a
// running counter are both in it.
Bytes nonceOf(uint8_t endpoint, const Bytes& session_id, uint32_t counter) {
    Bytes nonce{endpoint};
    nonce.insert(nonce.end(), session_id.begin(), session_id.end());
    ulx::appendInt(nonce, counter, 4);
    return nonce;
}

// The header as authenticated data: the acknowledgement bits do not take part, so a frame can
// be acknowledged anew without being sealed again.
Bytes aadOf(uint8_t endpoint, uint16_t length, uint8_t control) {
    // An information control byte 0x2B (sequence 2, poll/final, acknowledgement 3) enters as 0x28.
    // Both directions use this function, and the host has to mask the same bits or its tags will
    // not verify.
    return headerBytes(endpoint, length, static_cast<uint8_t>(control & ~0x07));
}

// A security envelope for the trace; the shared key of a plain-text binding is never shown.
std::string securityText(const Bytes& envelope, bool request) {
    ulx::ByteReader reader(envelope);
    reader.skip(2);  // length
    const auto cmd = reader.u16();
    // The mask takes off the response bit before the command is compared. An envelope too short to
    // hold a command, or a key share without data, has no key to hide and is shown whole.
    if (request && cmd && (*cmd & 0x7FFF) == PLAIN_TEXT_KEY_SHARE_ID && !reader.atEnd())
        return hex(envelope, 0, 4) + " ** (" + std::to_string(reader.remaining()) + " key bytes)";
    return hex(envelope);
}

// The bytes of a security-endpoint frame that is dropped unread: a damaged or unexpected
// frame may still carry a plain-text key, so only its envelope head is shown.
std::string droppedSecurityText(const Bytes& field) {
    // Four bytes are the length and the command; key material can begin only after them.
    if (field.size() <= 4) return hex(field);
    return hex(field, 0, 4) + " ** (" + std::to_string(field.size() - 4) + " bytes)";
}

// The payload field of a frame the secondary does not read (an acknowledgement from the host,
// a frame it drops), for the trace.
std::string unreadFieldText(const RawFrame& frame) {
    return frame.endpoint == kEndpointSecurity ? droppedSecurityText(frame.field)
                                               : hex(frame.field);
}

// The endpoint of a PROP_ENDPOINT_STATE property.
std::optional<uint8_t> endpointOfState(uint32_t prop) {
    // Covers 0x1000 to 0x10FF, one property per endpoint number: 0x100C is endpoint 12.
    // PROP_ENDPOINT_STATES at 0x1100 lies just outside, so the cast to one byte loses nothing.
    if (prop < PROP_ENDPOINT_STATE_0 || prop >= PROP_ENDPOINT_STATE_0 + 256) return std::nullopt;
    return static_cast<uint8_t>(prop - PROP_ENDPOINT_STATE_0);
}

// System envelopes: command, sequence byte of the request, body length, body.
Bytes systemEnvelope(uint8_t cmd, uint8_t seq, const Bytes& body) {
    Bytes env{cmd, seq};
    ulx::appendInt(env, body.size(), 2);
    env.insert(env.end(), body.begin(), body.end());
    return env;
}

// The property number goes in front of the value, so the body length is four more than the value's
// size.
Bytes valueIs(uint8_t seq, uint32_t prop, const Bytes& value) {
    Bytes body = le32Bytes(prop);
    body.insert(body.end(), value.begin(), value.end());
    return systemEnvelope(CMD_PROP_VALUE_IS, seq, body);
}

// How a secondary reports an error (or why it restarted): the value of PROP_LAST_STATUS.
Bytes lastStatus(uint8_t seq, uint32_t status) {
    // For sequence byte 7 and status 13 the envelope is 06 07 08 00, then four zero bytes for the
    // property, then 0D 00 00 00.
    return valueIs(seq, PROP_LAST_STATUS, le32Bytes(status));
}

// Uses no endpoint state: no sequence number is taken, no counter moves and nothing is encrypted,
// even with a session open.
Outgoing unnumbered(const Bytes& envelope, const std::string& describe) {
    Outgoing out;
    out.endpoint = kEndpointSystem;
    out.control = kControlUnnumberedPollFinal;
    out.field = envelope;
    out.describe = describe;
    return out;
}

// AfterSend::Restart has no counterpart here: it comes from a CPC reset, in resetRequest(), and
// not from a co-processor.
AfterSend afterSendOf(BoardAction action) {
    switch (action) {
        case BoardAction::Reboot:
            return AfterSend::Reboot;
        case BoardAction::Vanish:
            return AfterSend::Vanish;
        case BoardAction::SetBaud:
            return AfterSend::SetBaud;
        case BoardAction::RailTest:
            return AfterSend::RailTest;
        case BoardAction::None:
            break;
    }
    return AfterSend::None;
}

}  // namespace

std::string describeControl(uint8_t control) {
    // The longest text, an information frame with the poll/final mark, takes 23 characters; a
    // longer format needs a look at this size, since snprintf would cut it off.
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

// Clears what a board loses with its memory: sequence numbers, frame counters, the session and a
// half-done binding. The binding key stays, because it lives in the BindingStore.
void CpcSecondary::restart() {
    endpoints_ = {};
    endSession();
    binding_state_ = Binding::Idle;
}

// The key bytes are wiped before the session is released, so they do not linger in freed memory.
// Calling it without a session does nothing.
void CpcSecondary::endSession() {
    if (!session_) return;
    ulx::crypto::cleanse(session_->key);
    session_.reset();
}

// Tells what the profile lists as open, which is wider than what served() accepts: endpoint 7 in
// the list is reported as open, yet its information frames are dropped.
bool CpcSecondary::endpointOpen(uint8_t endpoint) const {
    return contains(profile_.endpoints, endpoint);
}

// The endpoints the secondary answers on: the system endpoint always, the security endpoint
// when the board has one, the co-processors' endpoints when listed as open.
bool CpcSecondary::served(uint8_t endpoint) const {
    switch (endpoint) {
        case kEndpointSystem:
            return true;
        case kEndpointSecurity:
            return profile_.security && endpointOpen(kEndpointSecurity);
        case kEndpointZigbee:
        case kEndpointOpenThread:
            return endpointOpen(endpoint);
        default:
            return false;
    }
}

// The security endpoint stays in clear because it sets up and ends the session itself. The system
// endpoint is encrypted here, but its unnumbered frames do not come through this check.
bool CpcSecondary::encrypted(uint8_t endpoint) const {
    return session_.has_value() && endpoint != kEndpointSecurity;
}

// Needs an open session, which openPayload() makes sure of through encrypted(). The counter is not
// sent on the line: each side counts frames per endpoint, so both must count alike or no later tag
// verifies.
std::optional<Bytes> CpcSecondary::decrypt(const RawFrame& frame, std::string& why) {
    EndpointState& ep = endpoints_[frame.endpoint];
    const uint32_t counter = ep.counter_rx++;  // a frame that fails still used its number
    if (frame.field.size() < kTagSize) {
        why = "shorter than the tag";
        return std::nullopt;
    }
    const Bytes nonce = nonceOf(frame.endpoint, session_->primary_id, counter | kPrimaryNonceBit);
    // The length goes in as received, tag and FCS included, since that is the header the host
    // sealed.
    auto plain = ulx::crypto::aes256GcmDecrypt(session_->key, nonce,
                                               aadOf(frame.endpoint, frame.length, frame.control),
                                               frame.field, kTagSize);
    if (!plain) why = "tag does not verify (counter " + std::to_string(counter) + ")";
    return plain;
}

// Takes a sequence number and, in a session, a counter value, so frames must be sent in the order
// they were built here and none built for trial. The acknowledgement number is whatever
// acknowledge() stored last for this endpoint.
Outgoing CpcSecondary::information(uint8_t endpoint, const Bytes& payload,
                                   const std::string& what) {
    EndpointState& ep = endpoints_[endpoint];
    Outgoing out;
    out.endpoint = endpoint;
    out.control = informationControl(ep.tx_seq, ep.ack, endpoint == kEndpointSystem);
    // Three bits wide: 7 is followed by 0.
    ep.tx_seq = static_cast<uint8_t>((ep.tx_seq + 1) & 7);
    if (encrypted(endpoint)) {
        const uint32_t counter = ep.counter_tx++;
        // The header is authenticated, so the length must be known before sealing and equal what
        // encodeFrame() computes later: a 10-byte payload gives 10 + 8 + 2 = 20, the same as its
        // 18-byte field plus FCS.
        const uint16_t length = static_cast<uint16_t>(payload.size() + kTagSize + kFcsSize);
        auto sealed = ulx::crypto::aes256GcmEncrypt(
            session_->key, nonceOf(endpoint, session_->secondary_id, counter),
            aadOf(endpoint, length, out.control), payload, kTagSize);
        // If sealing fails, a zero field of the same size takes its place, so the sequence number
        // and counter already taken still belong to a frame.
        out.field = sealed ? *sealed : Bytes(payload.size() + kTagSize, 0);
        out.describe = "enc#" + std::to_string(counter) + " " + what;
    } else {
        out.field = payload;
        out.describe = what;
    }
    return out;
}

// Goes out unnumbered, so the host can read it although the restart has cleared the sequence
// numbers and the session.
Outgoing CpcSecondary::bootFrame(uint8_t seq) const {
    // The secondary announces why it restarted: last status = software reset.
    const Bytes env = lastStatus(seq, STATUS_RESET_SOFTWARE);
    return unnumbered(env, "boot | " + hex(env));
}

// The order of the checks matters. A bare supervisory frame has no FCS, so it must be dealt with
// before the missing-FCS check would drop it; the payload is interpreted only after the FCS has
// matched.
std::vector<Outgoing> CpcSecondary::onFrame(const RawFrame& frame, uint64_t index) {
    const std::string head =
        "#" + std::to_string(index) + " RX ep=" + std::to_string(frame.endpoint) + " " +
        describeControl(frame.control) + " len=" + std::to_string(frame.length);
    const FrameType type = frameTypeOf(frame.control);
    if (type == FrameType::Supervisory) {
        // The host's acknowledgements need no answer.
        trace(head + (frame.field.empty() ? "" : " | " + unreadFieldText(frame)));
        return {};
    }
    if (!frame.has_fcs) {
        trace(head + " | dropped: too short for an FCS");
        return {};
    }
    if (!frame.fcs_ok) {
        // Other endpoints are traced with every raw byte, header included, to help find the
        // damage; the security endpoint shows just its envelope head.
        trace(head + " | dropped: FCS does not match | " +
              (frame.endpoint == kEndpointSecurity ? droppedSecurityText(frame.field)
                                                   : hex(frame.raw)));
        return {};
    }
    return type == FrameType::Unnumbered ? onUnnumbered(frame, head) : onInformation(frame, head);
}

// No supervisory acknowledgement is sent for these frames; the reply itself tells the host that
// the command arrived. A malformed envelope therefore gets no response at all.
std::vector<Outgoing> CpcSecondary::onUnnumbered(const RawFrame& frame, const std::string& head) {
    // Unnumbered frames carry system commands only, never encrypted.
    if (frame.endpoint != kEndpointSystem) {
        trace(head + " | dropped: unnumbered frame off the system endpoint");
        return {};
    }
    trace(head + " | " + hex(frame.field));
    const auto reply = system(frame.field);
    if (!reply) return {};
    Outgoing u = unnumbered(reply->envelope, hex(reply->envelope));
    // The action after sending must be copied over, or a reset would be answered but not carried
    // out.
    u.after = reply->after;
    u.reset_seq = reply->reset_seq;
    return {u};
}

// Frames for endpoints that are not served are dropped before decryption, so they use up no
// counter value. A frame that does not decrypt gets neither an acknowledgement nor an answer.
std::vector<Outgoing> CpcSecondary::onInformation(const RawFrame& frame, const std::string& head) {
    if (!served(frame.endpoint)) {
        trace(head + " | dropped: endpoint not open | " + unreadFieldText(frame));
        return {};
    }
    const auto payload = openPayload(frame, head);
    if (!payload) return {};
    // Comes before the answers for two reasons: it updates the acknowledgement number that
    // information() puts into them, and it leaves the list non-empty, which answerCoprocessor()
    // relies on.
    std::vector<Outgoing> out{acknowledge(frame)};
    switch (frame.endpoint) {
        case kEndpointSystem:
            answerSystem(*payload, out);
            break;
        case kEndpointSecurity:
            answerSecurity(*payload, out);
            break;
        default:  // the co-processors' endpoints
            answerCoprocessor(frame.endpoint, *payload, out);
            break;
    }
    return out;
}

// The payload of an I-frame in clear, traced; nothing when it does not decrypt.
std::optional<Bytes> CpcSecondary::openPayload(const RawFrame& frame, const std::string& head) {
    if (encrypted(frame.endpoint)) {
        std::string why;
        auto plain = decrypt(frame, why);
        if (!plain) {
            trace(head + " enc | dropped: " + why + " | " + hex(frame.field));
            return std::nullopt;
        }
        trace(head + " enc | " + hex(*plain));
        return plain;
    }
    trace(
        head + " | " +
        (frame.endpoint == kEndpointSecurity ? securityText(frame.field, true) : hex(frame.field)));
    return frame.field;
}

// Every sequence number is taken as it comes (the host may reuse one after a failed
// exchange); the acknowledgement names the number after it.
Outgoing CpcSecondary::acknowledge(const RawFrame& frame) {
    // Sequence number 7 is acknowledged with 0, which makes control byte 0x80; sequence number 2
    // gives 0x83.
    EndpointState& ep = endpoints_[frame.endpoint];
    ep.ack = static_cast<uint8_t>((seqOf(frame.control) + 1) & 7);
    Outgoing ack;
    ack.endpoint = frame.endpoint;
    ack.control = static_cast<uint8_t>(kControlSupervisory | ep.ack);
    ack.describe = "ack";
    return ack;
}

void CpcSecondary::answerSystem(const Bytes& payload, std::vector<Outgoing>& out) {
    // A malformed envelope leaves the acknowledgement as the whole response, since the frame
    // itself arrived intact.
    const auto reply = system(payload);
    if (!reply) return;
    Outgoing o = information(kEndpointSystem, reply->envelope, hex(reply->envelope));
    o.after = reply->after;
    o.reset_seq = reply->reset_seq;
    out.push_back(o);
}

void CpcSecondary::answerSecurity(const Bytes& payload, std::vector<Outgoing>& out) {
    // This call may open or end the session before the reply is built. The reply is readable all
    // the same, because the security endpoint is not encrypted in either state.
    const Bytes reply = securityRequest(payload);
    out.push_back(information(kEndpointSecurity, reply, securityText(reply, false)));
}

// Passes the payload to the co-processor of the endpoint and wraps each frame it returns, in
// order, in an information frame of its own.
void CpcSecondary::answerCoprocessor(uint8_t endpoint, const Bytes& payload,
                                     std::vector<Outgoing>& out) {
    CoprocessorReply reply;
    try {
        reply = endpoint == kEndpointZigbee ? coprocessors_.onZigbee(payload)
                                            : coprocessors_.onSpinel(payload);
    } catch (const std::exception& e) {
        // An exception stops here: the host still gets the acknowledgement already in the list,
        // with no action attached, and the simulator runs on.
        trace(std::string("co-processor failed: ") + e.what());
        return;
    }
    for (const Bytes& f : reply.frames) {
        Bytes body;
        // The secondary sends each Spinel frame behind a big-endian length.
        if (endpoint == kEndpointOpenThread) ulx::appendInt(body, f.size(), 2, true);
        body.insert(body.end(), f.begin(), f.end());
        out.push_back(information(endpoint, body, hex(body)));
    }
    // What the board does next follows the last frame it sends: the acknowledgement when the
    // co-processor sent nothing.
    out.back().after = afterSendOf(reply.action);
    out.back().baud = reply.baud;
    out.back().rail = reply.rail;
}

// Profile entries win over every built-in value below. An empty result has two meanings, a
// property the profile makes fail or one the board does not know; propertyGet() tells them apart.
std::optional<Bytes> CpcSecondary::property(uint32_t prop) const {
    const auto over = profile_.properties.find(prop);
    if (over != profile_.properties.end()) return over->second;
    switch (prop) {
        case PROP_LAST_STATUS:
            return le32Bytes(0);
        case PROP_PROTOCOL_VERSION:
            return Bytes{profile_.protocol_version};
        case PROP_CAPABILITIES:
            return le32Bytes(profile_.capabilities.value_or(
                profile_.security ? CAPABILITY_SECURITY_ENDPOINT : 0));
        case PROP_SECONDARY_CPC_VERSION: {
            Bytes v;
            for (uint32_t part : profile_.cpc_version) ulx::appendInt(v, part, 4);
            return v;
        }
        case PROP_SECONDARY_APP_VERSION:
            return Bytes(profile_.app_version.begin(), profile_.app_version.end());
        case PROP_BUS_BITRATE_VALUE:
            return le32Bytes(profile_.baud);
        case PROP_BUS_MAX_BITRATE_VALUE:
            return le32Bytes(921600);
        case PROP_SECURITY_STATE:
            // An open session is tested first: it exists only on a bound board, so testing the
            // binding first would hide it.
            return le32Bytes(session_ ? 3 : binding_.bound() ? 2 : 0);
        case PROP_ENDPOINT_STATES: {
            // 128 bytes hold two endpoints each, 256 in all. The default list 0, 1, 5, 12 gives
            // 0x11 in byte 0, 0x10 in byte 2 and 0x01 in byte 6.
            Bytes v(128, 0);  // a state nibble per endpoint, even endpoints in the low nibble
            for (uint8_t e : profile_.endpoints) {
                const uint8_t nibble = ENDPOINT_STATE_OPEN;
                v[e / 2] |= static_cast<uint8_t>((e % 2) ? nibble << 4 : nibble);
            }
            return v;
        }
        default:
            break;
    }
    if (const auto e = endpointOfState(prop))
        return Bytes{endpointOpen(*e) ? ENDPOINT_STATE_OPEN : ENDPOINT_STATE_CLOSED};
    return std::nullopt;
}

// Runs one system command for both unnumbered and information frames. An empty result means the
// envelope was malformed and nothing is sent back; an unknown command does get a reply, with an
// error status.
std::optional<CpcSecondary::SystemReply> CpcSecondary::system(const Bytes& env) {
    ulx::ByteReader reader(env);
    const auto cmd = reader.u8();
    const auto seq = reader.u8();
    const auto body_len = reader.u16();
    // The length is read last, so having it means the command and sequence byte were there too and
    // may be dereferenced below.
    if (!body_len) {
        trace("system: dropped: envelope shorter than 4 bytes");
        return std::nullopt;
    }
    // The length must match exactly: bytes left over are refused just like missing ones.
    if (*body_len != reader.remaining()) {
        trace("system: dropped: body length " + std::to_string(*body_len) + " but " +
              std::to_string(reader.remaining()) + " bytes");
        return std::nullopt;
    }
    const Bytes body = reader.rest();
    switch (*cmd) {
        case CMD_NOOP:
            return SystemReply{systemEnvelope(CMD_NOOP, *seq, {})};
        case CMD_RESET:
            return resetRequest(*seq);
        case CMD_PROP_VALUE_GET:
            return SystemReply{propertyGet(*seq, body)};
        case CMD_PROP_VALUE_SET:
            return SystemReply{propertySet(*seq, body)};
        default:
            return SystemReply{lastStatus(*seq, STATUS_INVALID_COMMAND)};
    }
}

// A reset answered with status 0 restarts the board once the reply is out; any other status
// leaves it running.
CpcSecondary::SystemReply CpcSecondary::resetRequest(uint8_t seq) const {
    // Nothing restarts here. The reply has to reach the host first, so the restart is attached to
    // it, with the sequence byte of the request.
    SystemReply reply{systemEnvelope(CMD_RESET, seq, le32Bytes(profile_.reset_status))};
    if (profile_.reset_status == 0) {
        reply.after = AfterSend::Restart;
        reply.reset_seq = seq;
    }
    return reply;
}

Bytes CpcSecondary::propertyGet(uint8_t seq, const Bytes& body) const {
    ulx::ByteReader reader(body);
    const auto prop = reader.u32();
    // Fewer than four bytes cannot name a property. Bytes after the property number are ignored.
    if (!prop) return lastStatus(seq, STATUS_INVALID_ARGUMENT);
    const auto value = property(*prop);
    if (!value) {
        // Reached without a value: an entry in the profile means the property is set up to fail,
        // no entry means it does not exist.
        const bool known = profile_.properties.count(*prop) > 0;
        return lastStatus(seq, known ? STATUS_FAILURE : STATUS_PROP_NOT_FOUND);
    }
    return valueIs(seq, *prop, *value);
}

// Only endpoint states can be set (a connect request sets state 5).
Bytes CpcSecondary::propertySet(uint8_t seq, const Bytes& body) const {
    ulx::ByteReader reader(body);
    const auto prop = reader.u32();
    if (!prop) return lastStatus(seq, STATUS_INVALID_ARGUMENT);
    const Bytes value = reader.rest();
    const auto e = endpointOfState(*prop);
    if (!e) {
        // A property that can be read but not written gets its own status. One the profile makes
        // fail has no value and so counts as not found here.
        return lastStatus(
            seq, property(*prop) ? STATUS_INVALID_COMMAND_FOR_PROP : STATUS_PROP_NOT_FOUND);
    }
    // Refuses anything but a one-byte value for an endpoint that is listed as open and not set to
    // fail. The value itself is neither checked nor stored: the state a later read shows still
    // comes from the profile.
    if (value.size() != 1 || !endpointOpen(*e) || contains(profile_.connect_refused, *e) ||
        (*e == kEndpointSecurity && !profile_.security)) {
        trace("system: endpoint " + std::to_string(*e) + " state change refused");
        return lastStatus(seq, STATUS_INVALID_ARGUMENT);
    }
    trace("system: endpoint " + std::to_string(*e) + " state set to " + std::to_string(value[0]));
    return valueIs(seq, *prop, value);
}

// Security envelopes: data length, command (with the response bit in replies), data; a reply's
// data starts with its 4-byte status.
Bytes CpcSecondary::securityRequest(const Bytes& env) {
    // Every request gets a reply, even a malformed one, which is answered with an
    // invalid-parameter status. The handlers fill in status and data; the envelope around them is
    // built once at the end.
    ulx::ByteReader reader(env);
    const auto length = reader.u16();
    const auto cmd = reader.u16();
    SecurityReply reply;
    if (!length || !cmd || *length != reader.remaining()) {
        reply.status = SL_STATUS_INVALID_PARAMETER;
        trace("security: malformed request");
    } else {
        // Not const, because plainTextKeyShare() wipes the key in this very buffer.
        Bytes data = reader.rest();
        switch (*cmd) {
            case BINDING_REQUEST_ID:
                reply = bindingRequest(data);
                break;
            case PLAIN_TEXT_KEY_SHARE_ID:
                reply = plainTextKeyShare(data);
                break;
            case PUBLIC_KEY_SHARE_ID:
                reply = publicKeyShare(data);
                break;
            case SESSION_INIT_ID:
                reply = sessionInit(data);
                break;
            case UNBIND_REQUEST_ID:
                reply = unbindRequest();
                break;
            default:
                reply.status = SL_STATUS_NOT_SUPPORTED;
                break;
        }
    }
    Bytes out;
    // The length counts the status as well: a session set-up reply with 64 random bytes has 4 + 64
    // = 68.
    ulx::appendInt(out, 4 + reply.data.size(), 2);
    // Session set-up, command 4, is answered as 0x8004. If the request was too short to hold a
    // command, 0 is used and the reply says 0x8000.
    ulx::appendInt(out, cmd.value_or(0) | SECURITY_RESPONSE_BIT, 2);
    ulx::appendInt(out, reply.status, 4);
    out.insert(out.end(), reply.data.begin(), reply.data.end());
    return out;
}

// The binding request names the kind of binding the key share after it will use.
CpcSecondary::SecurityReply CpcSecondary::bindingRequest(const Bytes& data) {
    // Malformed, or a kind of binding the board does not know.
    SecurityReply reply{SL_STATUS_INVALID_PARAMETER, {}};
    const bool one_byte = data.size() == 1;
    // A bound board refuses a new binding of either kind; the host has to unbind first.
    if (one_byte && binding_.bound()) {
        reply.status = SL_STATUS_ALREADY_INITIALIZED;
    } else if (one_byte && (data[0] == BINDING_TYPE_PLAINTEXT || data[0] == BINDING_TYPE_ECDH)) {
        const bool plain = data[0] == BINDING_TYPE_PLAINTEXT;
        const bool refused = plain ? profile_.plaintext_refused : profile_.ecdh_refused;
        reply.status = refused ? SL_STATUS_INVALID_MODE : SL_STATUS_OK;
        // Remembers which key share is expected, and the other kind is then refused. An accepted
        // request replaces an earlier one, while a refused request leaves the expectation as it
        // was.
        if (!refused) binding_state_ = plain ? Binding::AwaitPlainKey : Binding::AwaitPublicKey;
    }
    trace("security: binding request type " +
          (data.empty() ? std::string("?") : std::to_string(data[0])) +
          (reply.status == SL_STATUS_OK ? " accepted" : " refused"));
    return reply;
}

// Keeps `key` as the binding key; false (traced) when the board's flash cannot keep it.
bool CpcSecondary::bindWith(const Bytes& key, const std::string& how) {
    std::string error;
    // The store must accept the key before the state goes back to Idle; on failure the state stays
    // as it was.
    if (!binding_.bind(key, error)) {
        trace("security: " + error);
        return false;
    }
    binding_state_ = Binding::Idle;
    trace("security: bound " + how);
    return true;
}

CpcSecondary::SecurityReply CpcSecondary::plainTextKeyShare(Bytes& key) {
    SecurityReply reply{SL_STATUS_OK, {}};
    // The state is checked before the size, so a key share nobody asked for gets the same status
    // whatever its length.
    if (binding_state_ != Binding::AwaitPlainKey || binding_.bound()) {
        reply.status = SL_STATUS_INVALID_STATE;
    } else if (key.size() != 16) {
        reply.status = SL_STATUS_INVALID_PARAMETER;
    } else if (!bindWith(key, "with a plain-text key")) {
        reply.status = SL_STATUS_FAIL;
    }
    // Reached on every path, so a key that was refused is wiped as well. `key` is the caller's
    // buffer, not a copy.
    ulx::crypto::cleanse(key);
    return reply;
}

// X25519 with the keys byte-reversed on the wire; the binding key is the first 16 bytes of
// the SHA-256 of the byte-reversed shared secret. The reply carries the board's public key.
CpcSecondary::SecurityReply CpcSecondary::publicKeyShare(const Bytes& host_public) {
    if (binding_state_ != Binding::AwaitPublicKey || binding_.bound())
        return {SL_STATUS_INVALID_STATE, {}};
    if (host_public.size() != 32) return {SL_STATUS_INVALID_PARAMETER, {}};
    // A new key pair is made for each binding; its private half is used for this one derivation
    // and then wiped.
    auto pair = ulx::crypto::x25519Generate();
    auto secret =
        pair ? ulx::crypto::x25519Derive(pair->private_key, reversed(host_public)) : std::nullopt;
    if (!secret) {
        trace("security: key agreement failed");
        return {SL_STATUS_FAIL, {}};
    }
    // The digest has 32 bytes and the first 16 become the key, the same size plainTextKeyShare()
    // demands. The host must reverse and hash in the same order to get the same key.
    Bytes digest = ulx::crypto::sha256(reversed(*secret));
    Bytes key(digest.begin(), digest.begin() + 16);
    ulx::crypto::cleanse(*secret);
    ulx::crypto::cleanse(digest);
    ulx::crypto::cleanse(pair->private_key);
    // Starts as a failure, so the board's public key goes out only once the binding key has been
    // kept.
    SecurityReply reply{SL_STATUS_FAIL, {}};
    if (bindWith(key, "by X25519 key agreement"))
        reply = {SL_STATUS_OK, reversed(pair->public_key)};
    ulx::crypto::cleanse(key);
    return reply;
}

// Each side gives 64 random bytes: the session key is the SHA-256 of both second halves and
// the binding key; the session ids come from the SHA-256 of both first halves.
CpcSecondary::SecurityReply CpcSecondary::sessionInit(const Bytes& host_random) {
    // The checks run in order and the random bytes are drawn in the last one, so own_random is
    // filled whenever the status is still OK. A refused request returns before endSession() and
    // leaves a running session untouched.
    SecurityReply reply{SL_STATUS_OK, {}};
    std::optional<Bytes> own_random;
    if (profile_.session_refused) {
        reply.status = SL_STATUS_FAIL;
    } else if (!binding_.bound()) {
        reply.status = SL_STATUS_NOT_INITIALIZED;
    } else if (host_random.size() != 64) {
        reply.status = SL_STATUS_INVALID_PARAMETER;
    } else if (!(own_random = ulx::crypto::randomBytes(64))) {
        reply.status = SL_STATUS_FAIL;
    }
    if (reply.status != SL_STATUS_OK) {
        trace("security: session refused");
        return reply;
    }
    // The host's half comes first in both hashes, and the two sides must agree on that order. This
    // one is 32 + 32 bytes; the second is 32 + 32 + 16 with the binding key at its end.
    Bytes first(host_random.begin(), host_random.begin() + 32);
    first.insert(first.end(), own_random->begin(), own_random->begin() + 32);
    const Bytes h = ulx::crypto::sha256(first);
    Bytes second(host_random.begin() + 32, host_random.end());
    second.insert(second.end(), own_random->begin() + 32, own_random->end());
    second.insert(second.end(), binding_.key().begin(), binding_.key().end());
    endSession();
    // The host's id is hash bytes 0 to 6 and the board's is bytes 8 to 14; bytes 7 and 15 are
    // skipped. The 7-byte size is what makes nonceOf() come out at 12 bytes.
    session_ = Session{ulx::crypto::sha256(second), Bytes(h.begin(), h.begin() + 7),
                       Bytes(h.begin() + 8, h.begin() + 15)};
    ulx::crypto::cleanse(second);
    // The host needs these bytes to compute the same key and ids; the key itself does not cross
    // the line.
    reply.data = *own_random;
    trace("security: session opened");
    return reply;
}

// Unbinding ends the session and any binding under way, whatever its status.
CpcSecondary::SecurityReply CpcSecondary::unbindRequest() {
    // Asks for no session or proof from the host: the request is handled in clear like the others
    // on this endpoint.
    SecurityReply reply{SL_STATUS_OK, {}};
    std::string error;
    if (!binding_.bound()) {
        reply.status = SL_STATUS_NOT_INITIALIZED;
    } else if (!binding_.unbind(error)) {
        trace("security: " + error);
        reply.status = SL_STATUS_FAIL;
    } else {
        trace("security: unbound");
    }
    // These two steps stand outside the branches so that a failed unbind, or one on an unbound
    // board, also clears a pending key share and the session key.
    binding_state_ = Binding::Idle;
    endSession();
    return reply;
}

}  // namespace sim
