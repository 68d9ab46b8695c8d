/*
 * Builds checksummed frames and cuts a received byte stream back into frames. Both directions
 * share one CRC helper and the low-byte-first order of length and checksums, so a change on one
 * side must be matched on the other. FrameReader holds unparsed bytes in one buffer: feed()
 * appends, next() consumes from the front, and needed() looks ahead by the same rules without
 * changing anything. One feed() can complete several frames, so next() has to be called until it
 * returns nothing.
 */
#include "cpc_frame.h"

#include <algorithm>

#include "base/bytes.h"
#include "base/crc16.h"

namespace sim {

namespace {

uint16_t crc(const uint8_t* data, size_t size) { return ulx::calcSigmaCRC16(0, data, size); }

void appendLe16(Bytes& out, uint16_t value) { ulx::appendInt(out, value, 2); }

}  // namespace

// The top two bits decide: 0x80 gives 2, 0xC4 gives 3, while 0x70 (sequence number 7) gives 1 and
// is still an information frame.
FrameType frameTypeOf(uint8_t control) {
    switch (control >> 6) {
        case 2:
            return FrameType::Supervisory;
        case 3:
            return FrameType::Unnumbered;
        default:  // 0 and 1: bit 6 is part of the sequence number
            return FrameType::Information;
    }
}

Bytes headerBytes(uint8_t endpoint, uint16_t length, uint8_t control) {
    return Bytes{kFlag, endpoint, static_cast<uint8_t>(length & 0xFF),
                 static_cast<uint8_t>(length >> 8), control};
}

// A 10-byte field gives length 12 and 19 bytes on the line: 7 of header, 10 of field, 2 of FCS.
// The length has 16 bits, so a field may hold at most 65533 bytes.
Bytes encodeFrame(uint8_t endpoint, uint8_t control, const Bytes& field) {
    const bool bare = frameTypeOf(control) == FrameType::Supervisory && field.empty();
    const uint16_t length = bare ? 0 : static_cast<uint16_t>(field.size() + kFcsSize);
    Bytes out = headerBytes(endpoint, length, control);
    // The HCS covers the five bytes written so far, so it must be added before the field.
    appendLe16(out, crc(out.data(), out.size()));
    if (!bare) {
        out.insert(out.end(), field.begin(), field.end());
        appendLe16(out, crc(field.data(), field.size()));
    }
    return out;
}

void FrameReader::feed(const uint8_t* data, size_t size) {
    buffer_.insert(buffer_.end(), data, data + size);
}

std::optional<RawFrame> FrameReader::next() {
    for (;;) {
        // Hunt for the flag.
        size_t start = 0;
        while (start < buffer_.size() && buffer_[start] != kFlag) ++start;
        if (start > 0) {
            dropped_ += start;
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(start));
        }
        if (buffer_.size() < kHeaderSize) return std::nullopt;
        const uint16_t hcs = static_cast<uint16_t>(buffer_[5] | (buffer_[6] << 8));
        if (crc(buffer_.data(), 5) != hcs) {
            // Not a frame start after all: drop the flag alone and hunt on.
            ++bad_headers_;
            ++dropped_;
            buffer_.erase(buffer_.begin());
            continue;
        }
        const uint16_t length = static_cast<uint16_t>(buffer_[2] | (buffer_[3] << 8));
        const size_t total = kHeaderSize + length;
        // Nothing is consumed while bytes are missing, so the next call starts again at the same
        // flag; dropStart() is the way out when the rest does not come.
        if (buffer_.size() < total) return std::nullopt;

        RawFrame frame;
        frame.raw.assign(buffer_.begin(), buffer_.begin() + static_cast<long>(total));
        frame.endpoint = frame.raw[1];
        frame.length = length;
        frame.control = frame.raw[4];
        // A length of 0 or 1 leaves no room for an FCS: fcs_ok keeps its default of true and the
        // whole frame is consumed.
        if (length >= kFcsSize) {
            frame.has_fcs = true;
            frame.field.assign(frame.raw.begin() + kHeaderSize, frame.raw.end() - kFcsSize);
            const size_t n = frame.raw.size();
            const uint16_t fcs = static_cast<uint16_t>(frame.raw[n - 2] | (frame.raw[n - 1] << 8));
            frame.fcs_ok = crc(frame.field.data(), frame.field.size()) == fcs;
        } else {
            frame.field.assign(frame.raw.begin() + kHeaderSize, frame.raw.end());
        }
        // A frame that fails its FCS may be the torn start of an earlier frame followed by a
        // whole one: only its flag is consumed, and the hunt goes on inside it.
        const size_t consumed = frame.fcs_ok ? total : 1;
        buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<long>(consumed));
        return frame;
    }
}

// The count starts at the end of the buffer, so bytes in `ahead` are part of it. With just a
// header of length 12 buffered, the frame ends at 19 and the answer is 12.
size_t FrameReader::needed(const Bytes& ahead) const {
    const size_t have = buffer_.size();
    auto at = [&](size_t i) { return i < have ? buffer_[i] : ahead[i - have]; };
    const size_t total_known = have + ahead.size();
    size_t start = 0;
    while (start < total_known && at(start) != kFlag) ++start;
    if (start + kHeaderSize > total_known) {
        // The header is not all there yet: wait for it (or for the junk to be passed over).
        const size_t want = start < total_known ? start + kHeaderSize : start + 1;
        return want > have ? want - have : 1;
    }
    uint8_t header[kHeaderSize];
    for (size_t i = 0; i < kHeaderSize; ++i) header[i] = at(start + i);
    const uint16_t hcs = static_cast<uint16_t>(header[5] | (header[6] << 8));
    if (crc(header, 5) != hcs) return start + 1 > have ? start + 1 - have : 1;
    const size_t end = start + kHeaderSize + static_cast<size_t>(header[2] | (header[3] << 8));
    return end > have ? end - have : 1;
}

void FrameReader::dropStart() {
    if (buffer_.empty()) return;
    buffer_.erase(buffer_.begin());
    ++dropped_;
}

size_t FrameReader::clear() {
    const size_t n = buffer_.size();
    buffer_.clear();
    return n;
}

size_t FrameReader::takeDropped() {
    const size_t n = dropped_;
    dropped_ = 0;
    return n;
}

size_t FrameReader::takeBadHeaders() {
    const size_t n = bad_headers_;
    bad_headers_ = 0;
    return n;
}

std::string hex(const Bytes& data, size_t from, size_t count) {
    // Checked first because the subtraction below would wrap around for a start past the end.
    if (from >= data.size()) return "";
    return ulx::hexString(data.data() + from, std::min(count, data.size() - from), " ");
}

}  // namespace sim
