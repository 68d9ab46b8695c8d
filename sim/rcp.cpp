/*
 * Answers Spinel frames as a Thread radio co-processor does, with vendor properties that act on
 * the shared BoardState. handle() gets the reply from answer() and then applies a configured
 * fault. answer() checks the header, unpacks the command and the property key, and passes property
 * requests to get() or set(). Replies are value-is frames, either with the property asked for or
 * with a last-status code. Actions that the board must take next travel in the reply beside the
 * frames.
 */
#include "rcp.h"

#include "base/bytes.h"

namespace sim {

namespace {

constexpr uint32_t kCmdNoop = 0;
constexpr uint32_t kCmdReset = 1;
constexpr uint32_t kCmdPropGet = 2;
constexpr uint32_t kCmdPropSet = 3;
constexpr uint32_t kCmdPropIs = 6;

constexpr uint32_t kPropLastStatus = 0;
constexpr uint32_t kPropProtocolVersion = 1;
constexpr uint32_t kPropNcpVersion = 2;
constexpr uint32_t kPropInterfaceType = 3;
constexpr uint32_t kPropVendorProbe = 0x3C00;
constexpr uint32_t kPropVendorBoardInfo = 0x3C01;
constexpr uint32_t kPropVendorFlash = 0x3C02;
constexpr uint32_t kPropVendorSoftReset = 0x3C03;
constexpr uint32_t kPropVendorUpdateSe = 0x3C04;
constexpr uint32_t kPropVendorUpdateBootloader = 0x3C05;
constexpr uint32_t kPropVendorUart = 0x3C06;
constexpr uint32_t kPropVendorRailModem = 0x3C07;
constexpr uint32_t kPropVendorUpdate = 0x3C08;

// Relies on the vendor keys being contiguous from 0x3C00 to 0x3C08; a key added outside that range
// would escape the vendor switch in answer().
bool vendorProperty(uint32_t key) { return key >= kPropVendorProbe && key <= kPropVendorUpdate; }
// The vendor commands: properties the host sets but cannot get.
bool commandProperty(uint32_t key) { return key >= kPropVendorFlash && key <= kPropVendorUpdate; }
// The properties the host gets but cannot set.
bool readOnlyProperty(uint32_t key) {
    return key <= kPropInterfaceType || key == kPropVendorProbe || key == kPropVendorBoardInfo;
}

constexpr uint32_t kStatusOk = 0;
constexpr uint32_t kStatusFailure = 1;
constexpr uint32_t kStatusInvalidArgument = 3;
constexpr uint32_t kStatusInvalidCommand = 5;
constexpr uint32_t kStatusParseError = 9;
constexpr uint32_t kStatusPropNotFound = 13;
constexpr uint32_t kStatusInvalidCommandForProp = 21;
constexpr uint32_t kStatusResetSoftware = 114;

// Handed to BoardState with flash writes, soft resets and installs.
constexpr int kSpinelEndpoint = 12;

// The top two bits of a header must be 10; the remaining bits are returned unchanged, which lets
// the host match a reply to its request.
constexpr uint8_t kHeaderFlagMask = 0xC0;
constexpr uint8_t kHeaderFlag = 0x80;
constexpr uint8_t kHeaderAsync = 0x80;  // transaction id 0: unsolicited
constexpr uint32_t kInterfaceTypeRcp = 3;

// Command and key are packed integers and the value follows without a length, so it runs to the
// end of the frame. For header 0x81, an OK status is 81 06 00 00.
std::vector<uint8_t> spinelValueIs(uint8_t header, uint32_t key, const std::vector<uint8_t>& value) {
    std::vector<uint8_t> out = {header};
    const auto cmd = spinelPack(kCmdPropIs);
    out.insert(out.end(), cmd.begin(), cmd.end());
    const auto k = spinelPack(key);
    out.insert(out.end(), k.begin(), k.end());
    out.insert(out.end(), value.begin(), value.end());
    return out;
}

// Sends the code without storing it in last_status_, so a later get of the last status does not
// return the error of an earlier command.
CoprocessorReply status(uint8_t header, uint32_t code) {
    CoprocessorReply reply;
    reply.frames.push_back(spinelValueIs(header, kPropLastStatus, spinelPack(code)));
    return reply;
}

}  // namespace

// Emits 7 bits per byte, lowest group first, with bit 7 set while more follow. 0x3C00 becomes 80
// 78: its low 7 bits are 0 and the rest is 0x78. Testing at the end of the loop makes 0 come out
// as one byte instead of none.
std::vector<uint8_t> spinelPack(uint32_t value) {
    std::vector<uint8_t> out;
    do {
        uint8_t byte = value & 0x7F;
        value >>= 7;
        if (value != 0) byte |= 0x80;
        out.push_back(byte);
    } while (value != 0);
    return out;
}

// Reads one packed integer at *pos and moves *pos behind it. On failure *pos is unchanged, and pos
// must not be null.
std::optional<uint32_t> spinelUnpack(const std::vector<uint8_t>& data, size_t* pos) {
    uint64_t value = 0;
    // Five groups hold 35 bits, enough for 32-bit values. A fifth byte that still has its
    // continuation bit set is refused.
    for (size_t i = 0; i < 5; ++i) {
        if (*pos + i >= data.size()) return std::nullopt;
        const uint8_t byte = data[*pos + i];
        value |= static_cast<uint64_t>(byte & 0x7F) << (7 * i);
        if ((byte & 0x80) == 0) {
            // The 64-bit accumulator keeps the bits above 32 that a fifth byte can bring, so such
            // a value is rejected instead of being cut off.
            if (value > 0xFFFFFFFFu) return std::nullopt;
            *pos += i + 1;
            return static_cast<uint32_t>(value);
        }
    }
    return std::nullopt;
}

Rcp::Rcp(const RcpConfig& config, BoardState& board)
    : config_(config), board_(board), epoch_(board.epoch()) {}

// Faults are applied after the request has been carried out, so they alter the reply and not the
// effect on the board.
CoprocessorReply Rcp::handle(const std::vector<uint8_t>& frame) {
    CoprocessorReply reply = answer(frame);
    using Fault = RcpConfig::Fault;
    for (auto& f : reply.frames) {
        if (config_.fault == Fault::Short && !f.empty()) f.pop_back();
        // Replaces the key by the next higher one, in status replies too, where key 0 becomes 1.
        if (config_.fault == Fault::Key) {
            size_t pos = 1;
            const auto cmd = spinelUnpack(f, &pos);
            const size_t key_at = pos;
            const auto key = cmd ? spinelUnpack(f, &pos) : std::nullopt;
            if (key && *cmd == kCmdPropIs) {
                // Saved before the frame is cut at the key, because the new key may need more
                // bytes: 127 packs into one byte and 128 into two.
                const std::vector<uint8_t> value(f.begin() + pos, f.end());
                f.resize(key_at);
                for (uint8_t b : spinelPack(*key + 1)) f.push_back(b);
                f.insert(f.end(), value.begin(), value.end());
            }
        }
    }
    // The board action stays in the reply; only the answer to the host is lost.
    if (config_.fault == Fault::Silent) reply.frames.clear();
    return reply;
}

CoprocessorReply Rcp::answer(const std::vector<uint8_t>& frame) {
    // After a board restart, the last status from before it no longer applies. The check runs
    // before the frame is looked at, so even a frame that is ignored brings the epoch up to date.
    if (epoch_ != board_.epoch()) {
        epoch_ = board_.epoch();
        last_status_ = 0;
    }
    // A frame without a valid header gets no reply at all, since there is no header to return in
    // one.
    if (frame.empty() || (frame[0] & kHeaderFlagMask) != kHeaderFlag) return {};
    const uint8_t header = frame[0];
    size_t pos = 1;
    const auto cmd = spinelUnpack(frame, &pos);
    if (!cmd) return status(header, kStatusParseError);
    switch (*cmd) {
        case kCmdNoop:
            return status(header, kStatusOk);
        case kCmdReset:
            // The radio stack restarts and announces why; the chip and its link stay up.
            last_status_ = kStatusResetSoftware;
            // Sent with the unsolicited header instead of the request's, so the host must not wait
            // for its own transaction ID.
            return status(kHeaderAsync, kStatusResetSoftware);
        case kCmdPropGet:
        case kCmdPropSet: {
            const auto key = spinelUnpack(frame, &pos);
            if (!key) return status(header, kStatusParseError);
            const std::vector<uint8_t> value(frame.begin() + pos, frame.end());
            // Tested before get and set part, so with vendor support off both report the vendor
            // keys as not found, the same as unknown keys.
            if (!config_.vendor && vendorProperty(*key)) return status(header, kStatusPropNotFound);
            if (*cmd == kCmdPropGet) return get(header, *key);
            return set(header, *key, value);
        }
        default:
            return status(header, kStatusInvalidCommand);
    }
}

CoprocessorReply Rcp::get(uint8_t header, uint32_t key) {
    CoprocessorReply reply;
    std::vector<uint8_t> value;
    switch (key) {
        case kPropLastStatus:
            value = spinelPack(last_status_);
            break;
        case kPropProtocolVersion:
            value = spinelPack(config_.protocol_major);
            // Major and minor follow each other as two packed integers, so the host has to unpack
            // the first to find the second.
            for (uint8_t b : spinelPack(config_.protocol_minor)) value.push_back(b);
            break;
        case kPropNcpVersion:
            value.assign(config_.ncp_version.begin(), config_.ncp_version.end());
            if (config_.ncp_version_nul) value.push_back(0);
            break;
        case kPropInterfaceType:
            value = spinelPack(kInterfaceTypeRcp);
            break;
        case kPropVendorProbe:
            // An unset probe is reported as not found even with vendor support on.
            if (!config_.probe) return status(header, kStatusPropNotFound);
            value.assign(config_.probe->begin(), config_.probe->end());
            break;
        case kPropVendorBoardInfo:
            value = encodeThreadRecord(board_.profile());
            break;
        default:
            // Separates a key that exists but can only be set from one that is unknown, which lets
            // the host tell a wrong operation from missing support.
            return status(
                header, commandProperty(key) ? kStatusInvalidCommandForProp : kStatusPropNotFound);
    }
    reply.frames.push_back(spinelValueIs(header, key, value));
    return reply;
}

CoprocessorReply Rcp::set(uint8_t header, uint32_t key, const std::vector<uint8_t>& value) {
    switch (key) {
        case kPropVendorFlash: {
            // The first four bytes are the address. Exactly four are accepted too, and an empty
            // write is then passed on to the board.
            if (value.size() < 4) return status(header, kStatusInvalidArgument);
            const std::vector<uint8_t> data(value.begin() + 4, value.end());
            switch (board_.writeFlash(le32(value), data, kSpinelEndpoint)) {
                case FlashWrite::Result::Written:
                    return status(header, kStatusOk);
                case FlashWrite::Result::Outside:
                    return status(header, kStatusInvalidArgument);
                case FlashWrite::Result::Refused:
                    // A refusal by the board leaves the switch and is answered with the general
                    // failure below, while an address outside the flash is an invalid argument.
                    break;
            }
            return status(header, kStatusFailure);
        }
        case kPropVendorSoftReset: {
            // The chip restarts and announces a software reset, as it does after every start.
            CoprocessorReply reply = status(kHeaderAsync, kStatusResetSoftware);
            // Adds the board's next step to the announcement already in the reply; no separate
            // answer is sent under the request's own header.
            reply.takeNext(board_.softReset(kSpinelEndpoint));
            return reply;
        }
        case kPropVendorUpdateSe:
        case kPropVendorUpdateBootloader:
        case kPropVendorUpdate: {
            if (value.size() != 4) return status(header, kStatusInvalidArgument);
            // Three keys share this path and differ only in the kind of install. The bootloader is
            // the remaining case, so another key added to the labels above would be taken for it
            // unless this choice is extended.
            const InstallKind kind = key == kPropVendorUpdate     ? InstallKind::Application
                                     : key == kPropVendorUpdateSe ? InstallKind::SecureElement
                                                                  : InstallKind::Bootloader;
            const auto action = board_.install(kind, le32(value), kSpinelEndpoint);
            // The action is filled in only if the board accepted the install; otherwise the host
            // gets a failure and nothing follows.
            if (!action) return status(header, kStatusFailure);
            CoprocessorReply reply = status(header, kStatusOk);
            reply.action = *action;
            return reply;
        }
        case kPropVendorUart: {
            if (value.size() != 4) return status(header, kStatusInvalidArgument);
            // Tells whether an accepted rate applies at once. If it stays false, the host still
            // gets OK, but the caller is not asked to change the line speed.
            bool now = false;
            if (!board_.requestBaud(le32(value), &now)) {
                return status(header, kStatusInvalidArgument);
            }
            CoprocessorReply reply = status(header, kStatusOk);
            if (now) {
                reply.action = BoardAction::SetBaud;
                reply.baud = le32(value);
            }
            return reply;
        }
        case kPropVendorRailModem: {
            // mode, region, channel, power, duration (4 bytes, most significant first)
            if (value.size() != 8) return status(header, kStatusInvalidArgument);
            const RailTest test{
                value[0], value[1], value[2], value[3],
                static_cast<uint32_t>(ulx::ulx_costruct_int(value.data() + 4, 4, 4, true))};
            if (!board_.requestRailTest(test)) return status(header, kStatusInvalidArgument);
            return status(header, kStatusOk);
        }
        default:
            // The mirror of the default case in get(): a property that can be read but not set is
            // told apart from an unknown key.
            return status(
                header, readOnlyProperty(key) ? kStatusInvalidCommandForProp : kStatusPropNotFound);
    }
}

}  // namespace sim
