// The JSON events form of standard output (--json on the board commands, --events on all of
// them) end to end against the simulated board: every line one whole JSON object naming the
// device, the events in the order the text form prints its lines, and the result last.
#include <gtest/gtest.h>
#include <signal.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

using json = nlohmann::json;

// The events of one run, each line parsed on its own; a line that is not one JSON object, or
// output that does not end with a line end, fails the test.
std::vector<json> events(const std::string& out, const std::string& device) {
    std::vector<json> list;
    EXPECT_TRUE(out.empty() || out.back() == '\n') << out;
    std::istringstream in(out);
    for (std::string line; std::getline(in, line);) {
        const json event = json::parse(line, nullptr, false);
        EXPECT_TRUE(event.is_object()) << line;
        if (!event.is_object()) continue;
        EXPECT_EQ(event.value("device", ""), device) << line;
        list.push_back(event);
    }
    return list;
}

// The run as a list of short words: "step Openning port OK", "version old APP VERSION 07040300",
// one "progress Writing data" for each run of progress events of a step, "result 0", ...
std::vector<std::string> shape(const std::vector<json>& list) {
    std::vector<std::string> words;
    for (const json& e : list) {
        const std::string kind = e.at("event").get<std::string>();
        std::string word = kind;
        if (kind == "step") {
            word +=
                " " + e.at("step").get<std::string>() + " " + e.at("outcome").get<std::string>();
        } else if (kind == "progress") {
            word += " " + e.at("step").get<std::string>();
            if (!words.empty() && words.back() == word) continue;
        } else if (kind == "version") {
            word += " " + e.at("which").get<std::string>() + " " + e.at("name").get<std::string>() +
                    " " + e.at("text").get<std::string>();
        } else if (kind == "result") {
            word += " " + std::to_string(e.at("status").get<int>());
        }
        words.push_back(word);
    }
    return words;
}

// The progress events of one step: amounts that only grow, the same total, the first at 0.
std::vector<json> progressOf(const std::vector<json>& list, const std::string& step) {
    std::vector<json> out;
    for (const json& e : list) {
        if (e.at("event") == "progress" && e.at("step") == step) out.push_back(e);
    }
    for (size_t i = 0; i < out.size(); ++i) {
        EXPECT_EQ(out[i].at("total"), out.front().at("total")) << out[i];
        EXPECT_LE(out[i].at("done").get<uint64_t>(), out[i].at("total").get<uint64_t>());
        if (i == 0) {
            EXPECT_EQ(out[i].at("done"), 0) << out[i];
        } else {
            EXPECT_GT(out[i].at("done").get<uint64_t>(), out[i - 1].at("done").get<uint64_t>());
        }
    }
    return out;
}

const json& last(const std::vector<json>& list) {
    static const json none = json::object();
    return list.empty() ? none : list.back();
}

class Events : public ::testing::Test {
  protected:
    std::string file(const std::string& name, const Bytes& data) {
        const std::string path = dir_.file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        return path;
    }
    static Bytes image(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
        return b;
    }
    static std::vector<std::string> tool(const Simulator& sim, std::vector<std::string> words) {
        std::vector<std::string> argv{binPath("ulx_cpc")};
        argv.insert(argv.end(), words.begin(), words.end());
        argv.insert(argv.end(), {"-d", sim.device()});
        return argv;
    }
    TempDir dir_;
};

TEST_F(Events, UpdateOnASecuredBoardWithoutAKey) {
    Simulator sim;
    const auto r = run(tool(sim, {"update", file("app.bin", image(200)), "--json"}), 90);
    ASSERT_EQ(r.status, 0) << r.err;
    const auto list = events(r.out, sim.device());
    EXPECT_EQ(shape(list), (std::vector<std::string>{
                               "step Openning port OK",
                               "binding_key",
                               "version old APP VERSION 07040300",
                               "step Openning file OK",
                               "progress Writing data",
                               "step Writing data OK",
                               "step Soft update reset OK",
                               "progress Waiting for update",
                               "binding_key",
                               "version new APP VERSION 07040301",
                               "step UPDATE OK",
                               "result 0",
                           }))
        << r.out;
    // Each bring-up bound anew: two keys, each as the text form would have printed it.
    std::vector<std::string> keys;
    for (const json& e : list) {
        if (e.at("event") == "binding_key") keys.push_back(e.at("key"));
    }
    ASSERT_EQ(keys.size(), 2u);
    EXPECT_NE(keys[0], keys[1]);
    EXPECT_EQ(keys[0].size(), 32u);
    for (const json& e : list) {
        if (e.at("event") == "version") {
            EXPECT_EQ(e.at("value"), e.at("which") == "old" ? 0x07040300 : 0x07040301) << e;
        }
    }
    // The write in bytes from 0 to the whole image; the wait in seconds of its 30, counted
    // through the 10 s pause.
    const auto writing = progressOf(list, "Writing data");
    ASSERT_FALSE(writing.empty());
    EXPECT_EQ(writing.back().at("done"), 200);
    EXPECT_EQ(writing.back().at("total"), 200);
    // The rate and the time left once bytes have moved; nothing measured at the start.
    EXPECT_FALSE(writing.front().contains("bytes_per_second")) << writing.front();
    EXPECT_FALSE(writing.front().contains("seconds_left")) << writing.front();
    ASSERT_GE(writing.size(), 2u);
    for (size_t i = 1; i < writing.size(); ++i) {
        EXPECT_GT(writing[i].at("bytes_per_second").get<uint64_t>(), 0u) << writing[i];
        EXPECT_GE(writing[i].at("seconds_left").get<double>(), 0.0) << writing[i];
    }
    EXPECT_EQ(writing.back().at("seconds_left"), 0) << writing.back();
    const auto waiting = progressOf(list, "Waiting for update");
    ASSERT_FALSE(waiting.empty());
    EXPECT_EQ(waiting.front().at("total"), 30);
    // A wait counts seconds: what is left of its limit, and no byte rate.
    for (const json& e : waiting) {
        EXPECT_EQ(e.at("seconds_left").get<uint64_t>(),
                  e.at("total").get<uint64_t>() - e.at("done").get<uint64_t>())
            << e;
        EXPECT_FALSE(e.contains("bytes_per_second")) << e;
    }
    EXPECT_GE(waiting.size(), 8u);
    EXPECT_GE(waiting.back().at("done").get<int>(), 9);
    const json& result = last(list);
    EXPECT_GE(result.at("seconds").get<double>(), 10.0);
    EXPECT_FALSE(result.contains("error")) << result;
}

TEST_F(Events, Uart) {
    Simulator sim({"--security", "off"});
    const auto r = run(tool(sim, {"uart", "230400", "--json"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto list = events(r.out, sim.device());
    // "Uart ok" is the text form's: the result says it.
    EXPECT_EQ(shape(list), (std::vector<std::string>{
                               "step Openning port OK",
                               "step Close port OK",
                               "step Openning port OK",
                               "step Openning port OK",
                               "step Close port OK",
                               "result 0",
                           }))
        << r.out;
}

TEST_F(Events, ModemRadiotestUntilInterrupted) {
    Simulator sim({"--security", "off", "--set", "sapi.rate_ms=50"});
    Background bg(tool(sim, {"radiotest", "-m", "MODEM", "-c", "15", "--json"}), dir_.file("err"));
    // Four radio packets and the unknown frame the simulated board reports in between.
    ASSERT_TRUE(bg.readUntil("\"rx_ok\":4", 30)) << bg.out();
    bg.signal(SIGINT);
    EXPECT_EQ(bg.wait(30), 0);
    const auto list = events(bg.out(), sim.device());
    const auto words = shape(list);
    ASSERT_GE(words.size(), 11u) << bg.out();
    EXPECT_EQ(std::vector<std::string>(words.begin(), words.begin() + 4),
              (std::vector<std::string>{"step Openning port OK", "step Openning port OK",
                                        "step Close port OK", "step Openning port OK"}));
    EXPECT_EQ(std::vector<std::string>(words.end() - 2, words.end()),
              (std::vector<std::string>{"step Close port OK", "result 0"}));
    const json packet = {{"device", sim.device()},
                         {"event", "radio"},
                         {"notification", "packet"},
                         {"channelHoppingChannelIndex", 1},
                         {"rssi", 200},
                         {"packet", "0F 0F 0E 11 22 33 44 55 0F 77 88 99 AA BB CC DD EE"},
                         {"rx_ok", 2}};
    EXPECT_EQ(list.at(5), packet);
    const json unknown = {
        {"device", sim.device()}, {"event", "radio"}, {"notification", "unknown"}, {"rx_fail", 1}};
    EXPECT_EQ(list.at(7), unknown);
}

TEST_F(Events, InfoReportIsTheObjectOfJson) {
    Simulator sim({"--state", dir_.file("board.state")});
    const auto r = run(tool(sim, {"info", "--events"}));
    ASSERT_EQ(r.status, 0) << r.err;
    const auto list = events(r.out, sim.device());
    EXPECT_EQ(shape(list), (std::vector<std::string>{"step Openning port OK", "binding_key",
                                                     "report", "step Close port OK", "result 0"}))
        << r.out;
    ASSERT_EQ(list.size(), 5u);
    const std::string key = list.at(1).at("key");
    EXPECT_EQ(list.at(2).at("report").at("binding_key"), key);

    // With the key the board is bound to: the same object as --json prints alone.
    const auto alone = run(tool(sim, {"info", "--json", "-k", key}));
    const auto again = run(tool(sim, {"info", "--events", "-k", key}));
    ASSERT_EQ(alone.status, 0) << alone.err;
    ASSERT_EQ(again.status, 0) << again.err;
    const auto second = events(again.out, sim.device());
    ASSERT_EQ(shape(second), (std::vector<std::string>{"step Openning port OK", "report",
                                                       "step Close port OK", "result 0"}))
        << again.out;
    EXPECT_EQ(second.at(1).at("report"), json::parse(alone.out));
}

// A failed run ends with its result and the run's one-line reason; nothing else is printed.
TEST_F(Events, FailuresEndWithTheirReason) {
    PkulxImage boot;
    boot.image = image(300);
    boot.version_app = 0x02040003;
    boot.family = 5;  // the simulated board's chip: EFR32MG24B020F1536IM48
    boot.chip = 33;
    const std::string boot_file = file("boot.pkulx", pkulxPack(boot));
    const std::string app_file = file("app.bin", image(200));
    struct Case {
        const char* name;
        std::vector<std::string> board;
        std::vector<std::string> command;
        std::string last_step;  // the last event before the result
        std::string error;
    };
    const std::vector<Case> cases = {
        {"refused speed",
         {"--set", "uart.refuse=1"},
         {"uart", "230400", "--json"},
         "step Openning port OK",
         "UART fail"},
        {"refused flash write",
         {"--set", "flash.refuse_from=3"},
         {"update", app_file, "--json"},
         "progress Writing data",
         "Invalid writeNVM: 0x0000004B"},
        {"same image",
         {"--set", "install.result=same"},
         {"bootloader", boot_file, "--json"},
         "step  NOT UPDATE",
         "NOT UPDATE"},
        {"missing file",
         {},
         {"se", dir_.file("none.bin"), "--json"},
         "version old SE VERSION 00020208",
         "Cannot open the image file " + dir_.file("none.bin") + ": No such file or directory"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.board;
        options.insert(options.end(), {"--security", "off"});
        Simulator sim(options);
        const auto r = run(tool(sim, c.command), 90);
        EXPECT_EQ(r.status, 255) << c.name;
        const auto list = events(r.out, sim.device());
        const auto words = shape(list);
        ASSERT_GE(words.size(), 2u) << c.name << r.out;
        EXPECT_EQ(words[words.size() - 2], c.last_step) << c.name << r.out;
        EXPECT_EQ(words.back(), "result 255") << c.name;
        EXPECT_EQ(last(list).value("error", ""), c.error) << c.name << r.err;
    }

    // A board that never answers: the bring-up fails before any status line.
    Simulator silent({"--silent"});
    const auto r = run(tool(silent, {"info", "--events"}));
    EXPECT_EQ(r.status, 255);
    const auto list = events(r.out, silent.device());
    ASSERT_EQ(list.size(), 1u) << r.out;
    EXPECT_EQ(list[0].at("event"), "result");
    EXPECT_EQ(list[0].value("error", "").rfind("no answer at 115200 bit/s", 0), 0u) << list[0];
}

}  // namespace
}  // namespace ulx::testing
