// The bridge's token and certificates on ulx_cpc's command line: which commands take them,
// and every file the tool refuses before it connects.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

#include "app/cli.h"
#include "support/loopback.h"
#include "support/parse_args.h"
#include "support/process.h"

namespace ulx::app {
namespace {

using ulx::testing::binPath;
using ulx::testing::deadAddress;
using ulx::testing::run;
using ulx::testing::TempDir;
using ulx::testing::writeFile;

// Only the parser runs here, so the device, image, token and certificate names need not exist.
// Each row is the shortest valid form of its command, which leaves the appended options as the
// only thing under test.
TEST(BridgeOptions, EveryCommandThatReachesABridgeTakesTheOptions) {
    const std::vector<std::vector<std::string>> commands = {
        {"info", "-d", "x@h:1"},
        {"update", "f", "-d", "x@h:1"},
        {"bootloader", "f", "-d", "x@h:1"},
        {"se", "f", "-d", "x@h:1"},
        {"uart", "9600", "-d", "x@h:1"},
        {"radiotest", "-d", "x@h:1"},
        {"ports", "-d", "h:1"},
    };
    // Each row is copied because the loop appends to it and the table is const.
    for (auto words : commands) {
        for (const char* w : {"--bridge-token-file", "/t", "--bridge-ca", "/c"}) words.push_back(w);
        Args a;
        std::string err;
        // The parser returns -1 when the command may go on to run, and an exit status otherwise.
        const int rc = ulx::testing::parseWords(words, a, &err);
        EXPECT_EQ(rc, -1) << words[0] << "\n" << err;
        EXPECT_EQ(a.bridge_token_file, "/t") << words[0];
        EXPECT_EQ(a.bridge_ca, "/c") << words[0];
    }
}

// A token or certificate file the tool cannot use ends the run before any connection, with
// one line naming the file; with a local device neither is read.
TEST(BridgeOptions, UnusableFilesAreRefusedByName) {
    TempDir dir;
    // The content is a usable one-word token, so the 0644 mode is the only reason to refuse this
    // file.
    const std::string open_token = writeFile(dir.file("open-token"), "s3cret\n", 0644);
    // Mode 0600 gets past the permission check, which leaves the space between the words as the
    // fault.
    const std::string bad_token = writeFile(dir.file("bad-token"), "two words\n", 0600);
    const std::string missing = dir.file("missing.pem");
    // Nothing writes into it: a read that waited for a writer would hang the run.
    const std::string fifo = dir.file("ca.pem");
    // Without the FIFO the path would be missing, and its row would fail with another message, so
    // the test stops here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const std::string not_pem = writeFile(dir.file("not.pem"), "not a certificate\n", 0600);
    // The part after "@" makes this a bridge device; a bare path would be local and the token file
    // would not be read.
    const std::string device = "/dev/ttyUSB0@" + deadAddress();
    struct Case {
        std::vector<std::string> words;
        std::vector<std::string> env;
        std::string message;
    };
    const Case cases[] = {
        {{"info", "-d", device, "--bridge-token-file", open_token},
         {},
         "ulx_cpc: bridge token file " + open_token + " is readable by others; chmod 600 " +
             open_token + "\n"},
        {{"ports", "-d", deadAddress()},
         {"ULX_BRIDGE_TOKEN_FILE=" + open_token},
         "ulx_cpc: bridge token file " + open_token + " is readable by others; chmod 600 " +
             open_token + "\n"},
        {{"info", "-d", device, "--bridge-token-file", bad_token},
         {},
         "ulx_cpc: cannot use the bridge token file " + bad_token +
             ": the token must be one line of visible ASCII characters\n"},
        {{"info", "-d", "/dev/ttyUSB0@wss://" + deadAddress(), "--bridge-ca", missing},
         {},
         "ulx_cpc: cannot read the certificate file " + missing + ": No such file or directory\n"},
        {{"info", "-d", "/dev/ttyUSB0@wss://" + deadAddress()},
         {"ULX_BRIDGE_CA=" + missing},
         "ulx_cpc: cannot read the certificate file " + missing + ": No such file or directory\n"},
        {{"info", "-d", "/dev/ttyUSB0@wss://" + deadAddress(), "--bridge-ca", fifo},
         {},
         "ulx_cpc: cannot read the certificate file " + fifo + ": not a regular file\n"},
        {{"ports", "-d", "wss://" + deadAddress(), "--bridge-ca", dir.path()},
         {},
         "ulx_cpc: cannot read the certificate file " + dir.path() + ": not a regular file\n"},
        {{"info", "-d", "/dev/ttyUSB0@wss://" + deadAddress(), "--bridge-ca", not_pem},
         {},
         "ulx_cpc: cannot read the certificate file " + not_pem + ": no start line\n"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), c.words.begin(), c.words.end());
        const auto r = run(argv, 30, c.env);
        EXPECT_EQ(r.status, 255) << c.message;
        EXPECT_EQ(r.out, "");
        // The whole of standard error is compared, so a connection error or a log record beside
        // the refusal would fail the test.
        EXPECT_EQ(r.err, c.message);
    }
    // A local device never reads them.
    const auto local = run({binPath("ulx_cpc"), "info", "-d", "/dev/ulx-no-such-port",
                            "--bridge-token-file", open_token, "--bridge-ca", missing});
    EXPECT_EQ(local.status, 255);
    // Both files would be refused if read, one for its mode and one because it is missing, and
    // every such refusal begins with "ulx_cpc: ". Its absence shows the run went straight to the
    // device.
    EXPECT_EQ(local.err.find("ulx_cpc: "), std::string::npos) << local.err;
    EXPECT_NE(local.err.find("cannot open /dev/ulx-no-such-port: no such device"),
              std::string::npos)
        << local.err;
}

}  // namespace
}  // namespace ulx::app
