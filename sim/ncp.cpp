/*
 * Answers EZSP frames as a Zigbee network co-processor does and leaves the effects on the board to
 * BoardState. handle() takes the true reply from answer() and distorts it if a fault is
 * configured. answer() checks the header, insists on an agreed protocol version and dispatches on
 * the frame ID; custom frames go on to vendor(), which picks a handler by function ID. Vendor
 * handlers return a result whose bytes go into the response, while its board action travels to the
 * caller beside the frames. The host must negotiate a version first, and again after the board's
 * epoch changes.
 */
#include "ncp.h"

#include "base/byte_reader.h"
#include "base/bytes.h"

namespace sim {

namespace {

// EZSP frame IDs the NCP answers.
constexpr uint16_t kEzspVersion = 0x00;
constexpr uint16_t kEzspGetMfgToken = 0x0B;
constexpr uint16_t kEzspCustomFrame = 0x47;
constexpr uint16_t kEzspInvalidCommand = 0x58;
constexpr uint16_t kEzspSetRadioPower = 0x99;

// EzspStatus values of an invalid-command response.
constexpr uint8_t kEzspErrorVersionNotSet = 0x30;
constexpr uint8_t kEzspErrorInvalidFrameId = 0x31;
constexpr uint8_t kEzspErrorWrongDirection = 0x32;
constexpr uint8_t kEzspErrorTruncated = 0x33;

// EmberStatus values.
constexpr uint8_t kEmberSuccess = 0x00;
constexpr uint8_t kEmberErrFatal = 0x01;
constexpr uint8_t kEmberBadArgument = 0x02;
constexpr uint8_t kEmberNoBuffers = 0x18;
constexpr uint8_t kEmberFlashProgFail = 0x4B;
constexpr uint8_t kEmberInvalidCall = 0x70;

constexpr int kEndpoint = 5;

// Manufacturing token IDs.
constexpr uint8_t kMfgString = 1;
constexpr uint8_t kMfgBoardName = 2;
constexpr uint8_t kMfgInstallationCode = 10;

// Vendor function IDs and option sub-commands.
constexpr uint8_t kFuncSoftReset = 0x08;
constexpr uint8_t kFuncSetup = 0x0B;
constexpr uint8_t kFuncNvmRead = 0x2A;
constexpr uint8_t kFuncNvmWrite = 0x2B;
constexpr uint8_t kFuncBootloaderFlash = 0xF4;
constexpr uint8_t kFuncOptions = 0xF8;
constexpr uint8_t kOptUart = 5;
constexpr uint8_t kOptPti = 10;
constexpr uint8_t kOptModemSet = 11;
constexpr uint8_t kOptSe = 12;
constexpr uint8_t kOptUpdateApp = 15;
constexpr uint8_t kPtiSet = 1;
constexpr uint8_t kPtiGet = 2;
constexpr uint8_t kSetupTxPowerLevel = 4;

constexpr uint32_t kBoardRecordAddress = 0xFFFF00;
// Limits function ID plus parameters. A write spends 1 byte on the function ID, 3 on the address
// and 2 on the size, so 119 - 6 = 113 bytes of data remain, which is kMaxWriteData.
constexpr size_t kMaxVendorPayload = 119;
constexpr size_t kMaxWriteData = 113;
// The response puts 8 bytes before the data (5 of header, then status, length and function ID), so
// the largest read makes a frame of 118 bytes.
constexpr uint32_t kMaxReadSize = 110;  // keeps the response frame below 128 bytes

constexpr uint8_t kFrameControlResponse = 0x80;
constexpr uint8_t kFrameFormatVersion1 = 0x01;

// The frame ID goes out low byte first: a custom frame answering sequence 5 starts 05 80 01 47 00.
// handle() relies on these offsets when it alters a reply.
std::vector<uint8_t> extendedResponse(uint8_t seq, uint16_t frame_id,
                                      const std::vector<uint8_t>& params) {
    std::vector<uint8_t> out = {seq, kFrameControlResponse, kFrameFormatVersion1};
    ulx::appendInt(out, frame_id, 2);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

CoprocessorReply respond(uint8_t seq, uint16_t frame_id, const std::vector<uint8_t>& params) {
    CoprocessorReply reply;
    reply.frames.push_back(extendedResponse(seq, frame_id, params));
    return reply;
}

// The refusal carries its own frame ID instead of the request's, so the sequence number is what
// ties it to the request.
CoprocessorReply invalid(uint8_t seq, uint8_t reason) {
    return respond(seq, kEzspInvalidCommand, {reason});
}

}  // namespace

Ncp::Ncp(const NcpConfig& config, BoardState& board)
    : config_(config), board_(board), epoch_(board.epoch()) {}

// A refused version also erases an earlier agreement. With the default set of 8 to 13, a host that
// agreed on 13 and then asks for 7 is left without a version, and its other commands are refused
// until it negotiates again.
std::optional<uint8_t> Ncp::negotiate(uint8_t desired) {
    if (config_.ezsp_versions.count(desired) != 0) {
        version_ = desired;
        return desired;
    }
    version_.reset();
    return std::nullopt;
}

// The request is carried out in full before a fault is applied, so a fault changes what the host
// sees and not what the board did.
CoprocessorReply Ncp::handle(const std::vector<uint8_t>& frame) {
    CoprocessorReply reply = answer(frame);
    using Fault = NcpConfig::Fault;
    for (auto& f : reply.frames) {
        // In an extended custom-frame response byte 5 is the status, byte 6 the length and byte 7
        // the echoed function ID. Requiring 8 bytes leaves out replies without an echo, such as
        // the 7-byte answer to a wrong length byte.
        const bool custom =
            f.size() >= 8 && f[2] == kFrameFormatVersion1 && f[3] == kEzspCustomFrame && f[4] == 0;
        switch (config_.fault) {
            case Fault::Seq:
                f[0] = static_cast<uint8_t>(f[0] + 1);
                break;
            case Fault::FrameId:
                // Flips the lowest bit of the ID's high byte, so 0x0047 becomes 0x0147. Legacy
                // replies have 0x00 in byte 2 and stay as they are, because their byte 4 is the
                // stack type.
                if (f.size() >= 5 && f[2] == kFrameFormatVersion1) f[4] ^= 0x01;
                break;
            case Fault::Length:
                if (custom) f[6] = static_cast<uint8_t>(f[6] + 1);
                break;
            case Fault::Echo:
                if (custom) f[7] = static_cast<uint8_t>(~f[7]);
                break;
            case Fault::Silent:
            case Fault::None:
                break;
        }
    }
    // Only the frames go; the board action stays in the reply, so a reset or an install still
    // reaches the caller.
    if (config_.fault == Fault::Silent) reply.frames.clear();
    return reply;
}

// The order of the checks decides which error the host gets: direction, then format, then version,
// then frame ID. An unknown command sent before the handshake is therefore answered with
// version-not-set, not with an invalid frame ID.
CoprocessorReply Ncp::answer(const std::vector<uint8_t>& frame) {
    // The epoch is compared when a frame arrives, so a version agreed before the board restarted
    // is dropped before that frame can make use of it.
    if (epoch_ != board_.epoch()) {
        epoch_ = board_.epoch();
        version_.reset();
    }
    if (frame.size() < 3) return {};  // nothing to answer: not even a header
    const uint8_t seq = frame[0];
    if (frame[1] & kFrameControlResponse) return invalid(seq, kEzspErrorWrongDirection);
    // Byte 2 is the frame ID in the legacy format and the second control byte in the extended one.
    // Zero is the legacy version command, and it must be caught before the format check, which
    // would refuse it.
    if (frame[2] == 0x00) return legacyVersion(seq, frame);
    if ((frame[2] & 0x03) != kFrameFormatVersion1 || frame.size() < 5) {
        return invalid(seq, kEzspErrorTruncated);
    }
    const uint16_t frame_id = static_cast<uint16_t>(ulx::ulx_costruct_int(frame.data() + 3, 2, 2));
    const std::vector<uint8_t> params(frame.begin() + 5, frame.end());
    if (!version_ && frame_id != kEzspVersion) return invalid(seq, kEzspErrorVersionNotSet);
    switch (frame_id) {
        case kEzspVersion:
            return version(seq, params);
        case kEzspGetMfgToken:
            return mfgToken(seq, params);
        case kEzspSetRadioPower: {
            if (params.size() != 1) return invalid(seq, kEzspErrorTruncated);
            // The byte is two's complement: 0xD5 reads as -43, the lowest power accepted. Without
            // the signed cast it would be 213 and fail the range test.
            const int8_t power = static_cast<int8_t>(params[0]);
            return respond(seq, frame_id,
                           {(power >= -43 && power <= 20) ? kEmberSuccess : kEmberBadArgument});
        }
        case kEzspCustomFrame:
            return customFrame(seq, params);
        default:
            return invalid(seq, kEzspErrorInvalidFrameId);
    }
}

// The NCP's version when the host's is not accepted: the newest it speaks.
uint8_t Ncp::nativeVersion() const {
    // The set is sorted, so its last element is the highest version. An empty set has no element
    // to dereference, hence the fixed 13.
    return config_.ezsp_versions.empty() ? 13 : *config_.ezsp_versions.rbegin();
}

// Legacy frame format: only the version command is understood.
CoprocessorReply Ncp::legacyVersion(uint8_t seq, const std::vector<uint8_t>& frame) {
    if (frame.size() < 4) return invalid(seq, kEzspErrorTruncated);
    // When negotiate() refuses, the reply offers the native version but version_ stays empty; the
    // host has to ask again with a version from the set.
    std::vector<uint8_t> out = {seq, kFrameControlResponse, 0x00,
                                negotiate(frame[3]).value_or(nativeVersion()), config_.stack_type};
    ulx::appendInt(out, config_.stack_version, 2);
    CoprocessorReply reply;
    reply.frames.push_back(out);
    return reply;
}

// The same handshake in the extended format. It is the one extended command let through while no
// version is agreed, so a host can also recover here after a refusal.
CoprocessorReply Ncp::version(uint8_t seq, const std::vector<uint8_t>& params) {
    if (params.empty()) return invalid(seq, kEzspErrorTruncated);
    std::vector<uint8_t> out = {negotiate(params[0]).value_or(nativeVersion()), config_.stack_type};
    ulx::appendInt(out, config_.stack_version, 2);
    return respond(seq, kEzspVersion, out);
}

// A token's length byte and value; length 0 for a token that is not set.
CoprocessorReply Ncp::mfgToken(uint8_t seq, const std::vector<uint8_t>& params) const {
    if (params.size() != 1) return invalid(seq, kEzspErrorTruncated);
    // Stays null for an unknown token ID, which is then answered like a token that is not set: a
    // single zero byte, not an error.
    const std::optional<std::vector<uint8_t>>* token = nullptr;
    if (params[0] == kMfgString) token = &config_.mfg_string;
    if (params[0] == kMfgBoardName) token = &config_.board_name;
    if (params[0] == kMfgInstallationCode) token = &config_.install_code;
    std::vector<uint8_t> out = {0};
    if (token != nullptr && token->has_value()) {
        out[0] = static_cast<uint8_t>((*token)->size());
        out.insert(out.end(), (*token)->begin(), (*token)->end());
    }
    return respond(seq, kEzspGetMfgToken, out);
}

// A custom frame carries a vendor command: length byte, function ID, parameters. The
// response echoes the function ID behind the status and a length byte.
CoprocessorReply Ncp::customFrame(uint8_t seq, const std::vector<uint8_t>& params) {
    // The length byte counts what follows it, so {3, a, b, c} is well formed. A mismatch is
    // refused before a vendor handler runs and leaves the board untouched.
    if (params.empty() || params[0] != params.size() - 1) {
        return respond(seq, kEzspCustomFrame, {kEmberBadArgument, 0});
    }
    const std::vector<uint8_t> payload(params.begin() + 1, params.end());
    const VendorResult r = vendor(payload);
    CoprocessorReply reply;
    if (r.send_reply) {
        std::vector<uint8_t> out = {r.status, 0};
        // A length byte of 0 passes the check above but leaves no function ID to echo. vendor()
        // refuses such a payload, and the response is just the status and length 0.
        if (!payload.empty()) out.push_back(payload[0]);
        out.insert(out.end(), r.result.begin(), r.result.end());
        // Counts the echo and the result, but neither the status nor itself: a successful write is
        // answered with 00 01 2B.
        out[1] = static_cast<uint8_t>(out.size() - 2);
        reply.frames.push_back(extendedResponse(seq, kEzspCustomFrame, out));
    }
    // Kept outside the condition, because a reset whose reply is suppressed must still reach the
    // caller.
    reply.takeNext(r);
    return reply;
}

// Leaves the result empty, so the host receives the status, a length of 1 and the function ID.
Ncp::VendorResult Ncp::failed(uint8_t status) {
    VendorResult r;
    r.status = status;
    return r;
}

Ncp::VendorResult Ncp::vendor(const std::vector<uint8_t>& payload) {
    if (payload.empty() || payload.size() > kMaxVendorPayload) return failed(kEmberBadArgument);
    const std::vector<uint8_t> p(payload.begin() + 1, payload.end());
    switch (payload[0]) {
        case kFuncNvmRead:
            return nvmRead(p);
        case kFuncNvmWrite:
            return nvmWrite(p);
        case kFuncOptions:
            return options(p);
        case kFuncBootloaderFlash:
            return bootloaderFlash(p);
        case kFuncSoftReset:
            return softReset();
        case kFuncSetup:
            return setup(p);
        default:
            return failed(kEmberInvalidCall);
    }
}

// Address (3 bytes) and size (2 bytes), most significant first.
Ncp::VendorResult Ncp::nvmRead(const std::vector<uint8_t>& p) {
    ulx::ByteReader reader(p);
    const auto address = reader.uint(3, ulx::ByteOrder::Big);
    const auto size = reader.u16(ulx::ByteOrder::Big);
    if (!address || !size || !reader.atEnd()) return failed(kEmberBadArgument);
    VendorResult r;
    // Tested before the size limit, so the record is returned even if more than kMaxReadSize bytes
    // were asked for. The size field must still be present in the request.
    if (*address == kBoardRecordAddress) {
        // The whole record, whatever was asked for: newer firmware has a longer one.
        r.result = encodeZigbeeRecord(board_.profile());
        return r;
    }
    // An oversized request becomes the same empty value as a failed flash read, so both end as a
    // bad argument.
    const auto data = *size <= kMaxReadSize
                          ? board_.flash().read(static_cast<uint32_t>(*address), *size)
                          : std::nullopt;
    if (!data) return failed(kEmberBadArgument);
    r.result = *data;
    return r;
}

// Address (3 bytes) and size (2 bytes), most significant first, then the data.
Ncp::VendorResult Ncp::nvmWrite(const std::vector<uint8_t>& p) {
    ulx::ByteReader reader(p);
    const auto address = reader.uint(3, ulx::ByteOrder::Big);
    const auto size = reader.u16(ulx::ByteOrder::Big);
    if (!address || !size) return failed(kEmberBadArgument);
    const std::vector<uint8_t> data = reader.rest();
    if (*size != data.size() || *size > kMaxWriteData) return failed(kEmberBadArgument);
    // Reached only by well-formed requests. With max_write at 64, a write of 100 bytes is reported
    // to the board as refused and answered with kEmberNoBuffers; with the default of 113 this
    // branch is never taken.
    if (*size > config_.max_write) {
        board_.refuseFlashWrite(static_cast<uint32_t>(*address), *size, kEndpoint,
                                "no buffer for " + std::to_string(*size) + " bytes");
        return failed(kEmberNoBuffers);
    }
    switch (board_.writeFlash(static_cast<uint32_t>(*address), data, kEndpoint)) {
        case FlashWrite::Result::Written:
            break;
        case FlashWrite::Result::Outside:
            return failed(kEmberBadArgument);
        case FlashWrite::Result::Refused:
            return failed(kEmberFlashProgFail);
    }
    return VendorResult{};
}

Ncp::VendorResult Ncp::bootloaderFlash(const std::vector<uint8_t>& p) {
    if (p.size() != 4) return failed(kEmberBadArgument);
    const auto action = board_.install(InstallKind::Bootloader, le32(p), kEndpoint);
    // No action means that the board did not accept the install. The host then gets a fatal error,
    // and no board action is passed on.
    if (!action) return failed(kEmberErrFatal);
    VendorResult r;
    r.action = *action;
    return r;
}

Ncp::VendorResult Ncp::softReset() {
    VendorResult r;
    r.takeNext(board_.softReset(kEndpoint));
    // Decides only whether the host gets an answer; the board's next step was already taken over
    // above.
    r.send_reply = config_.reset_reply;
    return r;
}

// Set-up: only the raw transmit power level is supported; the result byte tells.
Ncp::VendorResult Ncp::setup(const std::vector<uint8_t>& p) const {
    if (p.empty()) return failed(kEmberBadArgument);
    // Here 1 means success, the reverse of options(). An unsupported request still has a success
    // status, and only the result byte shows the refusal.
    const bool ok = p[0] == kSetupTxPowerLevel && p.size() >= 3;
    VendorResult r;
    r.result = {p[0], static_cast<uint8_t>(ok ? 1 : 0)};
    return r;
}

// Options: a sub-command and its arguments; the result echoes the sub-command, then tells
// success (0) or failure (1).
Ncp::VendorResult Ncp::options(const std::vector<uint8_t>& p) {
    if (p.empty()) return failed(kEmberBadArgument);
    VendorResult r;
    const uint8_t sub = p[0];
    const std::vector<uint8_t> a(p.begin() + 1, p.end());
    r.result = {sub};
    // Appends the outcome to the shared r and returns a copy, so whatever else belongs in the
    // result, such as action and baud, must be set before the call.
    auto done = [&](bool ok) {
        r.result.push_back(ok ? 0 : 1);
        return r;
    };
    switch (sub) {
        case kOptUart: {
            if (a.size() != 4) return done(false);
            bool now = false;
            if (!board_.requestBaud(le32(a), &now)) return done(false);
            // The request can be accepted without taking effect at once; only when the board sets
            // this flag is the caller told to change the line speed.
            if (now) {
                r.action = BoardAction::SetBaud;
                r.baud = le32(a);
            }
            return done(true);
        }
        case kOptPti: {
            if (a.size() == 6 && a[0] == kPtiSet) {
                pti_mode_ = a[1];
                pti_baud_ = static_cast<uint32_t>(ulx::ulx_costruct_int(a.data() + 2, 4, 4));
                r.result.insert(r.result.end(), {kPtiSet, pti_mode_});
                return done(true);
            }
            if (a.size() == 1 && a[0] == kPtiGet) {
                r.result.insert(r.result.end(), {kPtiGet, pti_mode_});
                // Called for the byte it appends; the returned copy is dropped because the baud
                // rate has to follow the success byte. Before any set, the result is 0A 02 00 00
                // 00 6A 18 00, where the last four bytes are 1600000.
                done(true);
                ulx::appendInt(r.result, pti_baud_, 4);
                return r;
            }
            // Echoes the operation that was asked for, or 0 if there was none, so a failure has
            // the same layout as a successful set.
            r.result.insert(r.result.end(), {a.empty() ? uint8_t{0} : a[0], pti_mode_});
            return done(false);
        }
        // The length test comes first in the && chain, so the indexing stays in bounds and a
        // malformed request never reaches the board.
        case kOptModemSet: {
            // mode, region, channel, power, duration (4 bytes, most significant first)
            const bool ok =
                a.size() == 8 &&
                board_.requestRailTest(
                    {a[0], a[1], a[2], a[3],
                     static_cast<uint32_t>(ulx::ulx_costruct_int(a.data() + 4, 4, 4, true))});
            return done(ok);
        }
        case kOptSe:
        case kOptUpdateApp: {
            if (a.size() != 4) return done(false);
            const auto action = board_.install(
                sub == kOptSe ? InstallKind::SecureElement : InstallKind::Application, le32(a),
                kEndpoint);
            if (!action) return done(false);
            r.action = *action;
            return done(true);
        }
        default:
            // Drops the echo already placed in r. An unknown sub-command gets an error status and
            // no result, while a known one that fails keeps the success status and reports 1 in
            // its result.
            return failed(kEmberBadArgument);
    }
}

}  // namespace sim
