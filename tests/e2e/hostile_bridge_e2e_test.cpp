// ulx_cpc against a hostile or broken bridge (a scripted server on loopback): whatever it
// sends, the run ends with status 255 and one error record naming the bridge, never with a
// signal, and the tool reads no more of a message than a real bridge ever sends.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "support/bridge_support.h"
#include "support/console.h"
#include "support/ws_script_server.h"

namespace ulx::testing {
namespace {

std::string nested(size_t levels) { return std::string(levels, '[') + std::string(levels, ']'); }

size_t linesWith(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

TEST(HostileBridgeEndToEnd, InfoAndPortsEndWith255AndOneRecord) {
    struct Case {
        const char* name;
        bool ports;                         // ports -d ADDR, else info -d /dev/ttyUSB0@ADDR
        std::vector<std::string> messages;  // sent in answer to the first request
        const char* record;                 // in the one error record naming the bridge
    };
    const std::string huge(15 * 1024 * 1024, ' ');
    const Case cases[] = {
        {"deep response",
         false,
         {"{\"response\": " + nested(30000) + ", \"done\": true}"},
         ":nested deeper than 8 levels"},
        {"very deep response",
         false,
         {"{\"response\": " + nested(1000000) + ", \"done\": true}"},
         ":a message larger than 65536 bytes"},
        {"deep buff",
         false,
         {"{\"action\": \"data\", \"params\": {\"buff\": " + nested(30000) + "}}"},
         ":nested deeper than 8 levels"},
        {"oversized messages",
         false,
         {"{\"response\": \"open\", \"done\": true, \"pad\": \"" + huge + "\"}", huge, huge},
         ":a message larger than 65536 bytes"},
        {"deep host info",
         true,
         {"{\"response\": \"info\", \"done\": true, \"info\": " + nested(30000) + "}"},
         " did not give its port list: nested deeper than 8 levels"},
        {"very deep host info",
         true,
         {"{\"response\": \"info\", \"done\": true, \"info\": " + nested(1000000) + "}"},
         " did not give its port list: a message larger than 65536 bytes"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBridge bridge([&](ScriptedBridge::Conn& conn, const std::string&) {
            for (const auto& m : c.messages) conn.send(m);
        });
        const std::string a = bridge.address();
        const auto r = c.ports ? run({binPath("ulx_cpc"), "ports", "-d", a}, 30)
                               : run({binPath("ulx_cpc"), "info", "-d", "/dev/ttyUSB0@" + a}, 30);
        EXPECT_EQ(r.status, 255) << r.err.substr(0, 2000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(errorLines(r.err), 1u) << r.err.substr(0, 2000);
        const std::string record = c.ports
                                       ? "The bridge at " + a + c.record
                                       : "_process_websock (/dev/ttyUSB0, " + a + ")" + c.record;
        EXPECT_EQ(linesWith(r.err, record), 1u) << r.err.substr(0, 2000);
    }
}

// A bridge that floods answers to no request is given up once past the tool's bound; the run
// fails at its next read or write.
TEST(HostileBridgeEndToEnd, FloodsEndTheRunAtTheirBound) {
    struct Case {
        const char* name;
        std::string message;
        int times;
        const char* record;
    };
    const Case cases[] = {
        {"answers", "{\"response\": \"write\", \"done\": true}", 100,
         ":more than 64 answers to no request"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedBridge bridge([&](ScriptedBridge::Conn& conn, const std::string& m) {
            if (ScriptedBridge::actionOf(m) != "open") return;
            conn.send(ScriptedBridge::response("open", true));
            for (int i = 0; i < c.times; ++i) conn.send(c.message);
        });
        const std::string a = bridge.address();
        const auto r = run({binPath("ulx_cpc"), "info", "-d", "/dev/ttyUSB0@" + a}, 60);
        EXPECT_EQ(r.status, 255) << r.err.substr(0, 2000);
        EXPECT_FALSE(r.timed_out);
        EXPECT_EQ(r.out.find("OK"), std::string::npos) << r.out;
        EXPECT_EQ(linesWith(r.err, "_process_websock (/dev/ttyUSB0, " + a + ")" + c.record), 1u)
            << r.err.substr(0, 2000);
        EXPECT_EQ(linesWith(r.err, a), 1u) << r.err.substr(0, 2000);
    }
}

// A bridge that breaks the websocket protocol, or floods pings, and then says nothing more: the
// run ends at once, with a reason naming the bridge, not when a keep-alive gives up.
TEST(HostileBridgeEndToEnd, AProtocolViolationEndsTheRunAtOnce) {
    struct Case {
        const char* name;
        std::string bytes;   // sent in answer to the open request
        int ping_every_ms;   // then pings this often (0: none) until the run ends
        const char* record;  // in the one error record (naming the bridge when it broke a rule)
    };
    const Case cases[] = {
        {"masked frame", ScriptedBridge::frame(0x1, "{}", "abcd"), 0,
         ":the bridge broke the websocket protocol: the WebSocket frame was masked"},
        {"close code 999", ScriptedBridge::frame(0x8, std::string("\x03\xe7", 2)), 0,
         ":the bridge broke the websocket protocol: the WebSocket close frame reason code was "
         "invalid"},
        {"invalid UTF-8", ScriptedBridge::frame(0x1, "\xc3\x28"), 0,
         ":the bridge broke the websocket protocol: the WebSocket frame payload was not valid "
         "utf8"},
        // Pings are no answer: the open request's time-out ends the run.
        {"ping flood", "", 50, "NO response for request:"},
        {"fast ping flood", "", 1, "NO response for request:"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::atomic<bool> over{false};
        ScriptedBridge bridge([&](ScriptedBridge::Conn& conn, const std::string& m) {
            if (ScriptedBridge::actionOf(m) != "open") return;
            conn.sendRaw(c.bytes);
            while (!over) {
                if (c.ping_every_ms) conn.sendRaw(ScriptedBridge::frame(0x9, ""));
                std::this_thread::sleep_for(
                    std::chrono::milliseconds(c.ping_every_ms ? c.ping_every_ms : 50));
            }
        });
        const std::string a = bridge.address();
        const auto start = std::chrono::steady_clock::now();
        const auto r = run({binPath("ulx_cpc"), "info", "-d", "/dev/ttyUSB0@" + a}, 60);
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        over = true;
        EXPECT_EQ(r.status, 255) << r.err.substr(0, 2000);
        // A hang guard only: a keep-alive would have ended it after 20 s or more.
        EXPECT_LT(took, 10) << r.err.substr(0, 2000);
        EXPECT_EQ(errorLines(r.err), 1u) << r.err.substr(0, 2000);
        if (c.ping_every_ms) {
            EXPECT_EQ(linesWith(r.err, c.record), 1u) << r.err.substr(0, 2000);
        } else {
            EXPECT_EQ(linesWith(r.err, "_process_websock (/dev/ttyUSB0, " + a + ")" + c.record), 1u)
                << r.err.substr(0, 2000);
        }
        std::printf("%s: %.1f s\n", c.name, took);
    }
}

}  // namespace
}  // namespace ulx::testing
