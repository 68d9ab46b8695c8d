// The board's side of the CPC frame format: building frames and cutting received bytes into
// frames. Pure functions over bytes; the secondary and the event loop do the rest.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

using Bytes = std::vector<uint8_t>;

constexpr uint8_t kFlag = 0x14;
constexpr size_t kHeaderSize = 7;  // flag, endpoint, length (2), control, HCS (2)
constexpr size_t kFcsSize = 2;
constexpr size_t kTagSize = 8;

constexpr uint8_t kEndpointSystem = 0;
constexpr uint8_t kEndpointSecurity = 1;
constexpr uint8_t kEndpointZigbee = 5;
constexpr uint8_t kEndpointOpenThread = 12;

enum class FrameType { Information, Supervisory, Unnumbered };

// Control bytes.
constexpr uint8_t kControlSupervisory = 0x80;
constexpr uint8_t kControlUnnumberedPollFinal = 0xC4;
constexpr uint8_t kControlPollFinalBit = 0x08;

FrameType frameTypeOf(uint8_t control);
inline uint8_t seqOf(uint8_t control) { return (control >> 4) & 0x07; }
inline uint8_t ackOf(uint8_t control) { return control & 0x07; }
inline uint8_t informationControl(uint8_t seq, uint8_t ack, bool poll_final) {
    return static_cast<uint8_t>(((seq & 7) << 4) | (poll_final ? kControlPollFinalBit : 0) |
                                (ack & 7));
}

// The 5 header bytes before the HCS.
Bytes headerBytes(uint8_t endpoint, uint16_t length, uint8_t control);

// One whole frame. `field` is the payload field (ciphertext and tag where encrypted), without
// FCS. A supervisory frame with an empty field is the bare 7-byte header; any other frame gets
// the FCS appended and counts it in its length.
Bytes encodeFrame(uint8_t endpoint, uint8_t control, const Bytes& field);

// A frame as received, checked for its header checksum; the FCS is not checked here.
struct RawFrame {
    Bytes raw;  // every byte of the frame
    uint8_t endpoint = 0;
    uint8_t control = 0;
    uint16_t length = 0;  // the length field
    // Payload field without FCS; for a frame without FCS (length below 2) the bytes as they are.
    Bytes field;
    bool fcs_ok = true;  // false when a frame that carries an FCS does not match it
    bool has_fcs = false;
};

// Cuts a byte stream into frames. Bytes before a flag are dropped (and counted); a flag whose
// header checksum fails is dropped alone, so the hunt goes on with the next byte; a frame whose
// FCS fails is reported but consumes only its flag.
class FrameReader {
  public:
    void feed(const uint8_t* data, size_t size);
    // The next complete frame, if any.
    std::optional<RawFrame> next();
    // True while the start of a frame is waiting for the rest of its bytes.
    bool partial() const { return !buffer_.empty(); }
    // Bytes that must still come, after those buffered, before next() can give a frame (at
    // least 1), judged from what is buffered plus the bytes `ahead` that are on their way:
    // the first frame start's header tells its length; junk or a bad header needs one byte.
    size_t needed(const Bytes& ahead = {}) const;
    // Gives up on the frame start waiting for its rest (the line went idle): its flag is
    // dropped and the hunt goes on with the bytes after it.
    void dropStart();
    // Forgets everything buffered (the line went idle or the host went away).
    size_t clear();
    // Bytes dropped while hunting for a frame start since the last call.
    size_t takeDropped();
    size_t takeBadHeaders();

  private:
    Bytes buffer_;
    size_t dropped_ = 0;
    size_t bad_headers_ = 0;
};

std::string hex(const Bytes& data, size_t from = 0, size_t count = SIZE_MAX);

}  // namespace sim
