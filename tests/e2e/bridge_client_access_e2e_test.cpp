// ulx_cpc through a bridge that asks for a token and speaks TLS: the report is the local one;
// a missing or wrong token and a certificate that does not verify end the run with 255 and a
// plain reason.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "support/bridge_support.h"
#include "support/console.h"
#include "support/tls_certs.h"

namespace ulx::testing {
namespace {

TEST(BridgeClientAccess, InfoThroughAnAuthenticatedWssBridgeIsTheLocalReport) {
    const TestCerts certs;
    TempDir dir;
    Simulator sim({"--security", "off"});
    const auto local = runInfo(sim.device());
    ASSERT_EQ(local.status, 0) << local.err;
    const std::string token = writeFile(dir.file("token"), "s3cret-token\n", 0600);
    const std::string wrong = writeFile(dir.file("wrong"), "not-the-token\n", 0600);
    BridgeProgram bridge({"--port", "0", "--allow", sim.device(), "--tls-cert", certs.server().cert,
                          "--tls-key", certs.server().key, "--token-file", token});
    ASSERT_NE(bridge.address(), "");
    const std::string device = sim.device() + "@wss://" + bridge.address();
    const std::vector<std::string> ca{"--bridge-ca", certs.ca().cert};

    const auto right = runInfo(device, {"--bridge-token-file", token, "--bridge-ca", certs.ca().cert});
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
        const auto r = runInfo("/dev/ttyUSB0@wss://" + bridge.address(), {"--bridge-ca", *c.trusted});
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
