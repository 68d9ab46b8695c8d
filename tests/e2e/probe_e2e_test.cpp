// `ulx_cpc probe`, `-b auto` and the one-program-per-port rule end to end against the simulated
// board: what is found at which speed, the reasons when nothing is, bringing a board back from
// the radio test's Serial API stage, and a device held by another run or by the bridge.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <regex>

#include "support/bridge_support.h"
#include "support/console.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

const std::string kReport =
    "protocol 4.0, CPC 4.4.0, application 1.2.0, security on, endpoints 0 1 5 12";
const std::string kNoAnswer =
    "no answer at 115200, 230400, 460800, 921600, 57600, 38400, 19200, 9600 bit/s: is the board "
    "powered, is this its port, is it running other firmware?";

std::string modemStageLine(const std::string& device, uint32_t speed) {
    return device + ": radio test Serial API stage at " + std::to_string(speed) +
           " bit/s (left by an interrupted radiotest): `ulx_cpc probe --recover -d " + device +
           "` brings the board back\n";
}

// Boards at the listed speeds are found at that speed with their link report, with a hint and
// without; a right hint asks no other speed first (the board sees no garbled bytes), no hint
// asks the speeds in their order before it. A hint outside the list is asked too.
TEST(Probe, FindsTheBoardAtItsSpeed) {
    struct Case {
        uint32_t speed;
        std::vector<std::string> hint;
        size_t garbled;  // asks at other speeds before the board's
    };
    const Case cases[] = {
        {115200, {}, 0},
        {230400, {}, 1},
        {921600, {}, 3},
        {230400, {"-b", "230400"}, 0},
        {921600, {"-b", "921600"}, 0},
        {500000, {"-b", "500000"}, 0},
        {921600, {"-b", "9600"}, 4},
    };
    for (const auto& c : cases) {
        TempDir dir;
        const std::string trace = dir.file("trace");
        Simulator sim({"--baud", std::to_string(c.speed), "--trace", trace});
        std::vector<std::string> words{"probe", "-d", sim.device()};
        words.insert(words.end(), c.hint.begin(), c.hint.end());
        const auto r = runTool(words);
        const std::string what = std::to_string(c.speed) + (c.hint.empty() ? "" : " " + c.hint[1]);
        EXPECT_EQ(r.status, 0) << what << r.err;
        EXPECT_EQ(r.out, sim.device() + ": CPC board at " + std::to_string(c.speed) +
                             " bit/s: " + kReport + "\n")
            << what;
        EXPECT_EQ(r.err, "") << what;
        EXPECT_EQ(occurrences(readFile(trace), "-- garbled"), c.garbled) << what << readFile(trace);
    }
}

// Every device gets its line, in the order named (-d first, then the list file), and the run
// fails when any of them holds no board that answered.
TEST(Probe, ReasonsForDevicesWithoutABoard) {
    Simulator silent({"--silent"});
    Simulator board({"--security", "off", "--endpoints", "0,5"});
    TempDir dir;
    const std::string list = dir.file("devices");
    std::ofstream(list) << "# the bench\n\n  /dev/null  \n/dev/ulx-no-such-port\n";
    const auto r = runTool({"probe", "-d", silent.device(), "-d", board.device(), "--devices", list});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, silent.device() + ": " + kNoAnswer + "\n" + board.device() +
                         ": CPC board at 115200 bit/s: protocol 4.0, CPC 4.4.0, application "
                         "1.2.0, security off, endpoints 0 5\n"
                         "/dev/null: cannot open: not a serial device\n"
                         "/dev/ulx-no-such-port: cannot open: no such device\n");
    EXPECT_EQ(r.err, "");

    const auto good = runTool({"probe", "-d", board.device()});
    EXPECT_EQ(good.status, 0);

    const auto empty_list = runTool({"probe", "--devices", dir.file("no-such-list")});
    EXPECT_EQ(empty_list.status, 2);
    EXPECT_NE(empty_list.err.find("ulx_cpc probe: error: --devices: "), std::string::npos)
        << empty_list.err;
}

TEST(Probe, JsonHasOneObjectPerDevice) {
    Simulator board({"--baud", "230400"});
    Simulator silent({"--silent"});
    const auto r =
        runTool({"probe", "--json", "-d", board.device(), "-d", silent.device(), "-d", "/dev/null"});
    EXPECT_EQ(r.status, 255);
    const auto j = nlohmann::json::parse(r.out);
    ASSERT_TRUE(j.is_array());
    ASSERT_EQ(j.size(), 3u);
    EXPECT_EQ(j[0]["device"], board.device());
    EXPECT_EQ(j[0]["found"], "cpc");
    EXPECT_EQ(j[0]["baudrate"], 230400);
    // The same types as info --json: numbers, with the texts beside them.
    EXPECT_EQ(j[0]["protocol_version"], 4);
    EXPECT_EQ(j[0]["protocol_version_text"], "4.0");
    EXPECT_EQ(j[0]["cpc_version"], nlohmann::json::array({4, 4, 0}));
    EXPECT_EQ(j[0]["cpc_version_text"], "4.4.0");
    EXPECT_EQ(j[0]["app_version"], "1.2.0");
    EXPECT_EQ(j[0]["security"], true);
    EXPECT_EQ(j[0]["endpoints"], nlohmann::json({0, 1, 5, 12}));
    EXPECT_EQ(j[0]["speeds_tried"], nlohmann::json({115200, 230400}));
    EXPECT_EQ(j[0]["message"], "CPC board at 230400 bit/s: " + kReport);
    EXPECT_EQ(j[1]["found"], "no_answer");
    EXPECT_FALSE(j[1].contains("baudrate"));
    EXPECT_EQ(j[1]["speeds_tried"].size(), 8u);
    EXPECT_EQ(j[1]["message"], kNoAnswer);
    EXPECT_EQ(j[2]["found"], "cannot_open");
    EXPECT_EQ(j[2]["reason"], "not a serial device");
}

// A board powered up in the modem test's Serial API stage is named as such (the probe leaves it
// there); --recover brings it back to CPC at the speed found, and info works again.
TEST(Probe, ModemStageFoundThenRecovered) {
    TempDir dir;
    const std::string trace = dir.file("trace");
    Simulator sim({"--baud", "230400", "--modem-test", "15", "--trace", trace});
    const auto first = runTool({"probe", "-d", sim.device()});
    EXPECT_EQ(first.status, 255);
    EXPECT_EQ(first.out, modemStageLine(sim.device(), 230400));
    // Still there: the probe asked, it reset nothing.
    const auto again = runTool({"probe", "-d", sim.device()});
    EXPECT_EQ(again.out, first.out);
    EXPECT_EQ(occurrences(readFile(trace), "SAPI RX 01 03 00 08 F4"), 0u);
    // info meanwhile gets no answer and says where to look.
    const auto info = runTool({"info", "-d", sim.device(), "-b", "230400"});
    EXPECT_EQ(info.status, 255);
    EXPECT_NE(info.err.find("no answer at 230400 bit/s; `ulx_cpc probe -d " + sim.device() +
                            "` tries the other speeds\n"),
              std::string::npos)
        << info.err;

    const auto recovered = runTool({"probe", "--recover", "-d", sim.device()});
    EXPECT_EQ(recovered.status, 0) << recovered.err;
    EXPECT_EQ(recovered.out,
              sim.device() +
                  ": radio test Serial API stage at 230400 bit/s (left by an interrupted "
                  "radiotest)\n" +
                  sim.device() + ": recovered: CPC board at 230400 bit/s: " + kReport + "\n");
    EXPECT_EQ(occurrences(readFile(trace), "SAPI RX 01 03 00 08 F4"), 1u);
    const auto report = runTool({"info", "-d", sim.device(), "-b", "230400"});
    EXPECT_EQ(report.status, 0) << report.err;
    EXPECT_EQ(report.out.rfind(kOpen, 0), 0u) << report.out;

    // On a CPC board --recover does nothing beyond the probe.
    const auto plain = runTool({"probe", "--recover", "-d", sim.device()});
    EXPECT_EQ(plain.status, 0);
    EXPECT_EQ(plain.out, sim.device() + ": CPC board at 230400 bit/s: " + kReport + "\n");
}

// The bring-up's one line when nothing answers at the speed given; the flows' output is as
// before.
TEST(Probe, SilentBringUpPointsAtProbe) {
    Simulator sim({"--baud", "230400", "--security", "off"});
    const auto r = runTool({"info", "-d", sim.device()});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(errorLines(r.err), 1u) << r.err;
    EXPECT_NE(r.err.find("]  no answer at 115200 bit/s; `ulx_cpc probe -d " + sim.device() +
                         "` tries the other speeds\n"),
              std::string::npos)
        << r.err;
}

// ---- -b auto ----

TEST(AutoSpeed, InfoRunsAtTheSpeedFound) {
    Simulator sim({"--baud", "921600", "--security", "off"});
    const auto fixed = runTool({"info", "-d", sim.device(), "-b", "921600"});
    ASSERT_EQ(fixed.status, 0) << fixed.err;
    const auto found = runTool({"info", "-d", sim.device(), "-b", "auto"});
    EXPECT_EQ(found.status, 0) << found.err;
    EXPECT_EQ(found.out, fixed.out);
    EXPECT_EQ(found.err, "board found at 921600 bit/s\n");
}

TEST(AutoSpeed, NothingFoundGivesTheProbesReason) {
    Simulator silent({"--silent"});
    const auto r = runTool({"info", "-d", silent.device(), "-b", "auto"});
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, kNoAnswer + "\n");

    Simulator modem({"--modem-test", "11"});
    const auto m = runTool({"radiotest", "-d", modem.device(), "-b", "auto"});
    EXPECT_EQ(m.status, 255);
    EXPECT_EQ(m.out, "");
    EXPECT_NE(m.err.find("radio test Serial API stage at 115200 bit/s"), std::string::npos)
        << m.err;
}

// uart finds the board's present speed, then moves it; the probe then finds it at the new one.
TEST(AutoSpeed, UartMovesFromTheSpeedFound) {
    Simulator sim({"--baud", "230400", "--security", "off"});
    const auto r = runTool({"uart", "460800", "-d", sim.device(), "-b", "auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + kClose + kOpen + kOpen + "Uart ok\n" + kClose);
    EXPECT_EQ(r.err, "board found at 230400 bit/s\n");
    const auto probe = runTool({"probe", "-d", sim.device()});
    EXPECT_EQ(probe.out, sim.device() +
                             ": CPC board at 460800 bit/s: protocol 4.0, CPC 4.4.0, application "
                             "1.2.0, security off, endpoints 0 5 12\n");
}

TEST(AutoSpeed, UpdateAtTheSpeedFound) {
    TempDir dir;
    Simulator sim(
        {"--baud", "230400", "--security", "off", "--set", "flash.log=" + dir.file("flash.log")});
    const std::string image = dir.file("app.bin");
    {
        std::ofstream out(image, std::ios::binary);
        for (int i = 0; i < 100; ++i) out.put(static_cast<char>(i * 13 + 1));
    }
    const auto r = runTool({"update", image, "-d", sim.device(), "-b", "auto"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "board found at 230400 bit/s\n");
    const std::string updated = statusLine("UPDATE", "OK");
    ASSERT_GE(r.out.size(), updated.size());
    EXPECT_EQ(r.out.substr(r.out.size() - updated.size()), updated);
    EXPECT_EQ(occurrences(readFile(dir.file("flash.log")), "install app"), 1u);
}

// ---- one program per port ----

// A modem test run holds the device: a second run fails at once naming it, the probe names it
// too; once the first is killed (SIGKILL: no clean-up of its own) the device is free, and the
// board it left in the Serial API stage is brought back.
TEST(PortLock, SecondRunFailsNamingTheFirstAndAKilledHolderLeavesNoLock) {
    TempDir dir;
    Simulator sim({"--security", "off", "--set", "sapi.rate_ms=50"});
    Background holder({binPath("ulx_cpc"), "radiotest", "-m", "MODEM", "-d", sim.device()},
                      dir.file("err"));
    ASSERT_TRUE(holder.readUntil("Radio rx ok: 1\n", 30)) << holder.out();
    const std::string pid = std::to_string(holder.pid());

    const auto second = runTool({"info", "-d", sim.device()});
    EXPECT_EQ(second.status, 255);
    EXPECT_EQ(second.out, "");
    EXPECT_NE(
        second.err.find("\ncannot open " + sim.device() +
                        ": the device is in use by another program (pid " + pid + ", ulx_cpc)\n"),
        std::string::npos)
        << second.err;
    EXPECT_EQ(errorLines(second.err), 1u) << second.err;
    const auto probe = runTool({"probe", "-d", sim.device()});
    EXPECT_EQ(probe.status, 255);
    EXPECT_EQ(probe.out, sim.device() + ": in use by another program: pid " + pid + " (ulx_cpc)\n");
    const auto json = runTool({"probe", "--json", "-d", sim.device()});
    const auto j = nlohmann::json::parse(json.out);
    EXPECT_EQ(j[0]["found"], "in_use");
    EXPECT_EQ(j[0]["pid"], holder.pid());
    EXPECT_EQ(j[0]["program"], "ulx_cpc");

    holder.signal(SIGKILL);
    EXPECT_EQ(holder.wait(10), 128 + SIGKILL);
    const auto recovered = runTool({"probe", "--recover", "-d", sim.device()});
    EXPECT_EQ(recovered.status, 0) << recovered.out << recovered.err;
    const auto info = runTool({"info", "-d", sim.device()});
    EXPECT_EQ(info.status, 0) << info.err;
}

// A bridge that serves the device to a client holds it: a local run is refused naming the
// bridge, and gets it once the client has closed it.
TEST(PortLock, DeviceHeldByTheBridge) {
    Simulator sim({"--security", "off"});
    BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
    ASSERT_NE(bridge.address(), "");
    WsClient client(bridge.address());
    ASSERT_TRUE(client.connected());
    const auto opened = client.request("{\"action\": \"open\", \"params\": {\"device\": \"" +
                                       sim.device() + "\", \"baudrate\": 115200}}");
    ASSERT_TRUE(opened);
    ASSERT_NE(opened->find("\"done\": true"), std::string::npos) << *opened;

    const auto refused = runTool({"info", "-d", sim.device()});
    EXPECT_EQ(refused.status, 255);
    EXPECT_TRUE(std::regex_search(
        refused.err, std::regex("\ncannot open " + sim.device() +
                                ": the device is in use by another program \\(pid [0-9]+, "
                                "ulx_bridge\\)\n")))
        << refused.err;

    const auto closed = client.request("{\"action\": \"close\", \"params\": {\"device\": \"" +
                                       sim.device() + "\"}}");
    ASSERT_TRUE(closed);
    const auto local = runTool({"info", "-d", sim.device()});
    EXPECT_EQ(local.status, 0) << local.err;

    // And the other way round: the tool holds the device, the bridge refuses to open it.
    Background holder(
        {binPath("ulx_cpc"), "radiotest", "-m", "CARRIER", "-t", "3000", "-d", sim.device()});
    ASSERT_TRUE(holder.readUntil(kClose + kOpen, 30)) << holder.out();
    const auto busy = client.request("{\"action\": \"open\", \"params\": {\"device\": \"" +
                                     sim.device() + "\", \"baudrate\": 115200}}");
    ASSERT_TRUE(busy);
    EXPECT_NE(busy->find("\"done\": false"), std::string::npos) << *busy;
    EXPECT_NE(busy->find("in use by another program (pid " + std::to_string(holder.pid())),
              std::string::npos)
        << *busy;
    EXPECT_EQ(holder.wait(30), 0);
}

}  // namespace
}  // namespace ulx::testing
