// One command on many boards, end to end: the real ulx_cpc over simulated boards, some behind
// ulx_bridge instances on loopback. Each board runs in a child of the tool; a failing, hung or
// vanished board touches no other; the summary and the retry line name exactly the failed ones.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>

#include <chrono>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "support/parallel_boards.h"
#include "support/production_line.h"

namespace ulx::testing {
namespace {

using json = nlohmann::json;

// The words of the summary row of a device (device, result, ...); empty when it has none.
std::vector<std::string> summaryRow(const std::string& out, const std::string& device) {
    const size_t table = out.rfind("\nDEVICE ");
    if (table == std::string::npos) return {};
    const size_t at = out.find("\n" + device + " ", table + 1);
    if (at == std::string::npos) return {};
    std::istringstream row(out.substr(at + 1, out.find('\n', at + 1) - at - 1));
    std::vector<std::string> words;
    for (std::string w; row >> w;) words.push_back(w);
    return words;
}

std::vector<std::string> joined(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

size_t countOf(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

// Processes of the tool still running on this image: the run's own and its boards'. (A
// device name would not do: a pseudo-terminal freed by another test's vanished board is
// handed out again while that test's run still names it.)
std::vector<std::string> toolsLeft(const std::string& image) {
    std::vector<std::string> left;
    DIR* proc = ::opendir("/proc");
    if (!proc) return left;
    while (const dirent* e = ::readdir(proc)) {
        if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
        std::string cmdline = readFile(std::string("/proc/") + e->d_name + "/cmdline");
        if (cmdline.find(binPath("ulx_cpc")) != 0) continue;
        if (cmdline.find('\0' + image + '\0') == std::string::npos) continue;
        for (auto& c : cmdline) c = c == '\0' ? ' ' : c;
        left.push_back(cmdline);
    }
    ::closedir(proc);
    return left;
}

// Every line of a JSON run parses; the last one is the summary.
json summaryOf(const LineRun& r) {
    std::istringstream in(r.out);
    json last;
    for (std::string line; std::getline(in, line);) {
        last = json::parse(line, nullptr, false);
        EXPECT_FALSE(last.is_discarded()) << "not one JSON value: " << line;
    }
    EXPECT_EQ(last.value("event", ""), "summary") << r.out;
    return last;
}

TEST(ManyBoards, ListWithCommentsOfLocalAndBridgedBoardsAndItsJsonEvents) {
    ProductionLineOptions o;
    o.local = 2;
    o.bridged = 1;
    o.bridges = 1;
    o.paced = false;
    ProductionLine line(o);
    ASSERT_EQ(line.error(), "");
    const auto& d = line.devices();
    const std::string list = line.dir().file("boards");
    std::ofstream(list) << "# tray 7\n\n  " << d[0] << "\n" << d[2] << "   # bridged\n";

    LineRun r = line.run({"info", "--devices", list, "-d", d[1], "-k", kLineKey});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    for (const auto& device : {d[0], d[2], d[1]}) {
        // Plain lines, each prefixed with its board.
        EXPECT_NE(r.out.find(device + ": zigbee.board.sdk_version_text: 07040300\n"),
                  std::string::npos)
            << r.out;
        const auto row = summaryRow(r.out, device);
        ASSERT_GE(row.size(), 2u) << r.out;
        EXPECT_EQ(row[1], "OK");
    }
    EXPECT_EQ(r.out.find("retry:"), std::string::npos) << r.out;

    r = line.run({"info", "--devices", list, "-d", d[1], "-k", kLineKey, "--json"});
    EXPECT_EQ(r.status, 0) << r.err;
    const json summary = summaryOf(r);
    EXPECT_EQ(summary.value("ok", -1), 3);
    EXPECT_EQ(summary.value("failed", -1), 0);
    for (const auto& device : d) {
        const auto events = eventsOf(r.out, device);
        ASSERT_GE(events.size(), 2u) << r.out;
        json report;
        for (const auto& text : events) {
            const json e = json::parse(text);
            if (e["event"] == "report") report = e;
        }
        ASSERT_TRUE(report.is_object()) << r.out;
        EXPECT_EQ(report["report"]["zigbee"]["board"]["sdk_version_text"], "07040300");
        const json result = json::parse(events.back());
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["status"], 0);
    }
}

TEST(ManyBoards, CommandLineErrorsStartNoBoard) {
    ProductionLineOptions o;
    o.local = 2;
    o.paced = false;
    ProductionLine line(o);
    ASSERT_EQ(line.error(), "");
    const auto& d = line.devices();
    const std::string keys = line.dir().file("keys");
    std::ofstream(keys) << d[0] << " " << kLineKey << "\n";
    ::chmod(keys.c_str(), 0644);

    const std::vector<std::pair<std::vector<std::string>, std::string>> cases = {
        {{"info", "-d", d[0], "-d", d[1], "-d", d[0]}, "is listed twice"},
        {{"info", "-d", d[0], "-d", d[1], "--keys", keys}, "is readable by others"},
    };
    for (const auto& [args, text] : cases) {
        const LineRun r = line.run(args, 30);
        EXPECT_EQ(r.status, 2) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(text), std::string::npos) << r.err;
    }
}

// Sixteen boards, eight local and eight behind two bridges, updated from one command with a
// short image; the event stream parsed line by line.
TEST(ManyBoards, SixteenBoardsLocalAndBridgedUpdateFromOneCommand) {
    ProductionLineOptions o;
    o.local = 8;
    o.bridged = 8;
    o.bridges = 2;
    o.image_size = 500;
    ProductionLine line(o);
    ASSERT_EQ(line.error(), "");
    const LineRun r = line.run(
        joined({"update", line.image(), "-k", kLineKey, "--json"}, line.deviceArguments()), 240);
    EXPECT_EQ(r.status, 0) << r.err;
    const json summary = summaryOf(r);
    EXPECT_EQ(summary.value("ok", -1), 16) << r.out;
    EXPECT_EQ(summary["failed_devices"], json::array());
    for (size_t i = 0; i < line.devices().size(); ++i) {
        EXPECT_EQ(checkFlashLog(line.flashLog(i), 0, o.image_size), "") << "board " << i;
        const auto events = eventsOf(r.out, line.devices()[i]);
        ASSERT_FALSE(events.empty());
        std::vector<std::string> versions;
        for (const auto& text : events) {
            const json e = json::parse(text);
            if (e["event"] == "version") versions.push_back(e.value("text", ""));
        }
        EXPECT_EQ(versions, (std::vector<std::string>{"07040300", "07040301"})) << i;
        const json result = json::parse(events.back());
        EXPECT_EQ(result["event"], "result");
        EXPECT_EQ(result["status"], 0);
    }
}

// Four boards fail four ways; the others are untouched by it, and the summary and the retry
// line name exactly the failed ones.
TEST(ManyBoards, FailingBoardsStopNoOtherAndAreNamedForTheRetry) {
    ProductionLineOptions o;
    o.local = 5;
    o.bridged = 1;
    o.bridges = 1;
    o.image_size = 2000;                                    // 42 flash writes
    o.board_options[1] = {"--set", "flash.refuse_from=5"};  // refuses a flash write
    o.board_options[2] = {"--never-return"};                // never comes back from the install
    o.board_options[3] = {"--exit-after", "30"};            // the device vanishes mid-write
    o.board_options[4] = {"--stop-after", "30"};            // hangs: hears nothing more
    ProductionLine line(o);
    ASSERT_EQ(line.error(), "");
    const auto& d = line.devices();
    const LineRun r =
        line.run(joined({"update", line.image(), "-k", kLineKey}, line.deviceArguments()), 120);
    EXPECT_EQ(r.status, 255) << r.out << r.err;
    for (size_t i : {0, 5}) {
        EXPECT_EQ(checkFlashLog(line.flashLog(i), 0, o.image_size), "") << "board " << i;
        const auto row = summaryRow(r.out, d[i]);
        ASSERT_GE(row.size(), 5u) << r.out;
        EXPECT_EQ(row[1], "OK");
        EXPECT_EQ(row[2] + row[3] + row[4], "07040300->07040301");
        EXPECT_NE(r.out.find(d[i] + ": APP VERSION: 07040301\n"), std::string::npos) << r.out;
    }
    for (size_t i = 1; i <= 4; ++i) {
        const auto row = summaryRow(r.out, d[i]);
        ASSERT_GE(row.size(), 2u) << r.out;
        EXPECT_EQ(row[1], "FAILED") << d[i];
    }
    const std::string retry = "\nretry: " + binPath("ulx_cpc") + " update " + line.image() +
                              " -d " + d[1] + " -d " + d[2] + " -d " + d[3] + " -d " + d[4] +
                              " -k <KEY>\n";
    // The key given is nowhere in the output: CI logs keep it.
    EXPECT_EQ(r.out.find(kLineKey), std::string::npos) << r.out;
    ASSERT_GE(r.out.size(), retry.size());
    EXPECT_EQ(r.out.substr(r.out.size() - retry.size()), retry) << r.out;
}

// Boards bound anew get their keys written into the keys file; the next run uses them.
TEST(ManyBoards, NewBindingsGoIntoTheKeysFileForTheNextRun) {
    TempDir dir;
    std::vector<std::unique_ptr<Simulator>> boards;
    for (int i = 0; i < 3; ++i) {
        boards.push_back(std::make_unique<Simulator>(
            std::vector<std::string>{"--state", dir.file("board" + std::to_string(i))}));
    }
    const std::string keys = dir.file("keys");
    const std::vector<std::string> args{
        binPath("ulx_cpc"), "info", "-d", boards[0]->device(), "-d", boards[1]->device(),
        "-d", boards[2]->device(), "--keys", keys};
    RunResult r = run(args, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(countOf(r.out, ": new binding key written to " + keys + "\n"), 3u) << r.out;
    struct stat st {};
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    // Under Wine the mode is Wine's reading of the owner-only ACL: at least nobody else's.
    if (windowsTool()) {
        EXPECT_EQ(st.st_mode & 07, 0u);
    } else {
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
    const std::string stored = fromToolNames(readFile(keys));
    for (int i = 0; i < 3; ++i) {
        const json state = json::parse(readFile(dir.file("board" + std::to_string(i))));
        const std::string key = state["binding_key"];
        EXPECT_NE(stored.find(boards[i]->device() + " " + key + "\n"), std::string::npos) << stored;
    }
    // The key is nowhere in what the person sees.
    EXPECT_EQ(r.out.find("BINDING KEY"), std::string::npos) << r.out;

    r = run(args, 60);
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    EXPECT_EQ(r.out.find("new binding key"), std::string::npos) << r.out;
    EXPECT_EQ(fromToolNames(readFile(keys)), stored);
}

// Ctrl+C in the middle of the flash writes: every board stops (no write after it, no
// install), the summary marks them, the status is 255 and no child is left.
TEST(ManyBoards, InterruptStopsEveryBoardAndLeavesNoProcess) {
    ProductionLineOptions o;
    o.local = 3;
    o.image_size = 48 * 400;
    ProductionLine line(o);
    ASSERT_EQ(line.error(), "");
    const TempDir errors;
    Background tool(joined({binPath("ulx_cpc"), "update", line.image(), "-k", kLineKey},
                           line.deviceArguments()),
                    errors.file("err"));
    auto writes = [&](size_t i) { return countOf(line.flashLog(i), "\nwrite ") + 0; };
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (writes(0) < 20 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_GE(writes(0), 20u) << readFile(errors.file("err"));
    // The boards are held still while the signal goes round, so that what they log after it
    // does not depend on how soon a busy machine schedules the runner: each can have at most
    // the one frame its run sent before the signal waiting on its line.
    struct Held {
        ProductionLine& line;
        explicit Held(ProductionLine& l) : line(l) {
            for (size_t i = 0; i < 3; ++i) ::kill(line.board(i).pid(), SIGSTOP);
        }
        ~Held() {
            for (size_t i = 0; i < 3; ++i) ::kill(line.board(i).pid(), SIGCONT);
        }
    };
    std::vector<size_t> at_signal;
    {
        const Held held(line);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        for (size_t i = 0; i < 3; ++i) at_signal.push_back(writes(i));
        tool.signal(SIGINT);
        EXPECT_EQ(tool.wait(30), 255);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    for (size_t i = 0; i < 3; ++i) {
        // A frame already on the line when the signal came may still land; nothing later.
        EXPECT_LE(writes(i), at_signal[i] + 1) << "board " << i;
        EXPECT_EQ(line.flashLog(i).find("install"), std::string::npos);
        const auto row = summaryRow(tool.out(), line.devices()[i]);
        ASSERT_GE(row.size(), 2u) << tool.out();
        EXPECT_EQ(row[1], "INTERRUPTED");
    }
    EXPECT_NE(tool.out().find("\nretry: "), std::string::npos) << tool.out();
    EXPECT_EQ(toolsLeft(line.image()), std::vector<std::string>{});
}

}  // namespace
}  // namespace ulx::testing
