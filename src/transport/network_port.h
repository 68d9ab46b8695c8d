// Ports reached over TCP, as a network serial server such as ser2net offers a board:
//
//   rfc2217://HOST:PORT  telnet with the COM-PORT-OPTION of RFC 2217: the tool sets the line
//                        (speed, 8 data bits, parity, 1 stop bit, no flow control, DTR) on the
//                        server's device as it would on a local one
//   tcp://HOST:PORT      the bytes as they are; the line stays as the server set it up
//
// The Port operations of a network port, with the local port's error policy: a failure is
// logged as "Port.<operation>" with its reason in words and raises the operation's text when
// the port raises errors. Used through Port only.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "base/bytes.h"

namespace ulx {

// Why a tcp:// port refuses another speed (and `uart` refuses to run on one), and even parity.
extern const char* const kTcpKeepsSpeed;
extern const char* const kTcpKeepsParity;

// The speed a tcp:// port is taken to run at: the board's own default. The tool cannot ask the
// server, and never changes it.
inline constexpr uint32_t kTcpPortSpeed = 115200;

struct NetworkAddress {
    enum class Kind { Rfc2217, Tcp };
    Kind kind = Kind::Rfc2217;
    std::string host;  // a name or an address; an IPv6 address without its brackets
    uint16_t port = 0;
};

// Whether a port name is one of the two network forms, by its scheme (in either case).
bool isNetworkPortName(const std::string& name);
// The address of a network port name; nothing, and the reason in why, when it is malformed.
std::optional<NetworkAddress> parseNetworkPortName(const std::string& name,
                                                   std::string* why = nullptr);
// True for a port whose line speed the tool cannot change (tcp://).
bool portKeepsLineSpeed(const std::string& name);

// The line a network port asks the server for.
struct LineSettings {
    uint32_t baudrate = 115200;
    bool mode9b = false;  // even parity instead of none
    bool dtr = true;
};

class NetworkPort {
  public:
    // raise_errors is the owning Port's flag, read at each failure.
    NetworkPort(const std::string& name, const bool& raise_errors);
    ~NetworkPort();
    NetworkPort(const NetworkPort&) = delete;
    NetworkPort& operator=(const NetworkPort&) = delete;

    // Connects (at most 3 s), negotiates and sets the line, awaiting the server's
    // confirmations for at most response_timeout. True when open.
    bool open(const LineSettings& line, double response_timeout);
    // False once the connection has ended or broken.
    bool connected() const;
    // Each stall of the connection may last at most timeout seconds.
    bool write(const Bytes& data, double timeout);
    // As a local Read: waits until n bytes have come or timeout passed; takes up to max of what
    // has come.
    Bytes read(size_t n, size_t max, double timeout);
    size_t inWaiting();
    void close(bool silent);
    // Line changes on the open port (a closed one takes them at open).
    bool setBaudrate(uint32_t baudrate, double response_timeout);
    bool set9bMode(bool on, double response_timeout);
    bool setDTR(bool on);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

}  // namespace ulx
