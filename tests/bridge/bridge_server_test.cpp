// ulx_bridge run as a program, against a plain websocket client and real pseudo-terminals.
#include <gtest/gtest.h>
#include <signal.h>
#include <termios.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "support/bridge_messages.h"
#include "support/bridge_support.h"
#include "support/pty.h"

namespace ulx::testing {
namespace {

// One device is taken through open, write, incoming data, listing and close on a single
// connection, and each answer is compared as text, so a change in key order or spacing fails here
// too.
TEST(BridgeServer, ListensOnLoopbackAndServesAnAllowedDevice) {
    DevicePty pty;
    // Port 0 lets the system pick a free port, so the clients have to take the real one from
    // bridge.address().
    BridgeProgram bridge({"--port", "0", "--allow", pty.path()});
    ASSERT_TRUE(std::regex_match(bridge.address(), std::regex(R"(127\.0\.0\.1:[0-9]+)")))
        << bridge.address();
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    EXPECT_EQ(client.request(openRequest(pty.path())), kOpened);
    EXPECT_EQ(client.request(writeRequest(pty.path(), "1, 126, 255")),
              "{\"response\": \"write\", \"done\": true}");
    EXPECT_EQ(pty.receive(3), (std::vector<uint8_t>{1, 126, 255}));
    ASSERT_TRUE(pty.send({9, 8, 7}));
    std::vector<int> got;
    // A read from a terminal may return fewer bytes than were sent, so the three bytes can come in
    // one to three messages. [9] followed by [8, 7] gives 9, 8, 7 just as one message would; a
    // surplus byte makes the comparison after the loop fail.
    while (got.size() < 3) {
        const auto m = client.receive();
        ASSERT_TRUE(m.has_value());
        const auto j = nlohmann::json::parse(*m);
        ASSERT_EQ(j["action"], "data") << *m;
        for (const auto& v : j["params"]["buff"]) got.push_back(v.get<int>());
        // rfind with position 0 can match only at the start, which makes it a prefix test: 0 if
        // the message begins this way, npos otherwise. It pins the spacing, which the parsed JSON
        // no longer shows.
        EXPECT_EQ(m->rfind("{\"action\": \"data\", \"params\": {\"buff\": [", 0), 0u) << *m;
    }
    EXPECT_EQ(got, (std::vector<int>{9, 8, 7}));
    // The device list: the allowed device as a record without USB information.
    const auto info = client.request("{\"action\": \"info\"}");
    ASSERT_TRUE(info.has_value());
    EXPECT_NE(info->find("{\"vid\": 0, \"pid\": 0, \"uuid\": \"-\", \"name\": \"" + pty.path() +
                         "\", \"description\": \"\"}"),
              std::string::npos)
        << *info;
    EXPECT_EQ(info->rfind("{\"response\": \"info\", \"done\": true, \"info\": [", 0), 0u);
    EXPECT_EQ(client.request(closeRequest(pty.path())),
              "{\"response\": \"close\", \"done\": true}");
    // Checked before the signal, because the end of the process would close the device as well and
    // hide a close request that did nothing.
    EXPECT_TRUE(pty.deviceClosed());
    EXPECT_EQ(bridge.signalAndWait(SIGTERM), 0);
}

// A line as a freshly plugged adapter has it (canonical, echo, CR to NL, output processing):
// the bridge makes it raw when a client opens it, and every byte value passes both ways.
TEST(BridgeServer, ACookedLineIsServedRawAndCarriesEveryByteBothWays) {
    PtyPair pty;
    auto flags = [&] {
        termios t{};
        EXPECT_EQ(tcgetattr(pty.slave(), &t), 0);
        return t;
    };
    const termios before = flags();
    ASSERT_TRUE((before.c_lflag & ICANON) && (before.c_lflag & ECHO) &&
                (before.c_iflag & ICRNL) && (before.c_oflag & OPOST));
    BridgeProgram bridge({"--port", "0", "--allow", pty.path()});
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    ASSERT_EQ(client.request(openRequest(pty.path())), kOpened);
    const termios after = flags();
    EXPECT_EQ(after.c_lflag & (ICANON | ECHO | ISIG | IEXTEN), 0u);
    EXPECT_EQ(after.c_iflag & (ICRNL | INLCR | IGNCR | IXON | ISTRIP), 0u);
    EXPECT_EQ(after.c_oflag & OPOST, 0u);
    EXPECT_EQ(after.c_cflag & CSIZE, static_cast<tcflag_t>(CS8));

    std::vector<uint8_t> all(256);
    std::string list;
    for (int i = 0; i < 256; ++i) {
        all[static_cast<size_t>(i)] = static_cast<uint8_t>(i);
        list += (i ? ", " : "") + std::to_string(i);
    }
    EXPECT_TRUE(answeredDone(client.request(writeRequest(pty.path(), list))));
    EXPECT_EQ(pty.receive(256), all);
    ASSERT_TRUE(pty.send(all));
    std::vector<uint8_t> got;
    while (got.size() < all.size()) {
        const auto m = client.receive();
        ASSERT_TRUE(m.has_value()) << got.size() << " bytes came";
        const auto j = nlohmann::json::parse(*m);
        ASSERT_EQ(j["action"], "data") << *m;
        for (const auto& v : j["params"]["buff"]) got.push_back(v.get<uint8_t>());
    }
    EXPECT_EQ(got, all);
    // Nothing the board sent came back to it (no echo).
    EXPECT_TRUE(pty.receive(1, 0.3).empty());
    EXPECT_EQ(bridge.signalAndWait(SIGTERM), 0);
}

TEST(BridgeServer, OpensOnlyDevicesItServes) {
    DevicePty served, other;
    BridgeProgram bridge({"--port", "0", "--allow", served.path()});
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    // The first six name something other than the served path. The fourth turns /dev/pts/3 into
    // /dev/pts/3/../3, which reads like the served device but is not the allowed name. The rest
    // have a value of the wrong type or range, or no params; where they name the served device,
    // only that value can be the reason for the refusal.
    const std::string refused[] = {
        openRequest(other.path()),
        openRequest("/dev/null"),
        openRequest("/etc/passwd"),
        openRequest(served.path() + "/../" + served.path().substr(served.path().rfind('/') + 1)),
        openRequest(""),
        openRequest("\\u001b[2J/dev/ttyS0"),  // a terminal escape in the name
        "{\"action\": \"open\", \"params\": {\"device\": 5, \"baudrate\": 115200}}",
        "{\"action\": \"open\", \"params\": {\"device\": \"" + served.path() +
            "\", \"baudrate\": -1}}",
        "{\"action\": \"open\", \"params\": {\"device\": \"" + served.path() +
            "\", \"baudrate\": 115200, \"b_force\": \"yes\"}}",
        "{\"action\": \"open\"}",
    };
    for (const auto& r : refused) {
        const auto answer = client.request(r);
        ASSERT_TRUE(answer.has_value()) << r;
        EXPECT_FALSE(answeredDone(answer)) << r << " -> " << *answer;
        EXPECT_EQ(answer->rfind("{\"response\": \"open\", \"done\": false, \"error\": ", 0), 0u)
            << *answer;
    }
    EXPECT_TRUE(other.deviceClosed(0.1));  // never opened
    EXPECT_NE(bridge.log().find("refused device /dev/null"), std::string::npos) << bridge.log();
    // What a client sends reaches the log escaped.
    EXPECT_NE(bridge.log().find("refused device \\u001b[2J/dev/ttyS0"), std::string::npos)
        << bridge.log();
    // The request carries the escape as JSON text, which decodes to the byte 0x1b. A log that
    // printed the decoded name unchanged would contain that byte.
    EXPECT_EQ(bridge.log().find('\x1b'), std::string::npos);
    // Requests that are not understood are answered, and the connection stays.
    const std::pair<std::string, std::string> malformed[] = {
        {"not json", "{\"response\": null, \"done\": false, \"error\": "},
        {"[1]", "{\"response\": null, \"done\": false, \"error\": "},
        {"{\"action\": \"reboot\"}", "{\"response\": \"reboot\", \"done\": false, \"error\": "},
        {writeRequest(served.path(), "1"), "{\"response\": \"write\", \"done\": false, "},
        {closeRequest(served.path()), "{\"response\": \"close\", \"done\": false, "},
    };
    // These run before the device is opened, so the well-formed write and close are refused
    // because this client holds no device. The response is null where no action could be read, and
    // repeats the action otherwise.
    for (const auto& [request, answer] : malformed) {
        const auto got = client.request(request);
        ASSERT_TRUE(got.has_value()) << request;
        EXPECT_EQ(got->rfind(answer, 0), 0u) << request << " -> " << *got;
    }
    // The open has to succeed before the two writes below, or they would be refused for want of a
    // device and not for their values.
    EXPECT_EQ(client.request(openRequest(served.path())), kOpened);
    // A write with a value that is not a byte writes nothing.
    EXPECT_FALSE(answeredDone(client.request(writeRequest(served.path(), "1, 256"))));
    EXPECT_FALSE(answeredDone(client.request(writeRequest(served.path(), "1, \"a\""))));
    // Both writes begin with a valid 1. Nothing may arrive within the wait, so the whole list has
    // to be checked before its first byte goes out.
    EXPECT_EQ(served.receive(1, 0.2), std::vector<uint8_t>{});
}

TEST(BridgeServer, RefusesWebPagesUnlessTheirOriginIsAllowed) {
    BridgeProgram plain({"--port", "0"});
    WsClient page(plain.address(), "http://attacker.example");
    EXPECT_FALSE(page.connected());
    EXPECT_EQ(page.refusedStatus(), 403);
    EXPECT_TRUE(WsClient(plain.address()).connected());  // no Origin: not a browser

    BridgeProgram allowing(
        {"--port", "0", "--allow-origin", "http://lab.example", "--allow-origin", "null"});
    EXPECT_TRUE(WsClient(allowing.address(), "http://lab.example").connected());
    // Browsers send the text null as Origin for pages without one of their own, such as sandboxed
    // frames. It is matched like any other value and has to be allowed by name.
    EXPECT_TRUE(WsClient(allowing.address(), "null").connected());
    WsClient other(allowing.address(), "http://lab.example.attacker.example");
    EXPECT_FALSE(other.connected());
    EXPECT_EQ(other.refusedStatus(), 403);
    EXPECT_NE(allowing.log().find("Origin http://lab.example.attacker.example is not allowed"),
              std::string::npos)
        << allowing.log();
}

TEST(BridgeServer, OneClientPerDeviceAndADisconnectClosesIt) {
    DevicePty pty;
    BridgeProgram bridge({"--port", "0", "--allow", pty.path()});
    // Held by pointer so that the connection can be dropped in the middle of the test.
    auto first = std::make_unique<WsClient>(bridge.address());
    WsClient second(bridge.address());
    EXPECT_EQ(first->request(openRequest(pty.path())), kOpened);
    const auto busy = second.request(openRequest(pty.path()));
    EXPECT_FALSE(answeredDone(busy)) << busy.value_or("nothing");
    // The first client goes without closing the device: the bridge closes it.
    first.reset();
    // This also waits for the release; an open sent earlier could still find the device busy.
    EXPECT_TRUE(pty.deviceClosed());
    EXPECT_TRUE(answeredDone(second.request(openRequest(pty.path()))));
    // Forcing takes the device over: the holder's connection ends.
    WsClient third(bridge.address());
    EXPECT_FALSE(answeredDone(third.request(openRequest(pty.path()))));
    EXPECT_TRUE(answeredDone(third.request(openRequest(pty.path(), true))));
    EXPECT_TRUE(second.waitClosed());
    // Ending the former holder's connection must not close the device under its new holder.
    EXPECT_TRUE(answeredDone(third.request(writeRequest(pty.path(), "5"))));
    EXPECT_EQ(pty.receive(1), std::vector<uint8_t>{5});
}

TEST(BridgeServer, BoundsClientsAndMessages) {
    BridgeProgram bridge({"--port", "0", "--max-clients", "1", "--max-message", "256"});
    WsClient first(bridge.address());
    ASSERT_TRUE(first.connected());
    WsClient second(bridge.address());
    EXPECT_FALSE(second.connected());
    // The text is 329 bytes long, over the limit of 256. Sending still succeeds, since the limit
    // is the bridge's: the client notices it only when its connection ends.
    EXPECT_TRUE(first.send("{\"action\": \"info\", \"pad\": \"" + std::string(300, 'x') + "\"}"));
    EXPECT_TRUE(first.waitClosed());
    // The slot is free again.
    EXPECT_TRUE(bridge.waitForLog("disconnected"));
    // Connecting before the log reports the disconnect could still meet the limit of one client.
    WsClient third(bridge.address());
    EXPECT_TRUE(third.connected());
}

TEST(BridgeServer, StopsCleanlyOnSignals) {
    for (int signal : {SIGTERM, SIGINT}) {
        DevicePty pty;
        BridgeProgram bridge({"--port", "0", "--allow", pty.path()});
        WsClient client(bridge.address());
        ASSERT_EQ(client.request(openRequest(pty.path())), kOpened);
        // Status 0 means the bridge handled the signal and ended by itself, here with a client
        // connected and a device open.
        EXPECT_EQ(bridge.signalAndWait(signal), 0) << signal;
        EXPECT_TRUE(client.waitClosed()) << signal;
        EXPECT_TRUE(pty.deviceClosed()) << signal;
    }
}

TEST(BridgeServer, AnAddressItCannotTakeEndsTheProgram) {
    BridgeProgram taken({"--port", "0"});
    const std::string port = taken.address().substr(taken.address().rfind(':') + 1);
    for (const auto& options : std::vector<std::vector<std::string>>{
             {"--port", port}, {"--listen", "not-an-address", "--port", "0"}}) {
        BridgeProgram bridge(options);
        // An empty address means that the program never reported one to listen on.
        EXPECT_EQ(bridge.address(), "");
        EXPECT_EQ(bridge.wait(), 1);
    }
    // 70000 is above 65535, the highest TCP port, so the option itself is rejected: status 2,
    // where a failure to listen gives 1.
    const auto r = run({binPath("ulx_bridge"), "--port", "70000"}, 10);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.out, "");
}

}  // namespace
}  // namespace ulx::testing
