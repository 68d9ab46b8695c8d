// The keys file of many-board runs: runs that share it keep each other's keys, a link is
// written through, and a key that cannot be saved fails the board's run and is shown.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "support/process.h"

namespace ulx::testing {
namespace {

using json = nlohmann::json;

// Runs `ulx_cpc info` with a keys file against boards that bind during the run, then compares what
// the tool stored or printed with the key in the board's own state file. That file is the
// independent witness: boundKey() reads it once the run is over, when the binding has been made.
// One test has several runs share a file, the other makes saving impossible.
std::string boundKey(const std::string& state_file) {
    return json::parse(readFile(state_file))["binding_key"].get<std::string>();
}

TEST(KeysFile, RunsSharingTheFileKeepEveryKeyAndALinkIsWrittenThrough) {
    TempDir dir;
    const std::string keys = dir.file("keys");
    const std::string link = dir.file("keys-link");
    // The link is made before any run has written the file, so it may still dangle when the first
    // run opens it.
    ASSERT_EQ(::symlink(keys.c_str(), link.c_str()), 0);
    constexpr int kRuns = 3;
    std::vector<std::unique_ptr<Simulator>> boards;
    std::vector<std::unique_ptr<Background>> runs;
    for (int i = 0; i < kRuns; ++i) {
        boards.push_back(std::make_unique<Simulator>(
            std::vector<std::string>{"--state", dir.file("board" + std::to_string(i))}));
    }
    // Started together: each reads the file before any has written its key.
    for (int i = 0; i < kRuns; ++i) {
        // The first run reaches the file through the link and the others by its real path. Had it
        // replaced the link with a new file, its key would be missing from `keys` below.
        runs.push_back(std::make_unique<Background>(
            std::vector<std::string>{binPath("ulx_cpc"), "info", "-d", boards[i]->device(),
                                     "--keys", i == 0 ? link : keys},
            dir.file("err" + std::to_string(i))));
    }
    for (int i = 0; i < kRuns; ++i) {
        EXPECT_EQ(runs[i]->wait(60), 0) << readFile(dir.file("err" + std::to_string(i)));
        EXPECT_NE(runs[i]->out().find(": new binding key written to "), std::string::npos)
            << runs[i]->out();
    }
    // Read only after every run has ended, since an earlier look could miss a key still to be
    // written.
    const std::string stored = fromToolNames(readFile(keys));
    for (int i = 0; i < kRuns; ++i) {
        const std::string line =
            boards[i]->device() + " " + boundKey(dir.file("board" + std::to_string(i))) + "\n";
        EXPECT_NE(stored.find(line), std::string::npos) << stored;
    }
    struct stat st {};
    // lstat looks at the link itself; stat would follow it and could not tell whether it was
    // replaced.
    ASSERT_EQ(::lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
    ASSERT_EQ(::stat(keys.c_str(), &st), 0);
    // Under Wine the mode is Wine's reading of the owner-only ACL: at least nobody else's.
    if (windowsTool()) {
        EXPECT_EQ(st.st_mode & 07, 0u);
    } else {
        // The mask takes in the set-id and sticky bits too, so the mode must be exactly read and
        // write for the owner.
        EXPECT_EQ(st.st_mode & 07777, 0600u);
    }
}

// A keys file where this user cannot write: /sys refuses even root, a folder of mode 500 others.
std::string unwritableKeysFile(const TempDir& dir) {
    if (::geteuid() == 0) return "/sys/ulx-test-keys-" + std::to_string(::getpid());
    // Mode 500 lets the owner list and enter the folder but not create a file in it.
    const std::string folder = dir.file("locked");
    ::mkdir(folder.c_str(), 0500);
    return folder + "/keys";
}

TEST(KeysFile, AKeyThatCannotBeSavedFailsTheBoardAndIsShown) {
    TempDir dir;
    const std::string keys = unwritableKeysFile(dir);
    for (const bool json_events : {false, true}) {
        // Each form gets its own state file, boardt or boardj, so the second board does not start
        // out bound by the first run.
        const std::string state = dir.file(std::string("board") + (json_events ? "j" : "t"));
        Simulator board({"--state", state});
        std::vector<std::string> argv{binPath("ulx_cpc"), "info",   "-d",
                                      board.device(),     "--keys", keys};
        if (json_events) argv.push_back("--json");
        const auto r = run(argv, 60);
        EXPECT_EQ(r.status, 255) << r.out << r.err;
        const std::string key = boundKey(state);
        EXPECT_NE(r.err.find(board.device() + ": cannot write the new binding key: "),
                  std::string::npos)
            << r.err;
        EXPECT_NE(r.err.find("Permission denied"), std::string::npos) << r.err;
        if (!json_events) {
            // The board is already bound by now, so the output is the only place left where the
            // user can get the key.
            EXPECT_NE(r.out.find(board.device() + ": BINDING KEY: " + key + "\n"),
                      std::string::npos)
                << r.out;
            EXPECT_NE(
                r.out.find(board.device() + ": FAILED: the new binding key could not be saved: "),
                std::string::npos)
                << r.out;
            continue;
        }
        bool shown = false, failed = false;
        std::istringstream lines(r.out);
        for (std::string line; std::getline(lines, line);) {
            // With exceptions turned off, a line that is not JSON gives a discarded value, which
            // the next check skips.
            const json event = json::parse(line, nullptr, false);
            if (!event.is_object()) continue;
            if (event.value("event", "") == "binding_key") {
                // The event must carry both the board's real key and the reason it was not saved.
                shown = event.value("key", "") == key &&
                        event.value("not_saved", "").find("Permission denied") != std::string::npos;
            }
            if (event.value("event", "") == "result") {
                // A missing status reads as 0 and so counts as not failed.
                failed = event.value("status", 0) == 255 &&
                         event.value("error", "").find("could not be saved") != std::string::npos;
            }
            if (event.value("event", "") == "summary") {
                EXPECT_EQ(event["failed_devices"], json::array({board.device()})) << line;
            }
        }
        EXPECT_TRUE(shown) << r.out;
        EXPECT_TRUE(failed) << r.out;
    }
}

}  // namespace
}  // namespace ulx::testing
