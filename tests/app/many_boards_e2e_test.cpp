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
        const json report = json::parse(events[events.size() - 2]);
        EXPECT_EQ(report["event"], "report");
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

}  // namespace
}  // namespace ulx::testing
