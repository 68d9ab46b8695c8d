#include "ncp.h"

#include "common/bytes.h"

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
constexpr size_t kMaxVendorPayload = 119;
constexpr size_t kMaxWriteData = 113;
constexpr uint32_t kMaxReadSize = 110;  // keeps the response frame below 128 bytes

constexpr uint8_t kFrameControlResponse = 0x80;
constexpr uint8_t kFrameFormatVersion1 = 0x01;

constexpr bool kMsbFirst = true;

std::vector<uint8_t> extendedResponse(uint8_t seq, uint16_t frame_id,
                                      const std::vector<uint8_t>& params) {
    std::vector<uint8_t> out = {seq, kFrameControlResponse, kFrameFormatVersion1};
    ulx::appendInt(out, frame_id, 2);
    out.insert(out.end(), params.begin(), params.end());
    return out;
}

uint32_t readInt(const std::vector<uint8_t>& data, size_t offset, size_t n, bool msb_first) {
    return static_cast<uint32_t>(
        ulx::ulx_costruct_int(data.data() + offset, data.size() - offset, n, msb_first));
}

}  // namespace

Ncp::Ncp(const NcpConfig& config, BoardState& board)
    : config_(config), board_(board), epoch_(board.epoch()) {}

std::optional<uint8_t> Ncp::negotiate(uint8_t desired) {
    if (config_.ezsp_versions.count(desired) != 0) {
        version_ = desired;
        return desired;
    }
    version_.reset();
    return std::nullopt;
}

CoprocessorReply Ncp::handle(const std::vector<uint8_t>& frame) {
    CoprocessorReply reply = answer(frame);
    using Fault = NcpConfig::Fault;
    for (auto& f : reply.frames) {
        const bool custom =
            f.size() >= 8 && f[2] == kFrameFormatVersion1 && f[3] == kEzspCustomFrame && f[4] == 0;
        switch (config_.fault) {
            case Fault::Seq:
                f[0] = static_cast<uint8_t>(f[0] + 1);
                break;
            case Fault::FrameId:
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
    if (config_.fault == Fault::Silent) reply.frames.clear();
    return reply;
}

CoprocessorReply Ncp::answer(const std::vector<uint8_t>& frame) {
    if (epoch_ != board_.epoch()) {
        epoch_ = board_.epoch();
        version_.reset();
    }
    CoprocessorReply reply;
    if (frame.size() < 3) return reply;  // nothing to answer: not even a header
    const uint8_t seq = frame[0];
    auto invalid = [&](uint8_t reason) {
        reply.frames.push_back(extendedResponse(seq, kEzspInvalidCommand, {reason}));
        return reply;
    };
    if (frame[1] & kFrameControlResponse) return invalid(kEzspErrorWrongDirection);

    const uint8_t native = config_.ezsp_versions.empty() ? 13 : *config_.ezsp_versions.rbegin();
    if (frame[2] == 0x00) {
        // Legacy frame format: only the version command is understood.
        if (frame.size() < 4) return invalid(kEzspErrorTruncated);
        const uint8_t answered = negotiate(frame[3]).value_or(native);
        std::vector<uint8_t> out = {seq, kFrameControlResponse, 0x00, answered, config_.stack_type};
        ulx::appendInt(out, config_.stack_version, 2);
        reply.frames.push_back(out);
        return reply;
    }
    if ((frame[2] & 0x03) != kFrameFormatVersion1 || frame.size() < 5) {
        return invalid(kEzspErrorTruncated);
    }
    const uint16_t frame_id = static_cast<uint16_t>(readInt(frame, 3, 2, false));
    const std::vector<uint8_t> params(frame.begin() + 5, frame.end());
    if (!version_ && frame_id != kEzspVersion) return invalid(kEzspErrorVersionNotSet);

    switch (frame_id) {
        case kEzspVersion: {
            if (params.empty()) return invalid(kEzspErrorTruncated);
            std::vector<uint8_t> out = {negotiate(params[0]).value_or(native), config_.stack_type};
            ulx::appendInt(out, config_.stack_version, 2);
            reply.frames.push_back(extendedResponse(seq, frame_id, out));
            return reply;
        }
        case kEzspGetMfgToken: {
            if (params.size() != 1) return invalid(kEzspErrorTruncated);
            const std::optional<std::vector<uint8_t>>* token = nullptr;
            if (params[0] == kMfgString) token = &config_.mfg_string;
            if (params[0] == kMfgBoardName) token = &config_.board_name;
            if (params[0] == kMfgInstallationCode) token = &config_.install_code;
            std::vector<uint8_t> out = {0};
            if (token != nullptr && token->has_value()) {
                out[0] = static_cast<uint8_t>((*token)->size());
                out.insert(out.end(), (*token)->begin(), (*token)->end());
            }
            reply.frames.push_back(extendedResponse(seq, frame_id, out));
            return reply;
        }
        case kEzspSetRadioPower: {
            if (params.size() != 1) return invalid(kEzspErrorTruncated);
            const int8_t power = static_cast<int8_t>(params[0]);
            const uint8_t status =
                (power >= -43 && power <= 20) ? kEmberSuccess : kEmberBadArgument;
            reply.frames.push_back(extendedResponse(seq, frame_id, {status}));
            return reply;
        }
        case kEzspCustomFrame: {
            if (params.empty() || params[0] != params.size() - 1) {
                reply.frames.push_back(extendedResponse(seq, frame_id, {kEmberBadArgument, 0}));
                return reply;
            }
            const std::vector<uint8_t> payload(params.begin() + 1, params.end());
            VendorResult r = vendor(payload);
            if (r.send_reply) {
                std::vector<uint8_t> out = {r.status, 0};
                if (!payload.empty()) out.push_back(payload[0]);
                out.insert(out.end(), r.result.begin(), r.result.end());
                out[1] = static_cast<uint8_t>(out.size() - 2);
                reply.frames.push_back(extendedResponse(seq, frame_id, out));
            }
            reply.action = r.action;
            reply.baud = r.baud;
            reply.rail = r.rail;
            return reply;
        }
        default:
            return invalid(kEzspErrorInvalidFrameId);
    }
}

Ncp::VendorResult Ncp::vendor(const std::vector<uint8_t>& payload) {
    VendorResult r;
    if (payload.empty() || payload.size() > kMaxVendorPayload) {
        r.status = kEmberBadArgument;
        return r;
    }
    const uint8_t func = payload[0];
    const std::vector<uint8_t> p(payload.begin() + 1, payload.end());
    switch (func) {
        case kFuncNvmRead: {
            if (p.size() != 5) {
                r.status = kEmberBadArgument;
                return r;
            }
            const uint32_t address = readInt(p, 0, 3, kMsbFirst);
            const uint32_t size = readInt(p, 3, 2, kMsbFirst);
            if (address == kBoardRecordAddress) {
                // The whole record, whatever was asked for: newer firmware has a longer one.
                r.result = encodeZigbeeRecord(board_.profile());
                return r;
            }
            const auto data =
                size <= kMaxReadSize ? board_.flash().read(address, size) : std::nullopt;
            if (!data) {
                r.status = kEmberBadArgument;
                return r;
            }
            r.result = *data;
            return r;
        }
        case kFuncNvmWrite: {
            if (p.size() < 5) {
                r.status = kEmberBadArgument;
                return r;
            }
            const uint32_t address = readInt(p, 0, 3, kMsbFirst);
            const uint32_t size = readInt(p, 3, 2, kMsbFirst);
            const std::vector<uint8_t> data(p.begin() + 5, p.end());
            if (size != data.size() || size > kMaxWriteData) {
                r.status = kEmberBadArgument;
                return r;
            }
            switch (board_.writeFlash(address, data, kEndpoint)) {
                case FlashWrite::Result::Written:
                    break;
                case FlashWrite::Result::Outside:
                    r.status = kEmberBadArgument;
                    break;
                case FlashWrite::Result::Refused:
                    r.status = kEmberFlashProgFail;
                    break;
            }
            return r;
        }
        case kFuncOptions:
            return options(p);
        case kFuncBootloaderFlash: {
            if (p.size() != 4) {
                r.status = kEmberBadArgument;
                return r;
            }
            const auto action =
                board_.install(InstallKind::Bootloader, readInt(p, 0, 4, false), kEndpoint);
            if (!action) {
                r.status = kEmberErrFatal;
                return r;
            }
            r.action = *action;
            return r;
        }
        case kFuncSoftReset: {
            const CoprocessorReply reset = board_.softReset(kEndpoint);
            r.send_reply = config_.reset_reply;
            r.action = reset.action;
            r.baud = reset.baud;
            r.rail = reset.rail;
            return r;
        }
        case kFuncSetup: {
            // Set-up: only the raw transmit power level is supported; the result byte tells.
            if (p.empty()) {
                r.status = kEmberBadArgument;
                return r;
            }
            const bool ok = p[0] == kSetupTxPowerLevel && p.size() >= 3;
            r.result = {p[0], static_cast<uint8_t>(ok ? 1 : 0)};
            return r;
        }
        default:
            r.status = kEmberInvalidCall;
            return r;
    }
}

Ncp::VendorResult Ncp::options(const std::vector<uint8_t>& p) {
    VendorResult r;
    if (p.empty()) {
        r.status = kEmberBadArgument;
        return r;
    }
    const uint8_t sub = p[0];
    const std::vector<uint8_t> a(p.begin() + 1, p.end());
    r.result = {sub};
    auto done = [&](bool ok) {
        r.result.push_back(ok ? 0 : 1);
        return r;
    };
    switch (sub) {
        case kOptUart: {
            if (a.size() != 4) return done(false);
            bool now = false;
            if (!board_.requestBaud(readInt(a, 0, 4, false), &now)) return done(false);
            if (now) {
                r.action = BoardAction::SetBaud;
                r.baud = readInt(a, 0, 4, false);
            }
            return done(true);
        }
        case kOptPti: {
            if (a.size() == 6 && a[0] == kPtiSet) {
                pti_mode_ = a[1];
                pti_baud_ = readInt(a, 2, 4, false);
                r.result.insert(r.result.end(), {kPtiSet, pti_mode_});
                return done(true);
            }
            if (a.size() == 1 && a[0] == kPtiGet) {
                r.result.insert(r.result.end(), {kPtiGet, pti_mode_});
                done(true);
                ulx::appendInt(r.result, pti_baud_, 4);
                return r;
            }
            r.result.insert(r.result.end(), {a.empty() ? uint8_t{0} : a[0], pti_mode_});
            return done(false);
        }
        case kOptModemSet: {
            // mode, region, channel, power, duration (4 bytes, most significant first)
            const bool ok = a.size() == 8 && board_.requestRailTest({a[0], a[1], a[2], a[3],
                                                                     readInt(a, 4, 4, kMsbFirst)});
            return done(ok);
        }
        case kOptSe:
        case kOptUpdateApp: {
            if (a.size() != 4) return done(false);
            const auto action = board_.install(
                sub == kOptSe ? InstallKind::SecureElement : InstallKind::Application,
                readInt(a, 0, 4, false), kEndpoint);
            if (!action) return done(false);
            r.action = *action;
            return done(true);
        }
        default:
            r.result.clear();
            r.status = kEmberBadArgument;
            return r;
    }
}

}  // namespace sim
