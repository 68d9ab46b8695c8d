// --transfer-speed end to end: the image commands move the simulated board to a faster line
// speed for the write and bring it back, and every fault the board or the host can play ends
// with the board answering `info` at the speed it started at, or with the last line naming
// where it was last seen and the command that brings it back. Ctrl+C after the switch, during
// the write and during the reboot wait is taken the same way. Each install waits the real 10 s
// before the board is polled.
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "support/console.h"
#include "support/pkulx_packer.h"
#include "support/process.h"
#include "support/production_line.h"

// Named, so that the unity batch of the end-to-end tests keeps these names apart from the
// other files' own.
namespace ulx::testing::transfer_speed {
namespace {

using json = nlohmann::json;

const std::string kOld = "115200";

// A board on its own line, keeping a flash log in the test's folder.
class SpeedBoard {
  public:
    explicit SpeedBoard(std::vector<std::string> options) {
        options.insert(options.end(), {"--set", "flash.log=" + dir_.file("flash.log")});
        sim_ = std::make_unique<Simulator>(options);
    }
    const std::string& device() const { return sim_->device(); }
    std::string image(size_t n) const {
        const std::string path = dir_.file("app.bin");
        std::ofstream out(path, std::ios::binary);
        for (size_t i = 0; i < n; ++i) out.put(static_cast<char>(i * 7 + 3));
        return path;
    }
    size_t logLines(const std::string& what) const {
        std::istringstream in(readFile(dir_.file("flash.log")));
        size_t n = 0;
        for (std::string line; std::getline(in, line);) n += line.rfind(what, 0) == 0;
        return n;
    }
    // The board answers `info` at this speed.
    bool answersAt(const std::string& speed, const std::vector<std::string>& extra = {}) const {
        std::vector<std::string> args{"-b", speed};
        args.insert(args.end(), extra.begin(), extra.end());
        return runInfo(device(), args).status == 0;
    }
    const TempDir& dir() const { return dir_; }

  private:
    TempDir dir_;
    std::unique_ptr<Simulator> sim_;
};

// The step events of a --json run as "step: outcome", and the result event.
struct Events {
    std::vector<std::string> steps;
    json result;
};

Events eventsOf(const std::string& out) {
    Events e;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line, nullptr, false);
        if (event.is_discarded()) {
            ADD_FAILURE() << "not one JSON value: " << line;
            continue;
        }
        if (event["event"] == "step") {
            e.steps.push_back(event["step"].get<std::string>() + ": " +
                              event["outcome"].get<std::string>());
        }
        if (event["event"] == "result") e.result = event;
    }
    return e;
}

std::string bringBack(const std::string& device, const std::string& speed) {
    return "`ulx_cpc uart -d " + device + " -b " + speed + " " + kOld + "` brings it back";
}

// ---- faults ----

struct FaultCase {
    const char* name;
    std::vector<std::string> board;  // simulator options
    std::string speed;               // --transfer-speed
    std::vector<std::string> steps;  // every step event, in order
    int status;
    // Where the board ends: answering at the old speed, or lost (the reason names the speed
    // it was last seen at and the command).
    const char* last_seen;  // nullptr: back at the old speed
    size_t installs;
};

const std::string kOpened = "Openning port: OK";
const std::string kFile = "Openning file: OK";
const std::string kWritten = "Writing data: OK";
const std::string kReset = "Soft update reset: OK";
const std::string kBack = "Speed back to 115200: OK";
const std::string kUpdated = "UPDATE: OK";

// The steps of a run that writes at `speed` and ends well.
std::vector<std::string> provenSteps(const std::string& speed) {
    return {kOpened, "Transfer speed " + speed + ": OK", kFile, kWritten, kReset, kBack, kUpdated};
}

std::vector<FaultCase> faultCases() {
    return {
        {"Proven", {}, "921600", provenSteps("921600"), 0, nullptr, 1},
        {"BoardRefuses",
         {"--refuse-speed", "921600"},
         "921600",
         {kOpened, "Transfer speed 921600: REFUSED", kFile, kWritten, kReset, kUpdated},
         0,
         nullptr,
         1},
        {"MaxTakesTheFirstTheBoardTakes",
         {"--refuse-speed", "921600,460800"},
         "max",
         {kOpened, "Transfer speed 921600: REFUSED", "Transfer speed 460800: REFUSED",
          "Transfer speed 230400: OK", kFile, kWritten, kReset, kBack, kUpdated},
         0,
         nullptr,
         1},
        // The board would take 250000, the host's device cannot: found before the board is
        // asked for anything.
        {"HostCannotTakeTheSpeed",
         {"--set", "uart.any=1"},
         "250000",
         {kOpened, "Transfer speed 250000: NOT SUPPORTED", kFile, kWritten, kReset, kUpdated},
         0,
         nullptr,
         1},
        // Accepts the speed but keeps the old one: found there, the write goes on at it.
        {"NoAnswerAtTheNewSpeedFoundAtTheOld",
         {"--set", "uart.stay=1"},
         "921600",
         {kOpened, "Transfer speed 921600: NO ANSWER", kBack, kFile, kWritten, kReset, kUpdated},
         0,
         nullptr,
         1},
        // A line that garbles every byte above 460800: the board took 921600 and cannot be
        // reached at either speed.
        {"GarbledAtTheNewSpeed",
         {"--garble-above", "460800"},
         "max",
         {kOpened, "Transfer speed 921600: NO ANSWER", "Speed back to 115200: NO ANSWER"},
         255,
         "115200",
         0},
        // After the install the board starts at its own speed again: found there.
        {"BackAfterTheInstallAtItsOwnSpeed",
         {"--reboot-resets-speed"},
         "460800",
         provenSteps("460800"),
         0,
         nullptr,
         1},
        {"NeverBackAfterTheInstall",
         {"--set", "install.result=vanish"},
         "921600",
         {kOpened, "Transfer speed 921600: OK", kFile, kWritten, kReset, ": TIMEOUT"},
         255,
         "921600",
         1},
        {"FlashRefusedAtTheNewSpeed",
         {"--set", "flash.refuse_from=3"},
         "921600",
         {kOpened, "Transfer speed 921600: OK", kFile, kBack},
         255,
         nullptr,
         0},
    };
}

class TransferSpeedFaults : public ::testing::TestWithParam<FaultCase> {};

TEST_P(TransferSpeedFaults, EndAtTheOldSpeedOrNameWhereTheBoardIs) {
    const FaultCase& c = GetParam();
    std::vector<std::string> board{"--security", "off"};
    board.insert(board.end(), c.board.begin(), c.board.end());
    SpeedBoard line(board);
    const auto r = runTool(
        {"update", line.image(3000), "-d", line.device(), "--transfer-speed", c.speed, "--json"});
    EXPECT_EQ(r.status, c.status) << r.err;
    const Events e = eventsOf(r.out);
    EXPECT_EQ(e.steps, c.steps) << r.out;
    EXPECT_EQ(line.logLines("install"), c.installs);
    if (c.last_seen) {
        const std::string error = e.result.value("error", "");
        EXPECT_NE(error.find(std::string("last seen at ") + c.last_seen + " bit/s"),
                  std::string::npos)
            << error;
        const std::string speed = c.speed == "max" ? "921600" : c.speed;
        EXPECT_NE(error.find(bringBack(line.device(), speed)), std::string::npos) << error;
    } else {
        EXPECT_TRUE(line.answersAt(kOld));
    }
}

INSTANTIATE_TEST_SUITE_P(Cases, TransferSpeedFaults, ::testing::ValuesIn(faultCases()),
                         [](const auto& info) { return std::string(info.param.name); });

// The text form: the command's usual lines with the speed steps as lines of their own; on a
// secured board one binding serves every bring-up of the run.
TEST(TransferSpeed, TextFormOnASecuredBoardBindsOnce) {
    SpeedBoard line({});
    const auto r =
        runTool({"update", line.image(500), "-d", line.device(), "--transfer-speed", "921600"});
    ASSERT_EQ(r.status, 0) << r.err;
    const std::vector<std::string> in_order = {
        kOpen,
        statusLine("Transfer speed 921600", "OK"),
        statusLine("Openning file", "OK"),
        statusLine("Soft update reset", "OK"),
        "\t\tAPP VERSION: \t\t07040301\n",
        statusLine("Speed back to 115200", "OK"),
        statusLine("UPDATE", "OK"),
    };
    size_t at = 0;
    for (const auto& text : in_order) {
        const size_t found = r.out.find(text, at);
        ASSERT_NE(found, std::string::npos) << "missing or out of order: " << text << r.out;
        at = found + text.size();
    }
    EXPECT_EQ(occurrences(r.out, "BINDING KEY:"), 1u) << r.out;
    const size_t key_at = r.out.find("\t\t\t\t\t") + 5;
    const std::string key = r.out.substr(key_at, 32);
    EXPECT_TRUE(line.answersAt(kOld, {"-k", key}));
}

TEST(TransferSpeed, SeAndBootloaderWriteAtTheTransferSpeed) {
    SpeedBoard line({"--security", "off"});
    auto r = runTool(
        {"se", line.image(300), "-d", line.device(), "--transfer-speed", "460800", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eventsOf(r.out).steps, provenSteps("460800")) << r.out;

    PkulxImage img;
    img.image = Bytes(300, 0x5A);
    img.family = 5;
    img.chip = 33;
    const std::string container = line.dir().file("boot.pkulx");
    {
        const Bytes packed = pkulxPack(img);
        std::ofstream(container, std::ios::binary)
            .write(reinterpret_cast<const char*>(packed.data()),
                   static_cast<std::streamsize>(packed.size()));
    }
    r = runTool(
        {"bootloader", container, "-d", line.device(), "--transfer-speed", "921600", "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(eventsOf(r.out).steps, provenSteps("921600")) << r.out;
    EXPECT_EQ(line.logLines("install"), 2u);
    EXPECT_TRUE(line.answersAt(kOld));
}

// ---- Ctrl+C ----

struct Stage {
    const char* name;
    std::string event;  // the event text the signal waits for
    double delay_s;     // and how long after it
    size_t installs;
};

class TransferSpeedInterrupted : public ::testing::TestWithParam<Stage> {};

TEST_P(TransferSpeedInterrupted, BringsTheBoardBackFirst) {
    const Stage& s = GetParam();
    SpeedBoard line({"--security", "off", "--paced"});
    const std::string image = line.image(64 * 1024);
    Background tool({binPath("ulx_cpc"), "update", image, "-d", line.device(), "--transfer-speed",
                     "921600", "--json"});
    ASSERT_TRUE(tool.readUntil(s.event, 30)) << tool.out();
    std::this_thread::sleep_for(std::chrono::duration<double>(s.delay_s));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(60), 130) << tool.out();
    const Events e = eventsOf(tool.out());
    ASSERT_FALSE(e.steps.empty());
    EXPECT_EQ(e.steps.back(), kBack) << tool.out();
    EXPECT_EQ(e.result.value("error", ""), "interrupted");
    EXPECT_EQ(line.logLines("install"), s.installs);
    if (s.installs == 0) {
        EXPECT_LT(line.logLines("write"), 64u * 1024 / 48);
    }
    EXPECT_TRUE(line.answersAt(kOld));
}

INSTANTIATE_TEST_SUITE_P(
    Stages, TransferSpeedInterrupted,
    ::testing::Values(Stage{"AfterTheSwitch", "\"step\":\"Transfer speed 921600\"", 0, 0},
                      Stage{"DuringTheWrite", "\"step\":\"Openning file\"", 0.5, 0},
                      Stage{"DuringTheRebootWait", "\"step\":\"Soft update reset\"", 1, 1}),
    [](const auto& info) { return std::string(info.param.name); });

// A second Ctrl+C ends the run at once; its last words name the command that brings the board
// back, and that command does. (The signals come during the pause of the reboot wait, where the
// board is known to be at the transfer speed: nothing crosses the line then.)
TEST(TransferSpeed, SecondInterruptNamesTheCommandThatBringsTheBoardBack) {
    SpeedBoard line({"--security", "off"});
    const std::string err = line.dir().file("err");
    Background tool({binPath("ulx_cpc"), "update", line.image(3000), "-d", line.device(),
                     "--transfer-speed", "921600", "--json"},
                    err);
    ASSERT_TRUE(tool.readUntil("\"step\":\"Soft update reset\"", 30)) << tool.out();
    tool.signal(SIGINT);
    std::this_thread::sleep_for(std::chrono::milliseconds(200));
    tool.signal(SIGINT);
    EXPECT_EQ(tool.wait(30), 128 + SIGINT);
    const std::string words = fromToolNames(readFile(err));
    EXPECT_NE(
        words.find("the board may be left at 921600 bit/s; " + bringBack(line.device(), "921600")),
        std::string::npos)
        << words;
    EXPECT_EQ(line.logLines("install"), 1u);
    // The board installs and starts again (deaf for 1.5 s), at the transfer speed.
    std::this_thread::sleep_for(std::chrono::seconds(2));
    const auto r = runTool({"uart", kOld, "-d", line.device(), "-b", "921600"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_TRUE(line.answersAt(kOld));
}

// ---- many boards ----

TEST(TransferSpeed, ManyBoardsOneRefusingTheSpeed) {
    ProductionLineOptions o;
    o.local = 4;
    o.paced = false;
    o.board_options[2] = {"--refuse-speed", "921600"};
    ProductionLine line(o);
    ASSERT_EQ(line.error(), "");
    std::vector<std::string> args{"update",           line.image(), "-k",    kLineKey,
                                  "--transfer-speed", "921600",     "--json"};
    const auto devices = line.deviceArguments();
    args.insert(args.end(), devices.begin(), devices.end());
    const LineRun r = line.run(args, 120);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (size_t i = 0; i < line.devices().size(); ++i) {
        const std::string& device = line.devices()[i];
        const std::string events = [&] {
            std::string all;
            for (const auto& e : testing::eventsOf(r.out, device)) all += e + "\n";
            return all;
        }();
        const Events e = eventsOf(events);
        const std::string step =
            i == 2 ? "Transfer speed 921600: REFUSED" : "Transfer speed 921600: OK";
        EXPECT_NE(std::find(e.steps.begin(), e.steps.end(), step), e.steps.end()) << events;
        EXPECT_EQ(e.result.value("status", -1), 0) << events;
        EXPECT_EQ(runInfo(device, {"-b", kOld, "-k", kLineKey}).status, 0) << device;
    }
}

}  // namespace
}  // namespace ulx::testing::transfer_speed
