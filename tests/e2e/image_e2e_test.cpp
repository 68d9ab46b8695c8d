// `ulx_cpc update`, `se` and `bootloader` end to end against the simulated board: exact
// console output, exit status, and what reached the board's flash (the simulator's flash log).
// Runs that install an image wait the real 10 s before the board is polled; each is its own
// test so that they can run side by side.
#include <gtest/gtest.h>
#include <signal.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "programmer/sign.h"
#include "support/console.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx::testing {
namespace {

const std::string kReset = statusLine("Soft update reset", "OK");
const std::string kWait = pending("Waiting for update");
// The board answers the first reset request after the pause.
const std::string kWaitOneFrame = kWait + pending("Waiting for update[*  ]") + "\n";
const std::string kUpdated = statusLine("UPDATE", "OK");

std::string appVersion(const char* hex) {
    return std::string("\t\tAPP VERSION: \t\t") + hex + "\n";
}
std::string seVersion(const char* hex) { return std::string("\t\tSE VERSION: \t\t") + hex + "\n"; }
std::string bootVersion(const char* hex) {
    return std::string("\t\tBOOTLOADER VERSION: \t\t") + hex + "\n";
}

std::string hex32(uint32_t v) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "0x%08X", v);
    return buf;
}

class ImageCommands : public ::testing::Test {
  protected:
    // A simulated board keeping its flash log in the test's folder.
    std::vector<std::string> board(std::vector<std::string> options) {
        options.insert(options.end(), {"--set", "flash.log=" + flashLog()});
        return options;
    }
    std::string flashLog() const { return dir_.file("flash.log"); }
    // Lines of the flash log that start with `what` ("write", "install").
    std::vector<std::string> logLines(const std::string& what) const {
        std::vector<std::string> out;
        std::istringstream in(readFile(flashLog()));
        for (std::string line; std::getline(in, line);)
            if (line.rfind(what, 0) == 0) out.push_back(line);
        return out;
    }
    // The write lines of an image written in chunks from `start`.
    static std::vector<std::string> writeLines(int ep, uint32_t start, size_t size, size_t chunk) {
        std::vector<std::string> out;
        for (size_t offset = 0; offset < size; offset += chunk)
            out.push_back("write ep=" + std::to_string(ep) +
                          " addr=" + hex32(start + static_cast<uint32_t>(offset)) +
                          " len=" + std::to_string(std::min(chunk, size - offset)));
        return out;
    }
    static std::string installLine(const std::string& kind, int ep, uint32_t start,
                                   const Bytes& image, const std::string& versions) {
        return "install " + kind + " ep=" + std::to_string(ep) + " addr=" + hex32(start) +
               " len=" + std::to_string(image.size()) + " crc32=" + hex32(pkulxCrc32(image)) +
               " version " + versions;
    }
    std::string file(const std::string& name, const Bytes& data) {
        const std::string path = dir_.file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        return path;
    }
    static Bytes image(size_t n, uint8_t seed = 1) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 13 + seed);
        return b;
    }
    RunResult tool(const Simulator& sim, const std::string& command, const std::string& filename,
                   std::vector<std::string> extra = {}) {
        std::vector<std::string> argv{binPath("ulx_cpc"), command, "-d", sim.device(), filename};
        argv.insert(argv.end(), extra.begin(), extra.end());
        return run(argv, 90);
    }
    // `update` with an image of `size` bytes that goes as a good update goes: the report with
    // the old and the new version, every write from `start`, and one install of the image with
    // `versions` in the flash log.
    void expectUpdate(const Simulator& sim, size_t size, uint32_t start,
                      const std::string& versions, const std::vector<std::string>& extra = {}) {
        const Bytes img = image(size);
        const auto r = tool(sim, "update", file("app.bin", img), extra);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, kOpen + appVersion("07040300") + writing(size, 48) + kReset +
                             kWaitOneFrame + appVersion("07040301") + kUpdated);
        EXPECT_EQ(logLines("write"), writeLines(5, start, size, 48));
        EXPECT_EQ(logLines("install"),
                  std::vector<std::string>{installLine("app", 5, start, img, versions)});
    }

    TempDir dir_;
};

constexpr uint32_t kTop = 0x17E000 - 0x2000;  // a small image in the default window
constexpr uint32_t kStaging = 0x78000;
const char* const kOff[] = {"--security", "off"};

// ---- update ----

TEST_F(ImageCommands, UpdateWithPlacementOnABoundBoardWithItsKey) {
    const std::string key = "00112233445566778899AABBCCDDEEFF";
    Simulator sim(board({"--bound-key", key}));
    // The key opens the link before and after the reboot: no key block anywhere.
    expectUpdate(sim, 200, kTop, "0x07040300 -> 0x07040301", {"-k", key});
}

TEST_F(ImageCommands, UpdateBelowTheBootloaderThresholdGoesToTheStagingAddress) {
    Simulator sim(board({kOff[0], kOff[1], "--set", "board.bootloader_version=0x02030002"}));
    // Still the update request, with the staging address.
    expectUpdate(sim, 100, kStaging, "0x07040300 -> 0x07040301");
}

TEST_F(ImageCommands, UpdateWithoutPlacementFieldsSoftResetsTheBoard) {
    Simulator sim(board({kOff[0], kOff[1], "--set", "board.zigbee_len=49"}));
    // No update request: the board installs what is staged as it restarts.
    expectUpdate(sim, 50, kStaging, "0x07040300 -> 0x07040301 (soft reset)");
}

TEST_F(ImageCommands, UpdateWithTheImageAlreadyOnTheBoardIsNotAnUpdate) {
    Simulator sim(board({kOff[0], kOff[1], "--set", "install.result=same"}));
    const auto r = tool(sim, "update", file("app.bin", image(48)));
    EXPECT_EQ(r.status, 255) << r.err;
    EXPECT_EQ(r.out, kOpen + appVersion("07040300") + writing(48, 48) + kReset + kWaitOneFrame +
                         appVersion("07040300") + statusLine("", "NOT UPDATE"));
}

TEST_F(ImageCommands, UpdateOnABoardThatNeverComesBackTimesOut) {
    Simulator sim(board({kOff[0], kOff[1], "--set", "install.result=vanish"}));
    const auto r = tool(sim, "update", file("app.bin", image(10)));
    EXPECT_EQ(r.status, 255) << r.err;
    const std::string head =
        kOpen + appVersion("07040300") + writing(10, 48) + kReset + kWait +
        pending("Waiting for update[*  ]") + pending("Waiting for update[ * ]") +
        pending("Waiting for update[  *]") + pending("Waiting for update[ * ]") +
        pending("Waiting for update[*  ]");
    const std::string tail = "\n" + statusLine("", "TIMEOUT") + kNotResponding;
    ASSERT_GT(r.out.size(), head.size() + tail.size()) << r.out;
    EXPECT_EQ(r.out.substr(0, head.size()), head);
    EXPECT_EQ(r.out.substr(r.out.size() - tail.size()), tail);
    // Polling lasts from 10 s to 30 s, each silent pass at least 1.1 s: at most 19 frames.
    const std::string frames =
        r.out.substr(0, r.out.size() - tail.size())
            .substr((kOpen + appVersion("07040300") + writing(10, 48) + kReset + kWait).size());
    const size_t count = frames.size() / pending("Waiting for update[*  ]").size();
    EXPECT_EQ(frames.size() % pending("Waiting for update[*  ]").size(), 0u);
    EXPECT_GE(count, 5u);
    EXPECT_LE(count, 19u);
}

TEST_F(ImageCommands, UpdateStopsAtARefusedFlashWrite) {
    Simulator sim(board({kOff[0], kOff[1], "--set", "flash.refuse_from=3"}));
    const auto r = tool(sim, "update", file("app.bin", image(200)));
    EXPECT_EQ(r.status, 255);
    // The progress line of the failed chunk gets its line end before the run ends.
    EXPECT_EQ(r.out, kOpen + appVersion("07040300") + statusLine("Openning file", "OK") +
                         progress(0) + progress(24) + progress(48) + "\n");
    EXPECT_NE(r.err.find("Invalid writeNVM: 0x0000004B"), std::string::npos) << r.err;
    EXPECT_EQ(logLines("write").size(), 3u);
    EXPECT_TRUE(logLines("install").empty());
}

TEST_F(ImageCommands, UpdateWithAMissingFileStopsAfterTheVersionLine) {
    Simulator sim(board({kOff[0], kOff[1]}));
    const auto r = tool(sim, "update", dir_.file("no-such-image.bin"));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + appVersion("07040300"));
    EXPECT_NE(r.err.find("Invalid open file"), std::string::npos) << r.err;
    EXPECT_TRUE(logLines("write").empty());
}

// Nothing to install: an empty image (or a container with an empty image) is refused once the
// file is open, and the board is asked for nothing.
TEST_F(ImageCommands, EmptyImagesAreRefusedBeforeTheBoardIsAskedForAnything) {
    Simulator sim(board({kOff[0], kOff[1]}));
    auto r = tool(sim, "update", file("empty.bin", {}));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + appVersion("07040300") + statusLine("Openning file", "OK"));
    EXPECT_NE(r.err.find("The image file is empty: nothing to write"), std::string::npos) << r.err;

    // A container with an empty image does not even decode.
    PkulxImage img;
    img.image = {};
    img.family = 5;
    img.chip = 33;
    r = tool(sim, "bootloader", file("empty.pkulx", pkulxPack(img)));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + bootVersion("02040002"));
    EXPECT_NE(r.err.find("Invalid pkulx file"), std::string::npos) << r.err;
    EXPECT_TRUE(logLines("write").empty());
    EXPECT_TRUE(logLines("install").empty());
}

// Image paths are the user's text: a line end or a byte that is not UTF-8 in one does not
// split or garble a log record.
TEST_F(ImageCommands, ImagePathsAreEscapedInTheLog) {
    Simulator sim(board({kOff[0], kOff[1]}));
    const auto r = tool(sim, "update", dir_.file("two\nlines-caf\xE9.bin"));
    EXPECT_EQ(r.status, 255);
    EXPECT_NE(r.err.find("two\\x0Alines-caf\\xE9.bin: No such file or directory\n"),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("two\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("\xE9"), std::string::npos) << r.err;
}

// An interruption during the write ends the open progress line before the run ends.
TEST_F(ImageCommands, InterruptedWriteEndsTheProgressLine) {
    // Every flash write answer from the fifth frame of the NCP on comes late.
    Simulator sim(board({kOff[0], kOff[1], "--delay-reply", "5/5+:200"}));
    Background bg({binPath("ulx_cpc"), "update", "-d", sim.device(), file("app.bin", image(4800))},
                  dir_.file("err"));
    ASSERT_TRUE(bg.readUntil(progress(2), 60)) << bg.out();
    bg.signal(SIGINT);
    EXPECT_EQ(bg.wait(30), 130);
    ASSERT_FALSE(bg.out().empty());
    EXPECT_EQ(bg.out().back(), '\n') << bg.out();
    EXPECT_EQ(bg.out().find(statusLine("Writing data", "OK")), std::string::npos);
}

// ---- se ----

TEST_F(ImageCommands, SeWithPlacementOnASecuredBoardWithoutAKey) {
    Simulator sim(board({}));
    const Bytes img = image(120);
    const auto r = tool(sim, "se", file("se.bin", img));
    EXPECT_EQ(r.status, 0) << r.err;
    // Without --key the tool binds anew at both bring-ups, and says so each time.
    const std::string first = printedKey(r.out, 0), second = printedKey(r.out, 1);
    ASSERT_EQ(first.size(), 32u) << r.out;
    ASSERT_EQ(second.size(), 32u) << r.out;
    EXPECT_NE(first, second);
    EXPECT_EQ(r.out, kOpen + keyBlock(first) + seVersion("00020208") + writing(120, 48) + kReset +
                         kWaitOneFrame + keyBlock(second) + seVersion("00020209") + kUpdated);
    EXPECT_EQ(logLines("write"), writeLines(5, kTop, 120, 48));
    EXPECT_EQ(logLines("install"), std::vector<std::string>{installLine(
                                       "se", 5, kTop, img, "0x00020208 -> 0x00020209")});
}

// ---- flash writes of another size (--chunk) ----

struct ChunkedRun {
    const char* command;
    size_t size;
    size_t chunk;
};

void PrintTo(const ChunkedRun& run, std::ostream* os) {
    *os << run.command << " of " << run.size << " bytes in " << run.chunk << "-byte writes";
}

class ChunkedWrites : public ImageCommands, public ::testing::WithParamInterface<ChunkedRun> {};

// Every write line at the new size (the last one shorter), the progress bar before each, and
// the staged image byte for byte the file (its length and CRC-32 in the install line).
TEST_P(ChunkedWrites, WriteTheImageInChunksOfTheGivenSize) {
    const ChunkedRun& c = GetParam();
    const bool update = std::string(c.command) == "update";
    Simulator sim(board({kOff[0], kOff[1]}));
    const Bytes img = image(c.size);
    const auto r =
        tool(sim, c.command, file("image.bin", img), {"--chunk", std::to_string(c.chunk)});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + (update ? appVersion("07040300") : seVersion("00020208")) +
                         writing(c.size, c.chunk) + kReset + kWaitOneFrame +
                         (update ? appVersion("07040301") : seVersion("00020209")) + kUpdated);
    EXPECT_EQ(logLines("write"), writeLines(5, kTop, c.size, c.chunk));
    EXPECT_EQ(logLines("install"),
              std::vector<std::string>{
                  update ? installLine("app", 5, kTop, img, "0x07040300 -> 0x07040301")
                         : installLine("se", 5, kTop, img, "0x00020208 -> 0x00020209")});
}

INSTANTIATE_TEST_SUITE_P(Sizes, ChunkedWrites,
                         ::testing::Values(ChunkedRun{"update", 1000, 112},
                                           ChunkedRun{"update", 49, 112},
                                           ChunkedRun{"update", 113, 112},
                                           ChunkedRun{"se", 200, 64}),
                         [](const ::testing::TestParamInfo<ChunkedRun>& info) {
                             return std::string(info.param.command) +
                                    std::to_string(info.param.size) + "In" +
                                    std::to_string(info.param.chunk);
                         });

// A firmware whose buffer takes 64 bytes refuses the first 112-byte write: that piece goes
// again at 48 and so does the rest; one warning, no failure logged.
TEST_F(ImageCommands, UpdateOnASmallerBufferFallsBackTo48ByteWrites) {
    Simulator sim(board({kOff[0], kOff[1], "--max-flash-write", "64"}));
    const Bytes img = image(200);
    const auto r = tool(
        sim, "update", file("app.bin", img),
        {"--chunk", "112", "--debug", "WARNING", "--debug_format", "%(levelname)s %(message)s"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + appVersion("07040300") + writing(200, 48) + kReset + kWaitOneFrame +
                         appVersion("07040301") + kUpdated);
    std::vector<std::string> writes = writeLines(5, kTop, 200, 48);
    writes.insert(writes.begin(),
                  "write ep=5 addr=" + hex32(kTop) + " len=112 refused (no buffer for 112 bytes)");
    EXPECT_EQ(logLines("write"), writes);
    EXPECT_EQ(logLines("install"), std::vector<std::string>{installLine(
                                       "app", 5, kTop, img, "0x07040300 -> 0x07040301")});
    EXPECT_EQ(r.err, "WARNING the board refused 112-byte flash writes; continuing with 48\n");
}

// ---- bootloader ----

class BootloaderCommand : public ImageCommands {
  protected:
    static PkulxImage container() {
        PkulxImage img;
        img.image = image(300, 7);
        img.version_app = 0x02040003;
        img.family = 5;  // the simulated board's chip: EFR32MG24B020F1536IM48
        img.chip = 33;
        return img;
    }
};

TEST_F(BootloaderCommand, WritesThePayloadOfAGoodContainer) {
    // A short reboot: the first reset request meets a deaf board, the second one is answered.
    Simulator sim(board({kOff[0], kOff[1], "--reboot-silence", "500"}));
    const PkulxImage img = container();
    const Bytes inner = pkulxInner(img);
    const auto r = tool(sim, "bootloader", file("boot.pkulx", pkulxPack(img)));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kOpen + bootVersion("02040002") + writing(inner.size(), 96) + kReset + kWait +
                         pending("Waiting for update[*  ]") + pending("Waiting for update[ * ]") +
                         "\n" + bootVersion("02040003") + kUpdated);
    // The inner container went to the board, not the file.
    EXPECT_EQ(logLines("write"), writeLines(12, kTop, inner.size(), 96));
    EXPECT_EQ(logLines("install"), std::vector<std::string>{installLine(
                                       "bootloader", 12, kTop, inner, "0x02040002 -> 0x02040003")});
}

// A container made by `ulx_pkulx pack`, compressed and encrypted, goes to the board byte for
// byte: the tool neither decrypts nor unpacks it.
TEST_F(BootloaderCommand, WritesAPackedEncryptedContainerUnchanged) {
    Simulator sim(board({kOff[0], kOff[1], "--reboot-silence", "200"}));
    Bytes boot = image(5000, 3);
    for (size_t i = 0; i < boot.size(); i += 7) boot[i] = 0;  // something for LZ4 to find
    const std::string source = file("boot.bin", boot);
    const std::string key = writeFile(dir_.file("aes.key"), std::string(96, 'e'), 0600);
    const std::string container = dir_.file("boot.pkulx");
    const RunResult packed =
        run({binPath("ulx_pkulx"), "pack", source, "-o", container, "--type", "BOOT", "--family",
             "5", "--chip", "33", "--base", "0x08000000", "--version", "0x02040003", "--lz4",
             "--aes-key", key},
            30);
    ASSERT_EQ(packed.status, 0) << packed.err;
    const std::string text = readFile(container);
    const Bytes file_bytes(text.begin(), text.end());
    const Bytes inner(file_bytes.begin() + static_cast<long>(pkulxContainerOffset(file_bytes)),
                      file_bytes.end());
    EXPECT_EQ(inner[ULXProgSign::PKULX_OFFSET_OBJ], 7);

    const auto r = tool(sim, "bootloader", container);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(logLines("write"), writeLines(12, kTop, inner.size(), 96));
    EXPECT_EQ(logLines("install"), std::vector<std::string>{installLine(
                                       "bootloader", 12, kTop, inner, "0x02040002 -> 0x02040003")});
}

TEST_F(BootloaderCommand, DamagedContainersWriteNothing) {
    const Bytes good = pkulxPack(container());
    const size_t at = pkulxContainerOffset(good);
    struct Case {
        const char* what;
        size_t offset;
        bool resign;  // make the file's MD5 match again, so a deeper check must catch it
    } cases[] = {
        {"MD5", at + 200, false},
        {"header CRC", at + 20, true},
        {"segment CRC", at + 112 + 5, true},
    };
    Simulator sim(board({kOff[0], kOff[1]}));
    for (const auto& c : cases) {
        Bytes damaged = good;
        damaged[c.offset] ^= 0x01;
        if (c.resign) pkulxResign(damaged);
        const auto r = tool(sim, "bootloader", file("bad.pkulx", damaged));
        EXPECT_EQ(r.status, 255) << c.what;
        EXPECT_EQ(r.out, kOpen + bootVersion("02040002")) << c.what;
        EXPECT_NE(r.err.find("Invalid pkulx file"), std::string::npos) << c.what << r.err;
    }
    EXPECT_TRUE(logLines("write").empty());
    EXPECT_TRUE(logLines("install").empty());
}

// A bootloader container for another chip, or one that holds no bootloader, is refused before
// anything is written; --force writes it all the same.
TEST_F(BootloaderCommand, ContainersThatAreNotThisBoardsBootloaderAreRefused) {
    struct Case {
        const char* name;
        uint8_t type, family, chip;
        std::vector<std::string> board;
        const char* err;  // empty: written
    };
    const std::vector<Case> cases = {
        {"an application",
         3,
         5,
         33,
         {},
         "The container holds an image of type APP (3), not a bootloader; --force writes it "
         "anyway"},
        {"another family",
         0,
         4,
         1,
         {},
         "The container is for EFR32ZG23 EFR32ZG23A010F512GM40 (family 4, chip 1), the board is "
         "EFR32MG24 EFR32MG24B020F1536IM48 (family 5, chip 33); --force writes it anyway"},
        {"another chip of the family", 0, 5, 34, {}, "(family 5, chip 34), the board is"},
        {"a board that reports no chip", 0, 4, 1, {"--set", "board.thread_len=39"}, ""},
    };
    for (const auto& c : cases) {
        std::vector<std::string> options = c.board;
        options.insert(options.end(), {kOff[0], kOff[1], "--reboot-silence", "200"});
        Simulator sim(board(options));
        PkulxImage img = container();
        img.type = c.type;
        img.family = c.family;
        img.chip = c.chip;
        const std::string path = file("boot.pkulx", pkulxPack(img));
        auto r = tool(sim, "bootloader", path);
        if (!*c.err) {
            EXPECT_EQ(r.status, 0) << c.name << r.err;
            continue;
        }
        EXPECT_EQ(r.status, 255) << c.name;
        EXPECT_EQ(r.out, kOpen + bootVersion("02040002") + statusLine("Openning file", "OK"))
            << c.name;
        EXPECT_NE(r.err.find(std::string("CRITICAL [")), std::string::npos) << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << c.name << r.err;
        EXPECT_TRUE(logLines("write").empty()) << c.name;

        r = tool(sim, "bootloader", path, {"--force"});
        EXPECT_EQ(r.status, 0) << c.name << r.err;
        EXPECT_EQ(logLines("install").size(), 1u) << c.name;
        std::remove(flashLog().c_str());
    }
}

// A staging window given as absolute flash addresses (above 16 MiB): the RCP's flash write
// carries 4-byte addresses.
TEST_F(BootloaderCommand, WindowAbove24BitsOnTheRcp) {
    Simulator sim(
        board({kOff[0], kOff[1], "--set", "flash.base=0x08000000", "--set",
               "board.image_base_min=0x08100000", "--set", "board.image_base_max=0x08180000"}));
    const PkulxImage img = container();
    const Bytes inner = pkulxInner(img);
    const auto r = tool(sim, "bootloader", file("boot.pkulx", pkulxPack(img)));
    EXPECT_EQ(r.status, 0) << r.err;
    const uint32_t start = 0x08180000 - 0x2000;
    EXPECT_EQ(logLines("write"), writeLines(12, start, inner.size(), 96));
    EXPECT_EQ(logLines("install"),
              std::vector<std::string>{
                  installLine("bootloader", 12, start, inner, "0x02040002 -> 0x02040003")});
}

TEST_F(BootloaderCommand, RefusedInstallEndsTheFlow) {
    Simulator sim(board({kOff[0], kOff[1], "--set", "install.result=refuse"}));
    const PkulxImage img = container();
    const auto r = tool(sim, "bootloader", file("boot.pkulx", pkulxPack(img)));
    EXPECT_EQ(r.status, 255);
    EXPECT_EQ(r.out, kOpen + bootVersion("02040002") + writing(pkulxInner(img).size(), 96));
}

}  // namespace
}  // namespace ulx::testing
