/*
 * Splits a received telnet stream into payload, negotiation replies and finished sub-negotiations,
 * and builds the COM-PORT requests that travel the other way. feed() runs one state machine over
 * the bytes and keeps its position, the pending verb and the partial sub-negotiation in the
 * object, so each connection needs its own codec and its bytes must arrive in order. start() marks
 * the wanted options as requested, and feed() settles them through negotiate() as the peer
 * answers. The caller has to send what start() returns and what feed() puts in replies, or the
 * option states no longer match what the peer has seen.
 */
#include "transport/telnet_codec.h"

namespace ulx::telnet {

void appendEscaped(Bytes& out, const uint8_t* data, size_t size) {
    for (size_t i = 0; i < size; ++i) {
        out.push_back(data[i]);
        // The peer would take a single 255 as the start of a command, so 01 FF 02 travels as 01 FF
        // FF 02.
        if (data[i] == kIac) out.push_back(kIac);
    }
}

Bytes comPortRequest(ComPort command, const Bytes& value) {
    Bytes out{kIac, kSb, kOptionComPort, static_cast<uint8_t>(command)};
    // Only the value is escaped. The IAC bytes of the frame must stay single, and the command
    // codes, at most 12, cannot be mistaken for one.
    appendEscaped(out, value.data(), value.size());
    out.push_back(kIac);
    out.push_back(kSe);
    return out;
}

Bytes setBaudrateRequest(uint32_t baudrate) {
    // For 115200, which is 0x0001C200, the whole request is FF FA 2C 01 00 01 C2 00 FF F0.
    return comPortRequest(ComPort::SetBaudrate, ulx_int_toarr(baudrate, 4, true));
}

std::optional<ComPortMessage> parseComPort(const Bytes& subnegotiation) {
    // The option byte and the command are the minimum; the value may be empty.
    if (subnegotiation.size() < 2 || subnegotiation[0] != kOptionComPort) return std::nullopt;
    return ComPortMessage{subnegotiation[1],
                          Bytes(subnegotiation.begin() + 2, subnegotiation.end())};
}

std::optional<uint32_t> baudrateValue(const Bytes& value) {
    if (value.size() != 4) return std::nullopt;
    return static_cast<uint32_t>(ulx_costruct_int(value, 4, true));
}

TelnetCodec::TelnetCodec(const std::vector<uint8_t>& local, const std::vector<uint8_t>& remote)
    : local_order_(local), remote_order_(remote) {
    local_.fill(OptionState::No);
    remote_.fill(OptionState::No);
    // The tables let negotiate() look up an option directly, while the order vectors keep the
    // sequence in which start() asks. An option byte is always a valid index into 256 entries.
    for (const uint8_t o : local) want_local_[o] = true;
    for (const uint8_t o : remote) want_remote_[o] = true;
}

Bytes TelnetCodec::start() {
    Bytes out;
    for (const uint8_t o : local_order_) {
        // An option already on or already asked for is skipped, so an option listed twice is
        // requested once and a repeated start() does not ask again while an answer is due. One
        // that was refused is back at No and would be asked again.
        if (local_[o] != OptionState::No) continue;
        local_[o] = OptionState::WantYes;
        out.insert(out.end(), {kIac, kWill, o});
    }
    for (const uint8_t o : remote_order_) {
        if (remote_[o] != OptionState::No) continue;
        remote_[o] = OptionState::WantYes;
        out.insert(out.end(), {kIac, kDo, o});
    }
    return out;
}

// Scanning the wanted options is enough, because start() asks for no others and negotiate()
// settles an unrequested one at once. Before start() the result is false.
bool TelnetCodec::negotiating() const {
    for (const uint8_t o : local_order_) {
        if (local_[o] == OptionState::WantYes || local_[o] == OptionState::WantNo) return true;
    }
    for (const uint8_t o : remote_order_) {
        if (remote_[o] == OptionState::WantYes || remote_[o] == OptionState::WantNo) return true;
    }
    return false;
}

// RFC 1143: an offer or request is accepted when the option is wanted and refused otherwise;
// an answer to our own request settles the state without a reply.
void TelnetCodec::negotiate(uint8_t verb, uint8_t option, Bytes& replies) {
    // WILL and WONT speak of the peer's side, DO and DONT of ours. The reply comes from the
    // opposite pair: a WILL is answered with DO or DONT.
    const bool peer_side = verb == kWill || verb == kWont;
    const bool enable = verb == kWill || verb == kDo;
    OptionState& state = peer_side ? remote_[option] : local_[option];
    const bool wanted = peer_side ? want_remote_[option] : want_local_[option];
    const uint8_t yes = peer_side ? kDo : kWill;
    const uint8_t no = peer_side ? kDont : kWont;
    switch (state) {
        case OptionState::No:
            if (!enable) return;
            // With echo (1) not wanted, IAC WILL 1 leaves the state at No and is answered IAC DONT
            // 1.
            state = wanted ? OptionState::Yes : OptionState::No;
            replies.insert(replies.end(), {kIac, wanted ? yes : no, option});
            return;
        case OptionState::Yes:
            if (enable) return;
            // The peer may switch off even a wanted option; that is confirmed, not contested.
            state = OptionState::No;
            replies.insert(replies.end(), {kIac, no, option});
            return;
        case OptionState::WantNo:
            state = OptionState::No;
            return;
        case OptionState::WantYes:
            state = enable ? OptionState::Yes : OptionState::No;
            return;
    }
}

void TelnetCodec::addToSubnegotiation(uint8_t byte) {
    // The buffer stops growing at the limit, however long the peer goes on. Byte 256 still fits;
    // byte 257 only sets the flag, and feed() discards the message at its end.
    if (sub_.size() < kMaxSubnegotiation) {
        sub_.push_back(byte);
    } else {
        sub_too_long_ = true;
    }
}

void TelnetCodec::feed(const uint8_t* data, size_t size, Decoded& out) {
    size_t i = 0;
    while (i < size) {
        const uint8_t b = data[i];
        switch (state_) {
            case State::Data:
                if (b == kIac) {
                    state_ = State::Iac;
                } else {
                    out.data.push_back(b);
                }
                break;
            case State::Iac:
                if (b == kIac) {
                    out.data.push_back(kIac);
                    state_ = State::Data;
                } else if (b >= kWill && b <= kDont) {
                    // The verb is kept in the object because its option byte may come only with
                    // the next feed.
                    verb_ = b;
                    state_ = State::Verb;
                } else if (b == kSb) {
                    sub_.clear();
                    sub_too_long_ = false;
                    state_ = State::Sub;
                } else {
                    // NOP, GA, DM, BRK and the other one-byte commands mean nothing here.
                    state_ = State::Data;
                }
                break;
            case State::Verb:
                negotiate(verb_, b, out.replies);
                state_ = State::Data;
                break;
            case State::Sub:
                if (b == kIac) {
                    state_ = State::SubIac;
                } else {
                    addToSubnegotiation(b);
                }
                break;
            case State::SubIac:
                if (b == kIac) {
                    addToSubnegotiation(kIac);
                    state_ = State::Sub;
                } else if (b == kSe) {
                    if (sub_too_long_) {
                        ++dropped_;
                    } else if (!sub_.empty()) {
                        // An empty sub-negotiation (IAC SB IAC SE) is not reported, so a reader of
                        // this list finds at least the option byte.
                        out.subnegotiations.push_back(sub_);
                    }
                    sub_.clear();
                    state_ = State::Data;
                } else {
                    // A command inside a sub-negotiation ends it unfinished; the command
                    // itself counts.
                    sub_.clear();
                    // The loop continues without advancing i, so the same byte is read again as a
                    // command. In IAC SB 44 1 IAC WILL 0, the unfinished message is discarded
                    // without being counted in dropped_, and WILL 0 is still negotiated.
                    state_ = State::Iac;
                    continue;
                }
                break;
        }
        ++i;
    }
}

}  // namespace ulx::telnet
