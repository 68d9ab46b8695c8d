// A token holder gets into a TLS bridge with a token while others hold its door: connections
// that never start their TLS handshake, that send their request headers slowly, and that try
// wrong tokens over and over, from other loopback addresses.
#include <gtest/gtest.h>

#include <chrono>

#include "support/bridge_flood.h"
#include "support/bridge_support.h"
#include "support/tls_certs.h"

namespace ulx::testing {
namespace {

using Clock = std::chrono::steady_clock;

TEST(BridgeAdmissionEndToEnd, ATokenHolderGetsInWhileOthersHoldTheDoor) {
    const TestCerts certs;
    TempDir dir;
    Simulator sim({"--security", "off"});
    const auto local = runInfo(sim.device());
    ASSERT_EQ(local.status, 0) << local.err;
    const std::string token = writeFile(dir.file("token"), "s3cret-token\n", 0600);
    BridgeProgram bridge({"--port", "0", "--allow", sim.device(), "--tls-cert", certs.server().cert,
                          "--tls-key", certs.server().key, "--token-file", token});
    ASSERT_NE(bridge.address(), "");
    FloodMix mix;
    mix.idle = 64;
    mix.slow_header = 64;
    mix.wrong_token = 64;
    mix.tls = true;
    BridgeFlood flood(bridge.address(), mix);
    ASSERT_TRUE(flood.waitAllConnected());
    const std::string device = sim.device() + "@wss://" + bridge.address();
    for (int i = 0; i < 4; ++i) {
        const auto start = Clock::now();
        const auto r =
            runInfo(device, {"--bridge-token-file", token, "--bridge-ca", certs.ca().cert});
        const double took = std::chrono::duration<double>(Clock::now() - start).count();
        EXPECT_EQ(r.status, 0) << "run " << i << " after " << took << " s: " << r.err;
        EXPECT_EQ(r.out, local.out) << "run " << i;
        std::printf("run %d: %.2f s (%zu flood connections, %zu refused)\n", i, took,
                    flood.connections(), flood.refusals());
    }
    EXPECT_GT(flood.refusals(), 0u);
}

}  // namespace
}  // namespace ulx::testing
