// Helpers of the CPC tests: hex text, frames as the secondary builds them (put together with the
// codec's header and checksum functions; the codec itself is pinned by golden bytes in
// frame_test), and a scripted secondary on a real PTY.
#pragma once

#include <atomic>
#include <chrono>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/bytes.h"
#include "cpc/cpc.h"

namespace cpctest {

using ulx::Bytes;

Bytes hex(const std::string& text);
std::string toHex(const Bytes& data);
Bytes cat(std::initializer_list<Bytes> parts);

// One frame from the secondary: header, HCS, payload and FCS (no FCS when supervisory
// and payload empty).
Bytes frameOf(uint8_t endpoint, uint8_t control, const Bytes& payload);
// The same with the payload encrypted as the secondary does it: nonce = endpoint, secondary
// session id, counter (low byte first); AAD = header with the ack bits cleared.
Bytes encryptedFrameOf(uint8_t endpoint, uint8_t control, const Bytes& plain, const Bytes& key,
                       const Bytes& secondary_id, uint32_t counter);
// Decrypts a frame sent by the tool (nonce with the primary id and the counter's high bit).
Bytes decryptToolFrame(const Bytes& frame, const Bytes& key, const Bytes& primary_id,
                       uint32_t counter);
inline Bytes sFrame(uint8_t endpoint, uint8_t ack) {
    return frameOf(endpoint, static_cast<uint8_t>(0x80 | ack), {});
}
// The secondary's I-frame with sequence number seq.
inline Bytes iFrame(uint8_t endpoint, uint8_t seq, const Bytes& payload) {
    return frameOf(endpoint, static_cast<uint8_t>(seq << 4), payload);
}
// A system reply envelope: command, sequence byte, body length, body.
Bytes sysEnv(uint8_t cmd, uint8_t seq, const Bytes& body);
// A security reply envelope: length, command id | 0x8000, status, data.
Bytes secEnv(uint16_t cmd, uint32_t status, const Bytes& data, bool response_bit = true);

// A scripted secondary on the master side of a PTY. Each step waits until the tool has sent
// `frames` more complete frames, then (after delay_s) writes `reply` (in one piece or one byte
// at a time),
// and optionally closes the line. Frames sent by the tool are recorded.
class PtyPeer {
  public:
    struct Step {
        int frames = 1;
        Bytes reply;
        bool byte_by_byte = false;
        bool close_after = false;
        double delay_s = 0;  // wait this long before writing the reply
    };

    PtyPeer();
    ~PtyPeer();
    PtyPeer(const PtyPeer&) = delete;
    PtyPeer& operator=(const PtyPeer&) = delete;

    const std::string& path() const { return path_; }
    // Runs a script (again after stop(): the frames count on from those already received).
    void start(std::vector<Step> steps);
    // Waits (bounded) until at least n frames were received, then returns them all.
    std::vector<Bytes> frames(size_t n = 0, double timeout = 3.0);
    void stop();

  private:
    void loop(std::vector<Step> steps);
    bool readFrames(size_t want);
    void takeFrames();

    int master_ = -1;
    int slave_ = -1;
    std::string path_;
    std::thread thread_;
    std::atomic<bool> stop_{false};
    std::mutex mu_;
    std::vector<Bytes> frames_;
    Bytes buffer_;
};

// The tool's link to a scripted secondary, with short time-outs (they only bound failing
// cases).
struct ScriptedLink {
    PtyPeer peer;
    ulx::cpc::CpcClass cpc;
    explicit ScriptedLink(double timeout = 0.3);
};

}  // namespace cpctest
