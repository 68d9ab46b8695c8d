// Who and what ulx_bridge serves: the token of --token-file, wss:// with --tls-cert, the
// listen address it refuses without a token, and --allow'ed devices that must stay the devices
// they named at start.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <chrono>
#include <fstream>
#include <list>
#include <thread>
#include <nlohmann/json.hpp>

#include "support/bridge_messages.h"
#include "support/bridge_support.h"
#include "support/pty.h"
#include "support/tls_certs.h"

namespace ulx::testing {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace ssl = asio::ssl;
using tcp = asio::ip::tcp;

// The whole reply is compared, so the client learns no more than this. The detailed cause is
// looked for in the bridge's own log instead.
const std::string kNotServed =
    "{\"response\": \"open\", \"done\": false, \"error\": \"device not served\"}";

TEST(BridgeAccess, ATokenIsRequiredWhenGivenAndNeverLogged) {
    TempDir dir;
    const std::string token = "7f3c9a-bridge-token";
    const std::string file = writeFile(dir.file("token"), token + "\n", 0600);
    BridgeProgram bridge({"--port", "0", "--token-file", file});
    ASSERT_FALSE(bridge.address().empty());
    struct Case {
        std::string authorization;
        int status;  // 0: let through
    };
    const Case cases[] = {
        {"", 401},
        {"Bearer wrong", 401},
        {"Bearer " + token + "x", 401},
        {"Basic " + token, 401},
        {"Bearer " + token, 0},
        {"bearer " + token, 0},
    };
    int n = 0;
    for (const auto& c : cases) {
        // Each failure from an address of its own: a second one would be a back-off's.
        const std::string source = c.status ? "127.0.0." + std::to_string(10 + n++) : "";
        WsClient client(bridge.address(), "", c.authorization, source);
        EXPECT_EQ(client.connected(), c.status == 0) << c.authorization;
        EXPECT_EQ(client.refusedStatus(), c.status) << c.authorization;
        if (client.connected()) {
            const auto info = client.request("{\"action\": \"info\"}");
            EXPECT_EQ(info.value_or("").rfind("{\"response\": \"info\", \"done\": true", 0), 0u);
        }
    }
    EXPECT_TRUE(bridge.waitForLog("refused: wrong token"));
    const std::string log = bridge.log();
    EXPECT_NE(log.find("client 127.0.0.1:"), std::string::npos);
    EXPECT_NE(log.find("client 127.0.0.10:"), std::string::npos);
    EXPECT_NE(log.find("refused: no token"), std::string::npos) << log;
    EXPECT_EQ(log.find(token), std::string::npos) << log;
}

TEST(BridgeAccess, AnAddressThatFailedTwiceIsTurnedAwayAtOnceUntilItsBackoffEnds) {
    TempDir dir;
    BridgeProgram bridge(
        {"--port", "0", "--token-file", writeFile(dir.file("token"), "right", 0600)});
    // One mistyped token costs nothing.
    EXPECT_EQ(WsClient(bridge.address(), "", "Bearer guess1").refusedStatus(), 401);
    EXPECT_EQ(WsClient(bridge.address(), "", "Bearer guess2").refusedStatus(), 401);
    // From the second failure the address is told to come back later, without its token being
    // looked at: even the right one.
    for (const std::string authorization : {"Bearer guess3", "Bearer right"}) {
        WsClient client(bridge.address(), "", authorization);
        EXPECT_EQ(client.refusedStatus(), 429) << authorization;
        EXPECT_EQ(client.retryAfter(), "1");
    }
    EXPECT_TRUE(bridge.waitForLog("refused: failed tokens, told to retry after 1 s"));
    // Another address is heard as ever.
    EXPECT_TRUE(WsClient(bridge.address(), "", "Bearer right", "127.0.0.9").connected());
    // Once the time has passed the right token is let through and clears the count.
    std::this_thread::sleep_for(std::chrono::milliseconds(1100));
    EXPECT_TRUE(WsClient(bridge.address(), "", "Bearer right").connected());
    EXPECT_EQ(WsClient(bridge.address(), "", "Bearer wrong").refusedStatus(), 401);
    EXPECT_EQ(WsClient(bridge.address(), "", "Bearer wrong").refusedStatus(), 401);
    EXPECT_EQ(WsClient(bridge.address(), "", "Bearer wrong").refusedStatus(), 429);
}

TEST(BridgeAccess, RefusesToStartUnsafely) {
    TempDir dir;
    // Both files hold the same text and differ only in their mode, so the first refusal can only
    // come from the read permission for others.
    const std::string open_file = writeFile(dir.file("open"), "s3cret", 0644);
    const std::string private_file = writeFile(dir.file("private"), "s3cret", 0600);
    struct Case {
        std::vector<std::string> options;
        // Looked for as a part of the error output, so a case may give just the beginning, as the
        // certificate one does before the cause that follows.
        std::string message;
    };
    // Nothing is listened on: each is refused before that.
    const Case cases[] = {
        {{"--token-file", open_file},
         "ulx_bridge: token file " + open_file + " is readable by others; chmod 600 " + open_file +
             "\n"},
        {{"--token-file", dir.file("missing")},
         "ulx_bridge: cannot open token file " + dir.file("missing") +
             ": No such file or directory\n"},
        {{"--listen", "0.0.0.0"},
         "ulx_bridge: listening on 0.0.0.0 offers the served devices to other hosts: give "
         "--token-file FILE (or --no-auth to serve them to anyone)\n"},
        {{"--listen", "::"},
         "ulx_bridge: listening on :: offers the served devices to other hosts: give "
         "--token-file FILE (or --no-auth to serve them to anyone)\n"},
        {{"--token-file", private_file, "--no-auth"},
         "ulx_bridge: --token-file and --no-auth exclude each other\n"},
        {{"--tls-cert", private_file}, ""},
        {{"--tls-cert", private_file, "--tls-key", private_file},
         "ulx_bridge: cannot use certificate " + private_file},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{binPath("ulx_bridge"), "--port", "0"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const auto r = run(argv, 10);
        EXPECT_EQ(r.status, 2) << c.options[0] << ": " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
        // The private file is also passed as certificate and key, so an error about its format
        // must not quote what it holds either.
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos);
    }
}

// The token files that ulx_cpc refuses, ulx_bridge refuses too, with the same reason: else it
// would start with a token no client could present.
TEST(BridgeAccess, BothProgramsRefuseTheSameTokenFiles) {
    TempDir dir;
    const std::string contents[] = {"s3cret \n",   "s3cret\nmore\n", "   \n",
                                    "\xff\xfes3cret", std::string("s3\0cret", 6), "\n\n"};
    for (const auto& content : contents) {
        const std::string file = writeFile(dir.file("token"), content, 0600);
        const std::string reason =
            "token file " + file + ": the token must be one line of visible ASCII characters\n";
        const auto bridge = run({binPath("ulx_bridge"), "--port", "0", "--token-file", file}, 10);
        EXPECT_EQ(bridge.status, 2) << ::testing::PrintToString(content);
        EXPECT_EQ(bridge.out, "");
        EXPECT_EQ(bridge.err, "ulx_bridge: cannot use the " + reason);
        const auto tool = run({binPath("ulx_cpc"), "info", "-d", "/dev/ttyUSB0@127.0.0.1:1",
                               "--bridge-token-file", file},
                              10);
        EXPECT_EQ(tool.status, 255) << ::testing::PrintToString(content);
        EXPECT_EQ(tool.err, "ulx_cpc: cannot use the bridge " + reason);
    }
    if (::geteuid() != 0) return;
    // A file another user owns: neither program takes it.
    const std::string file = writeFile(dir.file("token"), "s3cret\n", 0600);
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    const std::string reason =
        "token file " + file + " is owned by another user (uid 65534); it must be yours or root's\n";
    const auto bridge = run({binPath("ulx_bridge"), "--port", "0", "--token-file", file}, 10);
    EXPECT_EQ(bridge.status, 2);
    EXPECT_EQ(bridge.err, "ulx_bridge: " + reason);
    const auto tool = run(
        {binPath("ulx_cpc"), "info", "-d", "/dev/ttyUSB0@127.0.0.1:1", "--bridge-token-file", file},
        10);
    EXPECT_EQ(tool.status, 255);
    EXPECT_EQ(tool.err, "ulx_cpc: bridge " + reason);
}

// A TLS websocket client: the outcome of the handshake and upgrade, and an info answer.
struct TlsOutcome {
    std::string error;  // empty when connected
    std::string info;
};
// Runs one exchange with blocking calls, so the io_context is never run. The calls inside the try
// block report through error; a CA file that cannot be loaded throws out of the function instead.
TlsOutcome tlsInfo(const std::string& address, const std::string& ca, const std::string& host) {
    TlsOutcome out;
    asio::io_context io;
    ssl::context ctx(ssl::context::tls_client);
    // This file is the only source of trust, as the system's default paths are not loaded. Without
    // verify_peer the handshake would succeed with any certificate.
    ctx.load_verify_file(ca);
    ctx.set_verify_mode(ssl::verify_peer);
    websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(io, ctx);
    const size_t colon = address.rfind(':');
    try {
        // Has OpenSSL match the certificate against host, and must come before the handshake. The
        // next call only sends the name to the server and checks nothing.
        SSL_set1_host(ws.next_layer().native_handle(), host.c_str());
        SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str());
        beast::get_lowest_layer(ws).expires_after(std::chrono::seconds(10));
        // The connection goes to address and never resolves host, so a caller can expect a name
        // that does not exist, such as other.example, from a bridge on loopback.
        beast::get_lowest_layer(ws).connect(
            tcp::endpoint(asio::ip::make_address(address.substr(0, colon)),
                          std::stoi(address.substr(colon + 1))));
        // The certificate is judged here, before any websocket byte. The upgrade on the next line
        // carries no Authorization header, so a bridge with a token refuses it there.
        ws.next_layer().handshake(ssl::stream_base::client);
        ws.handshake(host, "/");
        ws.write(asio::buffer(std::string("{\"action\": \"info\"}")));
        beast::flat_buffer buffer;
        ws.read(buffer);
        out.info = beast::buffers_to_string(buffer.data());
        ws.close(websocket::close_code::normal);
    } catch (const std::exception& e) {
        out.error = e.what();
    }
    return out;
}

TEST(BridgeAccess, ServesWssWithItsCertificate) {
    const TestCerts certs;
    TempDir dir;
    BridgeProgram bridge({"--port", "0", "--tls-cert", certs.server().cert, "--tls-key",
                          certs.server().key, "--token-file",
                          writeFile(dir.file("token"), "t", 0600)});
    ASSERT_FALSE(bridge.address().empty());
    // Without the token the TLS handshake succeeds and the upgrade is refused.
    const TlsOutcome no_token = tlsInfo(bridge.address(), certs.ca().cert, "127.0.0.1");
    // Any error would satisfy this line; the log line awaited next proves that the client got
    // through TLS as far as the token check.
    EXPECT_NE(no_token.error, "");
    EXPECT_TRUE(bridge.waitForLog("refused: no token"));
    // A client that does not trust the issuer fails its handshake.
    const TlsOutcome untrusted = tlsInfo(bridge.address(), certs.selfSigned().cert, "127.0.0.1");
    EXPECT_NE(untrusted.error.find("certificate verify failed"), std::string::npos)
        << untrusted.error;
    // Plain websocket to a TLS bridge is no websocket.
    EXPECT_FALSE(WsClient(bridge.address(), "", "Bearer t").connected());

    // tlsInfo cannot send a token, so the successful case needs a second bridge that asks for
    // none.
    BridgeProgram open_bridge(
        {"--port", "0", "--tls-cert", certs.server().cert, "--tls-key", certs.server().key});
    const TlsOutcome ok = tlsInfo(open_bridge.address(), certs.ca().cert, "127.0.0.1");
    EXPECT_EQ(ok.error, "");
    EXPECT_EQ(ok.info.rfind("{\"response\": \"info\", \"done\": true, \"info\": [", 0), 0u)
        << ok.info;
    // Same bridge and same trusted issuer as the successful call, so only the expected name can
    // make this one fail.
    const TlsOutcome wrong_name = tlsInfo(open_bridge.address(), certs.ca().cert, "other.example");
    EXPECT_NE(wrong_name.error.find("certificate verify failed"), std::string::npos)
        << wrong_name.error;
    EXPECT_EQ(open_bridge.signalAndWait(SIGTERM), 0);
}

TEST(BridgeAccess, AnAllowedNameServesOnlyTheDeviceItNamedAtStart) {
    TempDir dir;
    DevicePty first, second;
    const std::string link = dir.file("board");
    ASSERT_EQ(::symlink(first.path().c_str(), link.c_str()), 0);
    // The bridge is given the link, not the terminal behind it, so the name can be led elsewhere
    // while it runs.
    BridgeProgram bridge({"--port", "0", "--allow", link});
    {
        WsClient client(bridge.address());
        EXPECT_EQ(client.request(openRequest(link)), kOpened);
    }
    // The client has left its block, and the terminal must be let go before the link is swapped,
    // so that no open session affects the later requests.
    EXPECT_TRUE(first.deviceClosed());
    const std::string file = writeFile(dir.file("file"), "keep", 0600);
    const std::string fifo = dir.file("fifo");
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The second terminal is a character device too and must be refused for being another one,
    // while the file and the FIFO are refused for their type. Opening a FIFO can also block until
    // its other end is opened, which would show here as a missing reply.
    const struct {
        std::string target;
        std::string reason;
    } swaps[] = {
        {second.path(), "it now leads to " + second.path() + ", not to " + first.path()},
        {file, "it now leads to " + file + ", not a character device"},
        {fifo, "it now leads to " + fifo + ", not a character device"},
    };
    for (const auto& s : swaps) {
        // symlink fails when the name exists, so the old link has to go first.
        ASSERT_EQ(::unlink(link.c_str()), 0);
        ASSERT_EQ(::symlink(s.target.c_str(), link.c_str()), 0);
        WsClient client(bridge.address());
        EXPECT_EQ(client.request(openRequest(link)), kNotServed) << s.target;
        EXPECT_TRUE(bridge.waitForLog("refused device " + link + ": " + s.reason)) << bridge.log();
    }
    // A refused target must not be written to or truncated on the way.
    EXPECT_EQ(readFile(file), "keep");
    // Pointed back, it is served again.
    ASSERT_EQ(::unlink(link.c_str()), 0);
    // The bridge was not restarted, so a refusal must not be remembered against the name.
    ASSERT_EQ(::symlink(first.path().c_str(), link.c_str()), 0);
    WsClient client(bridge.address());
    EXPECT_EQ(client.request(openRequest(link)), kOpened);
}

TEST(BridgeAccess, AReusedPseudoTerminalNumberIsNotTheAllowedDevice) {
    auto served = std::make_unique<DevicePty>();
    const std::string path = served->path();
    // The bridge must not inherit the terminal: it would keep its number taken.
    ::fcntl(served->master(), F_SETFD, FD_CLOEXEC);
    BridgeProgram bridge({"--port", "0", "--allow", path});
    // Node times have the kernel's clock-tick resolution (a few milliseconds): a terminal made
    // again within the tick of the first would carry its time stamp too. Real devices do not
    // come back that fast; the test waits a few ticks so that its new terminal does not either.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    served.reset();
    // Someone else's new terminal gets the number back.
    std::list<DevicePty> others;
    // The number is free again once the kernel has let the old terminal go.
    while (others.size() < 100 && (others.empty() || others.back().path() != path)) {
        others.emplace_back();
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (others.back().path() != path) GTEST_SKIP() << path << " was not handed out again";
    WsClient client(bridge.address());
    EXPECT_EQ(client.request(openRequest(path)), kNotServed);
    EXPECT_TRUE(bridge.waitForLog("the bridge must be restarted to serve it again"))
        << bridge.log();
    EXPECT_TRUE(others.back().deviceClosed(0.1));
}

}  // namespace
}  // namespace ulx::testing
