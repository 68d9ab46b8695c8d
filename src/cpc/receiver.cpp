#include "cpc/receiver.h"

#include <algorithm>
#include <chrono>

#include "transport/ulx_serialport.h"

namespace ulx::cpc {
namespace {

using Clock = std::chrono::steady_clock;

// The most taken from the port in one read beyond what a step of the hunt asks for.
constexpr size_t kReadAheadLimit = 4096;
// Bytes behind a flag that give the endpoint and the length.
constexpr size_t kAddressAndLength = 4;

// A time-out in seconds as a clock duration; NaN and negative values count as 0, and values
// beyond a day are cut to a day so that the deadline arithmetic cannot overflow.
Clock::duration seconds(double s) {
    if (!(s > 0)) s = 0;
    s = std::min(s, 86400.0);
    return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(s));
}

}  // namespace

void FrameReceiver::clear() {
    _rx.clear();
    _rx_pos = 0;
}

void FrameReceiver::receive(Port& port, size_t n) {
    if (_rx_pos > 0 && _rx_pos == _rx.size()) clear();
    // Take what else has already arrived in the same read, so that an acknowledgement and the
    // reply behind it cost one wake-up.
    const Bytes got = port.ReadAhead(n, std::max(n, kReadAheadLimit));
    _rx.insert(_rx.end(), got.begin(), got.end());
}

Bytes FrameReceiver::takeRest() {
    Bytes rest(_rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos), _rx.end());
    _rx_pos = _rx.size();
    return rest;
}

ReceivedFrame FrameReceiver::next(Port& port, EndpointRecord& awaited, const SessionRecord* session,
                                  double timeout) {
    ReceivedFrame rec;
    const auto deadline = Clock::now() + seconds(timeout);
    // A flag whose header failed its checksum was passed over; if nothing good follows before
    // the deadline, that is what the receive reports.
    bool bad_header = false;

    for (;;) {
        const Hunt hunt = huntFrame(_rx.data(), _rx.size(), _rx_pos);
        if (hunt.step == HuntStep::FRAME) {
            const auto from = _rx.begin() + static_cast<std::ptrdiff_t>(_rx_pos);
            const Bytes frame(from, from + static_cast<std::ptrdiff_t>(hunt.size));
            _rx_pos += hunt.size;
            return decodeFrame(frame, awaited, session);
        }
        if (hunt.step == HuntStep::BAD_HEADER) {
            bad_header = true;
            continue;
        }

        const bool at_flag = _rx_pos < _rx.size();
        const size_t after_flag = at_flag ? _rx.size() - _rx_pos - 1 : 0;
        if (at_flag && after_flag < kAddressAndLength) {
            // The endpoint and length behind a flag come in one read, bounded only by the
            // port's read time-out.
            receive(port, kAddressAndLength - after_flag);
            if (_rx.size() - _rx_pos - 1 < kAddressAndLength) {
                rec.status = CpcStatus::STATUS_WRONG_LEN;
                rec.raw = takeRest();
                return rec;
            }
            continue;
        }
        if (Clock::now() > deadline) {
            const bool header_good = at_flag && after_flag + 1 >= SLI_CPC_HDLC_HEADER_RAW_SIZE;
            rec.status = bad_header && !header_good ? CpcStatus::STATUS_INVALID_CRC_HEADER
                                                    : CpcStatus::STATUS_TIMEOUT;
            if (at_flag) rec.raw = takeRest();
            return rec;
        }
        // Each read waits at most the port's read time-out.
        receive(port, hunt.need);
    }
}

}  // namespace ulx::cpc
