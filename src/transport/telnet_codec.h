// Telnet (RFC 854, 855) with binary transmission (RFC 856), suppress go-ahead (RFC 858) and the
// COM-PORT-OPTION of RFC 2217, as a pure encoder and decoder over bytes: the data escaping,
// the option negotiation (RFC 1143's state machine without its queue) and the
// sub-negotiations. No I/O: the network port feeds received bytes in and sends what comes out.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "base/bytes.h"

namespace ulx::telnet {

inline constexpr uint8_t kIac = 255;
inline constexpr uint8_t kDont = 254;
inline constexpr uint8_t kDo = 253;
inline constexpr uint8_t kWont = 252;
inline constexpr uint8_t kWill = 251;
inline constexpr uint8_t kSb = 250;
inline constexpr uint8_t kSe = 240;

inline constexpr uint8_t kOptionBinary = 0;
inline constexpr uint8_t kOptionEcho = 1;
inline constexpr uint8_t kOptionSuppressGoAhead = 3;
inline constexpr uint8_t kOptionComPort = 44;

// A sub-negotiation longer than this (option byte included) is dropped whole; RFC 2217's
// longest message, a signature text, fits.
inline constexpr size_t kMaxSubnegotiation = 256;

// RFC 2217 commands from client to server; the server answers a command with its code + 100.
enum class ComPort : uint8_t {
    SetBaudrate = 1,
    SetDatasize = 2,
    SetParity = 3,
    SetStopsize = 4,
    SetControl = 5,
    NotifyLinestate = 6,
    NotifyModemstate = 7,
    FlowcontrolSuspend = 8,
    FlowcontrolResume = 9,
    SetLinestateMask = 10,
    SetModemstateMask = 11,
    PurgeData = 12,
};
inline constexpr uint8_t kServerCommandOffset = 100;

inline constexpr uint8_t kParityNone = 1;
inline constexpr uint8_t kParityEven = 3;
inline constexpr uint8_t kStopsizeOne = 1;
inline constexpr uint8_t kControlNoFlowControl = 1;
inline constexpr uint8_t kControlDtrOn = 8;
inline constexpr uint8_t kControlDtrOff = 9;

// Appends data as it travels: every 0xFF doubled.
void appendEscaped(Bytes& out, const uint8_t* data, size_t size);
inline Bytes escaped(const Bytes& data) {
    Bytes out;
    out.reserve(data.size());
    appendEscaped(out, data.data(), data.size());
    return out;
}

// One COM-PORT-OPTION request: IAC SB 44 <command> <value, escaped> IAC SE.
Bytes comPortRequest(ComPort command, const Bytes& value);
// SET-BAUDRATE with the speed as four bytes, most significant first.
Bytes setBaudrateRequest(uint32_t baudrate);
// The one-byte requests: SET-DATASIZE, SET-PARITY, SET-STOPSIZE, SET-CONTROL.
inline Bytes comPortRequest(ComPort command, uint8_t value) {
    return comPortRequest(command, Bytes{value});
}

// A COM-PORT-OPTION message as a server sends it: the command code as sent (a reply carries
// the request's code + 100) and the value bytes.
struct ComPortMessage {
    uint8_t command = 0;
    Bytes value;
};
// The COM-PORT-OPTION message in a sub-negotiation (its option byte first); nothing for
// another option or one without a command byte.
std::optional<ComPortMessage> parseComPort(const Bytes& subnegotiation);
// The speed in a SET-BAUDRATE reply's value; nothing unless it has four bytes.
std::optional<uint32_t> baudrateValue(const Bytes& value);

enum class OptionState : uint8_t { No, Yes, WantNo, WantYes };

// What one feed produced, appended to what the caller passes in.
struct Decoded {
    Bytes data;                          // the payload bytes, unescaped
    Bytes replies;                       // negotiation answers to send back, in order
    std::vector<Bytes> subnegotiations;  // complete ones, unescaped, option byte first
};

// The receiving side of a telnet connection and the option negotiation of both sides. The
// wanted options are asked for by start() and accepted when the peer offers or asks for them;
// every other option is refused. A request for a state an option already has is not answered,
// so two peers cannot loop.
class TelnetCodec {
  public:
    // local: options this side will use (WILL); remote: options the peer should use (DO).
    TelnetCodec(const std::vector<uint8_t>& local, const std::vector<uint8_t>& remote);

    // The requests that open the negotiation: WILL for each local option, DO for each remote
    // one, in the order given.
    Bytes start();
    // Feeds received bytes; an escape, a command or a sub-negotiation may be split anywhere
    // between feeds.
    void feed(const uint8_t* data, size_t size, Decoded& out);
    void feed(const Bytes& data, Decoded& out) { feed(data.data(), data.size(), out); }

    OptionState local(uint8_t option) const { return local_[option]; }
    OptionState remote(uint8_t option) const { return remote_[option]; }
    // True while an option asked for by start() has had no answer.
    bool negotiating() const;
    // Sub-negotiations dropped for their length.
    size_t droppedSubnegotiations() const { return dropped_; }

  private:
    enum class State : uint8_t { Data, Iac, Verb, Sub, SubIac };
    void negotiate(uint8_t verb, uint8_t option, Bytes& replies);
    void addToSubnegotiation(uint8_t byte);

    std::array<OptionState, 256> local_{};
    std::array<OptionState, 256> remote_{};
    std::array<bool, 256> want_local_{};
    std::array<bool, 256> want_remote_{};
    std::vector<uint8_t> local_order_, remote_order_;
    State state_ = State::Data;
    uint8_t verb_ = 0;
    Bytes sub_;
    bool sub_too_long_ = false;
    size_t dropped_ = 0;
};

}  // namespace ulx::telnet
