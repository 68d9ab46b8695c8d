// The one device-name parser: every form a user can write, and the malformed ones, each read to
// its record (and the problem the command line refuses, when it has one).
#include "transport/device_name.h"

#include <gtest/gtest.h>

namespace ulx {
namespace {

using Kind = DeviceName::Kind;
using AliasKind = DeviceAlias::Kind;
using Problem = DeviceName::Problem;

struct NameCase {
    const char* text;
    Kind kind;
    AliasKind alias;
    const char* device;  // Path, Com: the device name; VidPid: ""; Uuid: the serial number
    // Not compared for Path and Uuid rows, which put 0 here.
    uint64_t number;     // Com: the port number; VidPid: the value
    // Compared in every row: 0 when no index is given, when it cannot be read ("uuid:ab12#x1"),
    // and for a path even if a number follows "#".
    uint64_t index;
    // The bridge address as written, with its scheme, port and path; a malformed one is kept too,
    // but an empty one leaves the name Local with "" here.
    const char* host;
    Problem problem;
    const char* why;  // a part of the problem's words
};

// Numbers follow their prefix: 281340512 is 0x10C4EA60 in decimal, and "0o7#0b11" is value 7 with
// index 3. 0x1FFFFFFFFFFFFFFFF needs 65 bits, so it is refused instead of being cut to 64. COM
// ports count from 1, which makes "COM0" a plain path, and the letters keep the case they were
// typed in. Where an "@" has nothing after it, the empty address is the problem reported, with the
// alias and index before it still read, as in "uuid:ab12#2@".
const NameCase kNames[] = {
    // Local devices: a path or a COM name; "#" and what follows it play no part.
    {"/dev/ttyUSB0", Kind::Local, AliasKind::Path, "/dev/ttyUSB0", 0, 0, "", Problem::None, ""},
    {"/dev/ttyUSB0#1", Kind::Local, AliasKind::Path, "/dev/ttyUSB0", 0, 0, "", Problem::None, ""},
    {"/dev/ttyUSB0#zz", Kind::Local, AliasKind::Path, "/dev/ttyUSB0", 0, 0, "", Problem::None, ""},
    {"/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", Kind::Local, AliasKind::Path,
     "/dev/serial/by-path/pci-0000:00:14.0-usb-0:2:1.0-port0", 0, 0, "", Problem::None, ""},
    {"COM3", Kind::Local, AliasKind::Com, "COM3", 3, 0, "", Problem::None, ""},
    {"com3", Kind::Local, AliasKind::Com, "com3", 3, 0, "", Problem::None, ""},
    {"\\\\.\\COM12", Kind::Local, AliasKind::Com, "\\\\.\\COM12", 12, 0, "", Problem::None, ""},
    {"COM0", Kind::Local, AliasKind::Path, "COM0", 0, 0, "", Problem::None, ""},
    {"COMX", Kind::Local, AliasKind::Path, "COMX", 0, 0, "", Problem::None, ""},
    // Aliases, with an index in any base.
    {"vidpid:0x10C4EA60", Kind::Local, AliasKind::VidPid, "", 0x10C4EA60, 0, "", Problem::None,
     ""},
    {"vidpid:281340512#1", Kind::Local, AliasKind::VidPid, "", 0x10C4EA60, 1, "", Problem::None,
     ""},
    {"vidpid:0o7#0b11", Kind::Local, AliasKind::VidPid, "", 7, 3, "", Problem::None, ""},
    {"uuid:AB12", Kind::Local, AliasKind::Uuid, "AB12", 0, 0, "", Problem::None, ""},
    {"uuid:ab12#0x1", Kind::Local, AliasKind::Uuid, "ab12", 0, 1, "", Problem::None, ""},
    // Bridged devices: any device form before "@"; a further "@" and what follows are ignored.
    {"ttyUSB0@10.0.0.7:8765", Kind::Bridged, AliasKind::Path, "ttyUSB0", 0, 0, "10.0.0.7:8765",
     Problem::None, ""},
    {"uuid:ab12#1@bridge.lan", Kind::Bridged, AliasKind::Uuid, "ab12", 0, 1, "bridge.lan",
     Problem::None, ""},
    {"COM4@ws://[::1]:8765/serial", Kind::Bridged, AliasKind::Com, "COM4", 4, 0,
     "ws://[::1]:8765/serial", Problem::None, ""},
    {"/dev/x@wss://10.0.0.7", Kind::Bridged, AliasKind::Path, "/dev/x", 0, 0,
     "wss://10.0.0.7", Problem::None, ""},
    {"/dev/x@h1@h2", Kind::Bridged, AliasKind::Path, "/dev/x", 0, 0, "h1", Problem::None, ""},
    // Malformed: empty parts, bad numbers, "#" without an index.
    {"", Kind::Local, AliasKind::Path, "", 0, 0, "", Problem::EmptyDevice, "device name is empty"},
    {" \t", Kind::Local, AliasKind::Path, " \t", 0, 0, "", Problem::EmptyDevice, "is empty"},
    {"@10.0.0.7:8765", Kind::Bridged, AliasKind::Path, "", 0, 0, "10.0.0.7:8765",
     Problem::EmptyDevice, "device name is empty"},
    {"/dev/x@", Kind::Local, AliasKind::Path, "/dev/x", 0, 0, "", Problem::EmptyBridgeAddress,
     "the bridge address after \"@\" is empty"},
    {"/dev/x@@h", Kind::Local, AliasKind::Path, "/dev/x", 0, 0, "",
     Problem::EmptyBridgeAddress, "after \"@\" is empty"},
    {"/dev/x@10.0.0.7:65536", Kind::Bridged, AliasKind::Path, "/dev/x", 0, 0,
     "10.0.0.7:65536", Problem::BadBridgeAddress,
     "10.0.0.7:65536 is not a bridge address: the port must be a number from 1 to 65535"},
    {"/dev/x@10.0.0.7:0", Kind::Bridged, AliasKind::Path, "/dev/x", 0, 0, "10.0.0.7:0",
     Problem::BadBridgeAddress, "from 1 to 65535"},
    {"/dev/x@wss://", Kind::Bridged, AliasKind::Path, "/dev/x", 0, 0, "wss://",
     Problem::BadBridgeAddress, "no host"},
    {"/dev/x@[::1", Kind::Bridged, AliasKind::Path, "/dev/x", 0, 0, "[::1",
     Problem::BadBridgeAddress, "closing"},
    {"vidpid:", Kind::Local, AliasKind::VidPid, "", 0, 0, "", Problem::BadAlias, "not a number"},
    {"vidpid:zz", Kind::Local, AliasKind::VidPid, "", 0, 0, "", Problem::BadAlias,
     "not a number"},
    {"vidpid:0x1FFFFFFFFFFFFFFFF", Kind::Local, AliasKind::VidPid, "", 0, 0, "",
     Problem::BadAlias, "not a number"},
    {"vidpid:0x10C4EA60#", Kind::Local, AliasKind::VidPid, "", 0x10C4EA60, 0, "",
     Problem::BadAlias, "index after \"#\""},
    {"uuid:ab12#x1", Kind::Local, AliasKind::Uuid, "ab12", 0, 0, "", Problem::BadAlias,
     "index after \"#\""},
    {"uuid:", Kind::Local, AliasKind::Uuid, "", 0, 0, "", Problem::BadAlias,
     "serial number after \"uuid:\" is empty"},
    {"uuid:ab12#2@", Kind::Local, AliasKind::Uuid, "ab12", 0, 2, "", Problem::EmptyBridgeAddress,
     "is empty"},
};

TEST(DeviceNames, EveryFormReadsToItsRecord) {
    for (const auto& c : kNames) {
        // Names the row in a failure message, since all rows share the same checks.
        SCOPED_TRACE(c.text);
        const DeviceName d = parseDeviceName(c.text);
        // The record keeps the whole input, including parts that play no role, such as "#zz" or a
        // second "@".
        EXPECT_EQ(d.text, c.text);
        EXPECT_EQ(d.kind, c.kind);
        EXPECT_EQ(d.alias.kind, c.alias);
        EXPECT_EQ(d.host, c.host);
        EXPECT_EQ(d.bridged(), c.kind == Kind::Bridged);
        EXPECT_FALSE(d.keepsLineSpeed());
        // The device column means something different for each alias kind, so it is checked
        // against alias.device or alias.serial, and not at all for VidPid.
        switch (c.alias) {
            case AliasKind::Path:
                EXPECT_EQ(d.alias.device, c.device);
                break;
            case AliasKind::Com:
                EXPECT_EQ(d.alias.device, c.device);
                EXPECT_EQ(d.alias.com, c.number);
                break;
            case AliasKind::VidPid:
                EXPECT_EQ(d.alias.vidpid, c.number);
                break;
            case AliasKind::Uuid:
                EXPECT_EQ(d.alias.serial, c.device);
                break;
        }
        EXPECT_EQ(d.alias.index, c.index);
        EXPECT_EQ(d.problem, c.problem) << d.why;
        // Searching for "" succeeds at position 0, so this proves nothing for a well-formed row;
        // the next check is the one that requires its words to be empty.
        EXPECT_NE(d.why.find(c.why), std::string::npos) << d.why;
        EXPECT_EQ(d.why.empty(), c.problem == Problem::None) << d.why;
    }
}

// A malformed row expects the kind its scheme names, but an empty host and port 0: unlike a bridge
// address, a bad network address is not kept in part.
struct NetworkCase {
    const char* text;
    NetworkAddress::Kind kind;
    const char* host;
    uint16_t port;
    const char* why;  // empty when well formed
};

const NetworkCase kNetworkNames[] = {
    {"rfc2217://127.0.0.1:2217", NetworkAddress::Kind::Rfc2217, "127.0.0.1", 2217, ""},
    {"RFC2217://board.lan:1", NetworkAddress::Kind::Rfc2217, "board.lan", 1, ""},
    {"tcp://[::1]:65535", NetworkAddress::Kind::Tcp, "::1", 65535, ""},
    {"TCP://h_1.example-2:80", NetworkAddress::Kind::Tcp, "h_1.example-2", 80, ""},
    // An "@" is no bridge in a network name: the host holds it.
    {"rfc2217://dev@h:1", NetworkAddress::Kind::Rfc2217, "", 0,
     "the host holds characters no host name or address has"},
    {"rfc2217://127.0.0.1", NetworkAddress::Kind::Rfc2217, "", 0,
     "the address needs a host and a port number (rfc2217://HOST:PORT)"},
    {"tcp://:80", NetworkAddress::Kind::Tcp, "", 0, "needs a host and a port number"},
    {"tcp://[::1]", NetworkAddress::Kind::Tcp, "", 0, "needs a host and a port number"},
    {"tcp://::1:80", NetworkAddress::Kind::Tcp, "", 0,
     "an IPv6 address goes in brackets (tcp://[::1]:PORT)"},
    {"TCP://127.0.0.1:0", NetworkAddress::Kind::Tcp, "", 0,
     "the port number must be from 1 to 65535"},
    {"tcp://h:65536", NetworkAddress::Kind::Tcp, "", 0, "from 1 to 65535"},
    {"tcp://h:123456", NetworkAddress::Kind::Tcp, "", 0, "from 1 to 65535"},
    {"tcp://h:", NetworkAddress::Kind::Tcp, "", 0, "from 1 to 65535"},
    {"tcp://h:-1", NetworkAddress::Kind::Tcp, "", 0, "from 1 to 65535"},
    {"rfc2217://a b:1", NetworkAddress::Kind::Rfc2217, "", 0, "characters no host"},
};

TEST(DeviceNames, NetworkNamesReadToTheirAddress) {
    for (const auto& c : kNetworkNames) {
        SCOPED_TRACE(c.text);
        const DeviceName d = parseDeviceName(c.text);
        // Expected for malformed rows too: the scheme alone settles the kind, so a bad address
        // does not turn into a local path.
        EXPECT_EQ(d.kind, Kind::Network);
        EXPECT_FALSE(d.bridged());
        EXPECT_EQ(d.network.kind, c.kind);
        EXPECT_EQ(d.keepsLineSpeed(), c.kind == NetworkAddress::Kind::Tcp);
        EXPECT_EQ(d.network.host, c.host);
        EXPECT_EQ(d.network.port, c.port);
        EXPECT_NE(d.why.find(c.why), std::string::npos) << d.why;
        // The first character of why is the terminating zero when the row expects no words, so
        // this reads as "no words exactly when the row is well formed".
        EXPECT_EQ(d.why.empty(), !*c.why) << d.why;
        // All the malformed rows share this one problem code, so only the words checked above tell
        // the causes apart.
        EXPECT_EQ(d.problem, *c.why ? Problem::BadNetworkAddress : Problem::None);
    }
    // Not a scheme of ours: a local name.
    EXPECT_EQ(parseDeviceName("udp://h:1").kind, Kind::Local);
    // One slash is not enough: without "://" the text is taken as a local name.
    EXPECT_EQ(parseDeviceName("tcp:/h:1").kind, Kind::Local);
}

}  // namespace
}  // namespace ulx
