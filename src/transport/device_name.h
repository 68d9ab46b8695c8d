// The one reading of a port name, as the user gives it (-d, a devices file, a board list):
//
//   /dev/ttyUSB0, COM3, com3, \\.\COM12   a local device: a path or a COM name; a "#" and what
//                                         follows it are dropped
//   vidpid:0x10C4EA60, uuid:AB12          an attached USB adapter by VID x 65536 + PID, or by
//                                         serial number; with "#n", the n-th (from 0) of those
//                                         that match, in name order
//   DEVICE@HOST[:PORT], DEVICE@ws://...,  a device (any of the forms above) served by a bridge;
//   DEVICE@wss://...                      a further "@" and what follows it are ignored
//   rfc2217://HOST:PORT, tcp://HOST:PORT  a device behind a network serial server (either case)
//
// Numbers (an index, a VID/PID value) are decimal, or hexadecimal, octal or binary after 0x, 0o
// or 0b. Parsing never fails: a malformed name comes back with its problem named, and a port
// made from it opens nothing (or the local device its text names, for a bridge address left
// empty).
#pragma once

#include <cstdint>
#include <optional>
#include <string>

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

// The device part of a name: what it designates on the machine that has the device.
struct DeviceAlias {
    enum class Kind { Path, Com, VidPid, Uuid };
    Kind kind = Kind::Path;
    std::string text;       // as written, "#" and index included
    std::string device;     // Path and Com: the device name, without "#" and index
    unsigned com = 0;       // Com: the port number
    uint64_t vidpid = 0;    // VidPid: VID x 65536 + PID
    std::string serial;     // Uuid: the serial number as written
    uint64_t index = 0;     // after "#" (VidPid and Uuid); 0 without
    std::string problem;    // why it can designate nothing; empty when well formed
};
DeviceAlias parseDeviceAlias(const std::string& text);

struct DeviceName {
    enum class Kind { Local, Bridged, Network };
    enum class Problem {
        None,
        EmptyDevice,         // nothing (or blanks) before "@"
        EmptyBridgeAddress,  // "@" and nothing after it
        BadBridgeAddress,    // after "@", something no bridge connection can use
        BadAlias,            // a malformed index, VID/PID value or serial number
        BadNetworkAddress,   // rfc2217:// or tcp:// without a usable host and port
    };

    Kind kind = Kind::Local;
    std::string text;         // the name as given
    DeviceAlias alias;        // Local and Bridged
    std::string host;         // Bridged: the bridge address as written
    NetworkAddress network;   // Network: its kind always; host and port when well formed
    Problem problem = Problem::None;
    std::string why;          // the problem in words

    // A tcp:// port runs at the speed its server set, which the tool cannot change.
    bool keepsLineSpeed() const {
        return kind == Kind::Network && network.kind == NetworkAddress::Kind::Tcp;
    }
    // Whether a port made from it talks to a bridge server.
    bool bridged() const { return kind == Kind::Bridged; }
};
DeviceName parseDeviceName(const std::string& text);

// An integer written in decimal, or with 0x, 0o or 0b for bases 16, 8 and 2.
std::optional<uint64_t> parseAliasNumber(const std::string& text);

}  // namespace ulx
