// The fault matrix: every subcommand of `ulx_cpc` against the simulated board with each fault
// a line, a board or a bridge can have. Every cell runs the real programs and checks what a
// user and a script rely on: the exit status (255 after any failure, never 0), an end (a bound
// that only catches hangs), at most one error record for the one failure (two when a bridge
// dies: its worker logs the broken connection, the failed read logs itself), no crash (the
// status is exactly the expected one), the exact standard output, and what reached the
// board's flash (no write after a failed one, no install). One gtest per cell, so that ctest
// can spread them.
//
// The faults hit one chosen exchange of each command, early enough for the run to fail fast:
//   info        the capability read of the bring-up (frames 3 and 4; its request is received
//               frame 2); a later failure in info only leaves report lines out
//   update, se  the second flash write (endpoint 5, frames 5#9 and 5#10; received frame 20
//               for update, 18 for se, which does not connect the endpoint)
//   bootloader  the second flash write (endpoint 12, frames 12#7 and 12#8; received frame 16)
//   uart        the speed request (endpoint 5, frames 5#7 and 5#8; received frame 16)
//   radiotest   the test start (endpoint 12, frames 12#3 and 12#4; received frame 12)
// Stray flags are no failure: those cells compare the run with the same run on a clean line.
// All boards are bound and run with their key, so the frames on endpoints 5 and 12 are
// encrypted.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <ostream>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "support/bridge_support.h"
#include "support/console.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

const std::string kMatrixKey = "00112233445566778899AABBCCDDEEFF";
// Noise with stray flags: a flag before a header-like run whose length field asks for 32 KiB,
// then two flags right in front of the real frame.
const std::string kStrayFlags = "1400C4FF7FAA551414";

std::string withoutSpinner(const std::string& out) {
    static const std::regex frame("\rWaiting for update\\[[^\\]]*\\] +\\.{30}");
    return std::regex_replace(out, frame, "");
}

const std::string kOpenFile = statusLine("Openning file", "OK");
const std::string kTimeoutTail = "\n" + statusLine("", "TIMEOUT");

enum class Command { Info, Update, Se, Bootloader, Uart, Radiotest };
enum class Fault {
    StrayFlags,  // noise with stray flags before every frame
    CorruptHcs,  // the acknowledgement's header checksum
    CorruptFcs,  // the reply's frame checksum
    WrongAck,    // the acknowledgement number one less than due
    DroppedReply,
    LateReply,   // 4 s late: well past the response time-out and one port read time-out
    SilentFrom,  // the board ignores everything from the request on
    Vanishes,    // the device goes away as the request arrives
    NeverBack,   // a restart that never ends (the install's reboot for the image commands)
    BridgeDies,  // the websocket bridge between tool and board is killed during the exchange
};

const char* name(Command c) {
    switch (c) {
        case Command::Info:
            return "Info";
        case Command::Update:
            return "Update";
        case Command::Se:
            return "Se";
        case Command::Bootloader:
            return "Bootloader";
        case Command::Uart:
            return "Uart";
        case Command::Radiotest:
            return "Radiotest";
    }
    return "";
}

const char* name(Fault f) {
    switch (f) {
        case Fault::StrayFlags:
            return "StrayFlags";
        case Fault::CorruptHcs:
            return "CorruptHcs";
        case Fault::CorruptFcs:
            return "CorruptFcs";
        case Fault::WrongAck:
            return "WrongAck";
        case Fault::DroppedReply:
            return "DroppedReply";
        case Fault::LateReply:
            return "LateReply";
        case Fault::SilentFrom:
            return "SilentFrom";
        case Fault::Vanishes:
            return "Vanishes";
        case Fault::NeverBack:
            return "NeverBack";
        case Fault::BridgeDies:
            return "BridgeDies";
    }
    return "";
}

// Where the faults hit a command, and what the user sees when that exchange fails.
struct Row {
    std::string ack;              // selector of the board's acknowledgement of the request
    std::string reply;            // selector of the board's reply
    int request = 0;              // the request's number among the frames the board receives
    std::string failed_out;       // standard output when the exchange fails
    std::string vanished_out;     // standard output when the device vanishes at it
    int writes_before = 0;        // flash writes done before the request
    bool request_writes = false;  // the request is a flash write
};

struct Cell {
    Command command;
    Fault fault;
};

void PrintTo(const Cell& cell, std::ostream* os) {
    *os << name(cell.command) << " x " << name(cell.fault);
}

class FaultMatrixBase : public ::testing::Test {
  protected:
    static constexpr size_t kImageSize = 200;

    static Bytes image() {
        Bytes b(kImageSize);
        for (size_t i = 0; i < b.size(); ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
        return b;
    }
    static PkulxImage container() {
        PkulxImage c;
        c.image = image();
        c.version_app = 0x02040003;
        c.family = 5;  // the simulated board's chip: EFR32MG24B020F1536IM48
        c.chip = 33;
        return c;
    }

    std::string writeFile(const std::string& name, const Bytes& data) const {
        const std::string path = dir_.file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        return path;
    }

    Row row(Command c) const {
        const std::string app_version = "\t\tAPP VERSION: \t\t07040300\n";
        const std::string se_version = "\t\tSE VERSION: \t\t00020208\n";
        const std::string boot_version = "\t\tBOOTLOADER VERSION: \t\t02040002\n";
        // Two chunks started: the progress bar of the failed second one gets its line end
        // before what follows, or before the run ends.
        const std::string two_chunks_48 =
            kOpenFile + progress(0) + progress(48 * 100.0 / kImageSize) + "\n";
        const double inner = static_cast<double>(pkulxInner(container()).size());
        const std::string two_chunks_96 =
            kOpenFile + progress(0) + progress(96 * 100.0 / inner) + "\n";
        // A failed flash write on the OpenThread endpoint prints its result record.
        const std::string spinel_failure = "status: 12, raw: [NONE], payload: [NONE]\n";
        switch (c) {
            case Command::Info:
                return {"3", "4", 2, kOpen, kOpen};
            case Command::Update:
                return {"5/9",
                        "5/10",
                        20,
                        kOpen + app_version + two_chunks_48,
                        kOpen + app_version + two_chunks_48,
                        1,
                        true};
            case Command::Se:
                return {"5/9",
                        "5/10",
                        18,
                        kOpen + se_version + two_chunks_48,
                        kOpen + se_version + two_chunks_48,
                        1,
                        true};
            case Command::Bootloader:
                return {"12/7",
                        "12/8",
                        16,
                        kOpen + boot_version + two_chunks_96 + spinel_failure,
                        kOpen + boot_version + two_chunks_96,
                        1,
                        true};
            case Command::Uart:
                // A refused or failed speed request says so; a vanished device ends the run
                // where it stands.
                return {"5/7", "5/8", 16, kOpen + "UART fail\n", kOpen};
            case Command::Radiotest:
                // A test that did not start ends the run silently.
                return {"12/3", "12/4", 12, kOpen + kOpen, kOpen + kOpen};
        }
        return {};
    }

    // The command line after the program name, without the device.
    std::vector<std::string> words(Command c, Fault f) const {
        switch (c) {
            case Command::Info:
                return {"info"};
            case Command::Update:
                return {"update", writeFile("app.bin", image())};
            case Command::Se:
                return {"se", writeFile("se.bin", image())};
            case Command::Bootloader:
                return {"bootloader", writeFile("boot.pkulx", pkulxPack(container()))};
            case Command::Uart:
                return {"uart", "230400"};
            case Command::Radiotest:
                // The modem stage runs until interrupted; a clean run must end by itself.
                if (f == Fault::StrayFlags) return {"radiotest", "-m", "CARRIER", "-t", "100"};
                return {"radiotest", "-m", "MODEM"};
        }
        return {};
    }

    // The board: bound to the key, keeping a flash log.
    std::vector<std::string> board(const std::string& tag, std::vector<std::string> options) const {
        options.insert(options.end(), {"--bound-key", kMatrixKey, "--set", "flash.log=" + flashLog(tag)});
        return options;
    }

    std::string flashLog(const std::string& tag) const { return dir_.file(tag + "flash.log"); }

    std::vector<std::string> flashLines(const std::string& tag, const std::string& what) const {
        std::vector<std::string> out;
        std::istringstream in(readFile(flashLog(tag)));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(what, 0) == 0) out.push_back(line);
        return out;
    }

    RunResult tool(const std::string& device, const std::vector<std::string>& command,
                   double bound_s) const {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), command.begin(), command.end());
        argv.insert(argv.end(), {"-d", device, "-k", kMatrixKey});
        return run(argv, bound_s);
    }

    // The log records in a run's standard error (the default format starts each with its
    // level name; a caught error's trace continues on the lines below its record).
    static std::vector<std::string> lines(const std::string& text) {
        static const char* const kLevels[] = {"CRITICAL ", "ERROR ", "WARNING ", "INFO ", "DEBUG "};
        std::vector<std::string> out;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);) {
            for (const char* level : kLevels)
                if (line.rfind(level, 0) == 0) out.push_back(line);
        }
        return out;
    }

    TempDir dir_;
};

// A bound that only catches hangs: a failing cell ends in a few seconds, a cell that sits out
// the reboot wait in about 31.
constexpr double kBound = 40;
constexpr double kRebootBound = 90;

bool waitsForReboot(Command c) {
    return c == Command::Update || c == Command::Se || c == Command::Bootloader;
}

// What happens after the install of an image command whose board never comes back: nothing
// (the cell fails before the install), `bootloader` sits out the whole wait, `update` and `se`
// meet a board that answers the first reset of the wait and then nothing.
enum class After { Nothing, Timeout, OneReset };

// One failing cell: the simulator's fault options and what the run must show.
struct Plan {
    std::vector<std::string> fault;
    std::string expected_out;
    int writes = 0;  // flash writes that reach the board
    After after_install = After::Nothing;
};

class FaultMatrix : public FaultMatrixBase, public ::testing::WithParamInterface<Cell> {
  protected:
    // Noise is no failure: the run must go exactly as on a clean line. The image commands are
    // stopped by a flash write the board refuses, so that they fail fast at a known point
    // after the noisy exchanges.
    void checkStrayFlagsChangeNothing(const Cell& cell, const std::vector<std::string>& command) {
        std::vector<std::string> profile;
        if (cell.command == Command::Update || cell.command == Command::Se)
            profile = {"--set", "flash.refuse_from=3"};
        if (cell.command == Command::Bootloader) profile = {"--reboot-silence", "0"};
        RunResult clean;
        {
            Simulator sim(board("clean.", profile));
            clean = tool(sim.device(), command, kBound);
        }
        auto noisy_profile = profile;
        noisy_profile.insert(noisy_profile.end(), {"--noise", "1+", "--noise-bytes", kStrayFlags});
        Simulator sim(board("", noisy_profile));
        const RunResult noisy = tool(sim.device(), command, kBound);
        ASSERT_FALSE(clean.timed_out);
        ASSERT_FALSE(noisy.timed_out);
        EXPECT_EQ(noisy.status, clean.status) << noisy.err;
        // How many spinner frames the reboot wait draws depends on the moment the board
        // answers, not on the noise.
        EXPECT_EQ(withoutSpinner(noisy.out), withoutSpinner(clean.out));
        EXPECT_EQ(lines(noisy.err).size(), lines(clean.err).size()) << noisy.err;
        EXPECT_LE(lines(noisy.err).size(), 1u) << noisy.err;
        EXPECT_EQ(flashLines("", ""), flashLines("clean.", ""));
        if (waitsForReboot(cell.command) && cell.command != Command::Bootloader) {
            EXPECT_EQ(noisy.status, 255);
            EXPECT_EQ(flashLines("", "write").size(), 3u);
        } else {
            EXPECT_EQ(noisy.status, 0) << noisy.err;
        }
    }

    static Plan plan(const Cell& cell, const Row& r) {
        Plan p;
        p.expected_out = r.failed_out;
        p.writes = r.writes_before + (r.request_writes ? 1 : 0);
        switch (cell.fault) {
            case Fault::StrayFlags:
                break;
            case Fault::CorruptHcs:
                p.fault = {"--corrupt-hcs", r.ack};
                break;
            case Fault::CorruptFcs:
                p.fault = {"--corrupt-fcs", r.reply};
                break;
            case Fault::WrongAck:
                p.fault = {"--wrong-ack", r.ack};
                break;
            case Fault::DroppedReply:
                p.fault = {"--drop", r.reply};
                break;
            case Fault::LateReply:
                p.fault = {"--delay-reply", r.reply + ":4000"};
                break;
            case Fault::SilentFrom:
                p.fault = {"--stop-after", std::to_string(r.request - 1)};
                p.writes = r.writes_before;
                break;
            case Fault::Vanishes:
                p.fault = {"--exit-at", std::to_string(r.request)};
                p.expected_out = r.vanished_out;
                p.writes = r.writes_before;
                break;
            case Fault::NeverBack:
                planNeverBack(cell.command, p);
                break;
            case Fault::BridgeDies:  // the request reaches the board, which writes it
                p.expected_out = r.vanished_out;
                break;
        }
        return p;
    }

    // A board that never comes back (the whole wait of `update` is
    // ImageCommands.UpdateOnABoardThatNeverComesBackTimesOut).
    static void planNeverBack(Command command, Plan& p) {
        switch (command) {
            case Command::Info:  // the reset of the bring-up
                p.fault = {"--die-at-restart", "1"};
                p.expected_out = kOpen;
                break;
            case Command::Update:
            case Command::Se:  // restart 2 is the install's reboot, 3 the wait's first reset
                p.fault = {"--die-at-restart", "3"};
                p.after_install = After::OneReset;
                break;
            case Command::Bootloader:
                p.fault = {"--die-at-restart", "2"};
                p.after_install = After::Timeout;
                break;
            case Command::Uart:  // the reset of the second bring-up, at the new speed
                p.fault = {"--die-at-restart", "2"};
                p.expected_out = kOpen + kClose + kOpen;
                break;
            case Command::Radiotest:  // the restart into the modem test
                p.fault = {"--die-at-restart", "2"};
                p.expected_out = kOpen + kOpen + kClose + kOpen;
                break;
        }
    }

    // The tool through ulx_bridge, the bridge killed the moment the board has the request. The
    // acknowledgement is held back, so that the tool waits for it when the bridge dies.
    RunResult runThroughDyingBridge(const Row& r, const std::vector<std::string>& command) {
        const std::string trace = dir_.file("board.trace");
        Simulator sim(board("", {"--delay-reply", r.ack + ":3000", "--trace", trace}));
        BridgeProgram bridge({"--port", "0", "--allow", sim.device()});
        if (bridge.address().empty()) {
            ADD_FAILURE() << "ulx_bridge did not start";
            return {};
        }
        std::thread killer([&] {
            const std::string request = " #" + std::to_string(r.request) + " RX ";
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
            while (readFile(trace).find(request) == std::string::npos &&
                   std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            // Let the bridge's answer to the tool's write go out first: the tool is then only
            // reading, with the acknowledgement still seconds away.
            std::this_thread::sleep_for(std::chrono::milliseconds(200));
            bridge.signalAndWait(SIGKILL);
        });
        RunResult res = tool(sim.device() + "@" + bridge.address(), command, kBound);
        killer.join();
        return res;
    }

    // Everything was written and installed; the board is waited for, then given up.
    void checkGivenUpAfterInstall(const RunResult& res, After after_install) {
        const std::string tail = after_install == After::Timeout
                                     ? kTimeoutTail
                                     : pending("Waiting for update[*  ]") + "\n";
        ASSERT_GE(res.out.size(), tail.size()) << res.out;
        EXPECT_EQ(res.out.substr(res.out.size() - tail.size()), tail) << res.out;
        EXPECT_NE(
            res.out.find(statusLine("Writing data", "OK") + statusLine("Soft update reset", "OK")),
            std::string::npos)
            << res.out;
        EXPECT_EQ(flashLines("", "install").size(), 1u);
    }
};

TEST_P(FaultMatrix, FailsCleanly) {
    const Cell cell = GetParam();
    const Row r = row(cell.command);
    const auto command = words(cell.command, cell.fault);
    if (cell.fault == Fault::StrayFlags) return checkStrayFlagsChangeNothing(cell, command);

    const Plan p = plan(cell, r);
    RunResult res;
    size_t records = 1;
    if (cell.fault == Fault::BridgeDies) {
        res = runThroughDyingBridge(r, command);
        if (HasFailure()) return;
        // A broken connection is logged by the bridge worker as well as by the failed read.
        records = 2;
    } else {
        Simulator sim(board("", p.fault));
        res =
            tool(sim.device(), command, p.after_install == After::Timeout ? kRebootBound : kBound);
    }
    ASSERT_FALSE(res.timed_out) << res.out;
    EXPECT_EQ(res.status, 255) << res.err;
    EXPECT_LE(lines(res.err).size(), records) << res.err;
    if (p.after_install != After::Nothing) return checkGivenUpAfterInstall(res, p.after_install);

    EXPECT_EQ(res.out, p.expected_out);
    if (cell.command == Command::Radiotest && cell.fault == Fault::NeverBack) {
        EXPECT_NE(res.err.find("Failed to send string over radio"), std::string::npos) << res.err;
    }
    // Nothing reaches the flash after the failed write, and nothing is installed.
    EXPECT_EQ(flashLines("", "write").size(), static_cast<size_t>(p.writes));
    EXPECT_TRUE(flashLines("", "install").empty());
}

// The modem stage of radiotest reads the board's reports until the user stops it; a device
// that goes away under it is a failure, not the end the user asked for.
TEST_F(FaultMatrixBase, RadiotestModemStageDeviceVanishes) {
    Simulator sim(board("", {"--set", "sapi.rate_ms=50", "--trace", dir_.file("board.trace")}));
    RunResult res;
    std::thread tool_run([&] { res = tool(sim.device(), {"radiotest", "-m", "MODEM"}, kBound); });
    // Wait until the tool has taken the first radio report (its acknowledgement is on the
    // line), then take the device away.
    auto reportTaken = [&] {
        const std::string t = readFile(dir_.file("board.trace"));
        const size_t report = t.find("SAPI TX 01 17 00 2A");
        return report != std::string::npos && t.find("SAPI RX ACK", report) != std::string::npos;
    };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (!reportTaken() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    sim.stop();
    tool_run.join();
    ASSERT_FALSE(res.timed_out) << res.out;
    EXPECT_EQ(res.status, 255) << res.err;
    const std::string head = kOpen + kOpen + kClose + kOpen;
    EXPECT_EQ(res.out.substr(0, head.size()), head);
    EXPECT_NE(res.out.find("Radio rx ok: 1\n"), std::string::npos) << res.out;
    // No "Close port" line after the stage's opening: the port did not close as planned.
    EXPECT_EQ(res.out.find(kClose, head.size()), std::string::npos) << res.out;
    const auto records = lines(res.err);
    ASSERT_EQ(records.size(), 1u) << res.err;
    EXPECT_NE(records[0].find("***Exception Port.Read"), std::string::npos) << res.err;
}

std::vector<Cell> allCells() {
    std::vector<Cell> cells;
    for (Command c : {Command::Info, Command::Update, Command::Se, Command::Bootloader,
                      Command::Uart, Command::Radiotest}) {
        for (Fault f : {Fault::StrayFlags, Fault::CorruptHcs, Fault::CorruptFcs, Fault::WrongAck,
                        Fault::DroppedReply, Fault::LateReply, Fault::SilentFrom, Fault::Vanishes,
                        Fault::NeverBack, Fault::BridgeDies}) {
            cells.push_back({c, f});
        }
    }
    return cells;
}

INSTANTIATE_TEST_SUITE_P(Cells, FaultMatrix, ::testing::ValuesIn(allCells()),
                         [](const ::testing::TestParamInfo<Cell>& info) {
                             return std::string(name(info.param.command)) + "_" +
                                    name(info.param.fault);
                         });

}  // namespace
}  // namespace ulx::testing
