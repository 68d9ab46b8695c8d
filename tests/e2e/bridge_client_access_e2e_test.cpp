// ulx_cpc through a bridge that asks for a token and speaks TLS: the report is the local one,
// also while connections without a token hold the bridge's door; a missing or wrong token and a
// certificate that does not verify end the run with 255 and a plain reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <fstream>

#include "support/bridge_flood.h"
#include "support/bridge_support.h"
#include "support/console.h"
#include "support/tls_certs.h"

namespace ulx::testing {
namespace {

// A simulated board served by a bridge that asks for a token and speaks TLS, and the board's
// report as a local run gives it.
class AuthenticatedWssBridge : public ::testing::Test {
  protected:
    void SetUp() override {
        local = runInfo(sim.device());
        ASSERT_EQ(local.status, 0) << local.err;
        ASSERT_NE(bridge.address(), "");
    }
    const TestCerts certs;
    TempDir dir;
    Simulator sim{{"--security", "off"}};
    RunResult local;
    const std::string token = writeFile(dir.file("token"), "s3cret-token\n", 0600);
    BridgeProgram bridge{{"--port", "0", "--allow", sim.device(), "--tls-cert", certs.server().cert,
                          "--tls-key", certs.server().key, "--token-file", token}};
    const std::string device = sim.device() + "@wss://" + bridge.address();
};

TEST_F(AuthenticatedWssBridge, InfoIsTheLocalReport) {
    const std::string wrong = writeFile(dir.file("wrong"), "not-the-token\n", 0600);
    const std::vector<std::string> ca{"--bridge-ca", certs.ca().cert};

    const auto right =
        runInfo(device, {"--bridge-token-file", token, "--bridge-ca", certs.ca().cert});
    EXPECT_EQ(right.status, 0) << right.err;
    EXPECT_EQ(right.out, local.out);
    EXPECT_EQ(right.err, "");

    // The same through the environment.
    const auto by_env =
        runInfo(device, {}, {"ULX_BRIDGE_TOKEN_FILE=" + token, "ULX_BRIDGE_CA=" + certs.ca().cert});
    EXPECT_EQ(by_env.status, 0) << by_env.err;
    EXPECT_EQ(by_env.out, local.out);

    const std::string refused = "):the bridge refused the connection: HTTP 401 Unauthorized";
    for (const auto& r : {runInfo(device, ca), runInfo(device, {"--bridge-token-file", wrong,
                                                                "--bridge-ca", certs.ca().cert})}) {
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(errorLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(refused), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("s3cret"), std::string::npos) << r.err;
    }
    // Two failures from one address: the next try, with the right token too, is told to wait.
    const auto held =
        runInfo(device, {"--bridge-token-file", token, "--bridge-ca", certs.ca().cert});
    EXPECT_EQ(held.status, 255) << held.err;
    EXPECT_NE(
        held.err.find("):the bridge refused the connection: HTTP 429 Too Many Requests (failed "
                      "tokens from this address; retry after 1 s)\n"),
        std::string::npos)
        << held.err;
}

// A token holder gets in while others hold the bridge's door: connections that never start
// their TLS handshake, that send their request headers slowly, and that try wrong tokens over
// and over, from other loopback addresses.
TEST_F(AuthenticatedWssBridge, ATokenHolderGetsInWhileOthersHoldTheDoor) {
    FloodMix mix;
    mix.idle = 64;
    mix.slow_header = 64;
    mix.wrong_token = 64;
    mix.tls = true;
    BridgeFlood flood(bridge.address(), mix);
    ASSERT_TRUE(flood.waitAllConnected());
    for (int i = 0; i < 4; ++i) {
        const auto start = std::chrono::steady_clock::now();
        const auto r =
            runInfo(device, {"--bridge-token-file", token, "--bridge-ca", certs.ca().cert});
        const double took =
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_EQ(r.status, 0) << "run " << i << " after " << took << " s: " << r.err;
        EXPECT_EQ(r.out, local.out) << "run " << i;
        std::printf("run %d: %.2f s (%zu flood connections, %zu refused)\n", i, took,
                    flood.connections(), flood.refusals());
    }
    EXPECT_GT(flood.refusals(), 0u);
}

// ports -d and a bridged device say why the bridge gave nothing: plain websocket to a bridge
// that speaks TLS, a refusal.
TEST(BridgeClientAccess, EveryFailureOfABridgeSaysWhy) {
    const TestCerts certs;
    TempDir dir;
    const std::string token = writeFile(dir.file("token"), "s3cret-token\n", 0600);
    BridgeProgram bridge({"--port", "0", "--tls-cert", certs.server().cert, "--tls-key",
                          certs.server().key, "--token-file", token});
    ASSERT_NE(bridge.address(), "");
    const std::string a = bridge.address();
    const std::string plain =
        "the bridge ended the connection during the websocket upgrade (end of stream); a bridge "
        "that serves TLS is reached with wss://\n";
    struct Case {
        std::vector<std::string> args;
        std::string reason;
    };
    const Case cases[] = {
        {{"ports", "-d", a}, "The bridge at " + a + " did not give its port list: " + plain},
        {{"info", "-d", "/dev/ttyUSB0@" + a},
         "_process_websock (/dev/ttyUSB0, " + a + "):" + plain},
        {{"ports", "-d", "wss://" + a, "--bridge-ca", certs.ca().cert},
         "The bridge at wss://" + a +
             " did not give its port list: the bridge refused the connection: HTTP 401 "
             "Unauthorized (a missing or wrong token; see --bridge-token-file)\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const auto r = run(argv, 30);
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(errorLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find(c.reason), std::string::npos) << r.err;
    }
}

TEST(BridgeClientAccess, ACertificateThatDoesNotVerifyEndsTheRun) {
    const TestCerts certs;
    struct Case {
        const CertFiles* served;
        const std::string* trusted;
        std::string reason;
    };
    const Case cases[] = {
        {&certs.wrongHost(), &certs.ca().cert, "IP address mismatch"},
        {&certs.server(), &certs.selfSigned().cert, "unable to get local issuer certificate"},
        {&certs.expired(), &certs.ca().cert, "certificate has expired"},
    };
    for (const auto& c : cases) {
        BridgeProgram bridge(
            {"--port", "0", "--tls-cert", c.served->cert, "--tls-key", c.served->key});
        ASSERT_NE(bridge.address(), "");
        const auto r =
            runInfo("/dev/ttyUSB0@wss://" + bridge.address(), {"--bridge-ca", *c.trusted});
        EXPECT_EQ(r.status, 255) << r.err;
        EXPECT_EQ(errorLines(r.err), 1u) << r.err;
        EXPECT_NE(r.err.find("):the bridge's certificate did not verify: " + c.reason + "\n"),
                  std::string::npos)
            << r.err;
        const auto ports = run({binPath("ulx_cpc"), "ports", "-d", "wss://" + bridge.address(),
                                "--bridge-ca", *c.trusted});
        EXPECT_EQ(ports.status, 255) << ports.err;
        EXPECT_NE(ports.err.find(" did not give its port list: the bridge's certificate did not "
                                 "verify: " +
                                 c.reason + "\n"),
                  std::string::npos)
            << ports.err;
    }
}

}  // namespace
}  // namespace ulx::testing
