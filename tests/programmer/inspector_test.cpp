// The ulx_pkulx inspector, run as a program on good, bad and missing files.
#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <nlohmann/json.hpp>

#include "programmer/sign.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx {
namespace {

using namespace ulx::testing;

// Replaces the whole file. The stream closes on return, so a program started afterwards sees all
// the bytes.
void writeFile(const std::string& path, const Bytes& data) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(data.data()),
              static_cast<std::streamsize>(data.size()));
}

// The container shared by the inspector tests. Its 1000 image bytes are listed as 1008, the next
// multiple of 16, which shows the padding. The escape sequence in the file name tests how the
// listing treats control characters.
PkulxImage sampleImage() {
    PkulxImage img;
    img.base_addr = 0x08006000;
    img.type = ULXProgSign::PKULX_TYPE_BOOTLOADER;
    img.obj = 1;
    img.version_app = 0x00020005;
    img.chip = 0;  // old-style header: old chip code 5
    img.family = 5;
    img.se_version = 0x00010203;
    img.timestamp = 1700000000;  // 2023-11-14 22:13:20 UTC
    img.filename = "bootloader-\x1b[31m-tarnwell.bin";
    img.image = Bytes(1000, 0xA5);
    return img;
}

// The expected strings are the decoded forms of the values in sampleImage: 0x00020005 appears as
// 131077, and the old-style codes chip 0 and family 5 come out as chip 6 and family 4.
TEST(Inspector, ListsAValidContainer) {
    TempDir dir;
    const std::string path = dir.file("good.pkulx");
    writeFile(path, pkulxPack(sampleImage()));
    const RunResult r = run({binPath("ulx_pkulx"), path}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_NE(r.out.find("valid pkulx container"), std::string::npos);
    for (const char* expected : {
             "0x08006000", "1008 bytes (0x000003F0)", "2023-11-14 22:13:20 UTC", "0 (BOOT)",
             "1 (BIN)", "131077 (0x00020005)", "4 (EFR32ZG23)", "6 (EFR32ZG23B010F512IM48)",
             "fw_crc32", "filemd5_full_original", "filename_full_original",
             "\\x1B[31m",  // control characters from the file are shown escaped
         }) {
        EXPECT_NE(r.out.find(expected), std::string::npos) << expected << "\n" << r.out;
    }
    // A raw escape byte in the listing would let a file name change the terminal's state.
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos);
}

TEST(Inspector, JsonOfAValidContainer) {
    TempDir dir;
    const std::string path = dir.file("good.pkulx");
    PkulxImage img = sampleImage();
    const Bytes file = pkulxPack(img);
    writeFile(path, file);
    const RunResult r = run({binPath("ulx_pkulx"), "--json", path}, 30);
    ASSERT_EQ(r.status, 0) << r.err;
    // parse throws on anything but JSON, so stray text on standard output fails the test.
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["error"], 0);
    EXPECT_EQ(j["error_str"], "");
    EXPECT_EQ(j["file_size"], file.size());
    EXPECT_EQ(j["container_offset"], pkulxContainerOffset(file));
    const auto& d = j["pkulx_dict"];
    EXPECT_EQ(d["base_addr"], 0x08006000);
    EXPECT_EQ(d["base_addr_hex"], "0x08006000");
    EXPECT_EQ(d["size"], 1008);
    EXPECT_EQ(d["timestamp"], 1700000000);
    EXPECT_EQ(d["timestamp_utc"], "2023-11-14 22:13:20 UTC");
    EXPECT_EQ(d["type_name"], "BOOT");
    EXPECT_EQ(d["obj_name"], "BIN");
    EXPECT_EQ(d["chip"], 6);
    EXPECT_EQ(d["family"], 4);
    EXPECT_EQ(d["chip_name"], "EFR32ZG23B010F512IM48");
    EXPECT_EQ(d["family_name"], "EFR32ZG23");
    EXPECT_EQ(d["version_app"], 0x00020005);
    EXPECT_EQ(d["se_version"], 0x00010203);
    EXPECT_EQ(d["bin_data_size"], 1008);
    const auto& e = j["pkulx_ext"];
    // The JSON parser has undone any escaping, so here the name must equal the original, escape
    // byte included.
    EXPECT_EQ(e["filename_full_original"], img.filename);
    // The checksum covers the padded field, so the eight zero bytes that bring 1000 up to 1008
    // have to be added before comparing.
    Bytes field = img.image;
    field.resize(1008, 0);
    EXPECT_EQ(e["fw_crc32"], pkulxCrc32(field));
    // An MD5 value has 16 bytes, hence 32 hex digits.
    EXPECT_EQ(e["filemd5_full_original"].get<std::string>().size(), 32u);
}

TEST(Inspector, RejectsADamagedContainer) {
    TempDir dir;
    const std::string path = dir.file("bad.pkulx");
    Bytes file = pkulxPack(sampleImage());
    // The bit is flipped before re-signing. The complaint is then about the decoded data, so this
    // test reaches the check that lies behind the signature.
    file[file.size() - 3] ^= 0x10;
    pkulxResign(file);
    writeFile(path, file);
    RunResult r = run({binPath("ulx_pkulx"), path}, 30);
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_NE(r.err.find("The checksum of the decoded data does not match."), std::string::npos)
        << r.err;
    // With --json the failure is reported on standard output as an object; the exit status stays 1
    // as in text mode.
    r = run({binPath("ulx_pkulx"), "--json", path}, 30);
    EXPECT_EQ(r.status, 1);
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["valid"], false);
    EXPECT_EQ(j["error"], 1);
    EXPECT_EQ(j["error_str"], "The checksum of the decoded data does not match.");
    // No header fields are given for a damaged container, so a script cannot take them for valid
    // ones.
    EXPECT_FALSE(j.contains("pkulx_dict"));
}

// Status 2 means that there was nothing to judge: wrong arguments or a file that cannot be read.
// It differs from 1, which reports a container that was read and found bad.
TEST(Inspector, UsageErrorsAndUnreadableFiles) {
    TempDir dir;
    const std::string exe = binPath("ulx_pkulx");
    struct Case {
        std::vector<std::string> args;
        int status;
    };
    const std::vector<Case> cases = {
        {{}, 2},
        {{"--bogus", dir.file("x")}, 2},
        {{dir.file("a"), dir.file("b")}, 2},
        {{dir.file("missing.pkulx")}, 2},
        {{dir.path()}, 2},  // a directory
        {{"--help"}, 0},
    };
    for (const auto& c : cases) {
        std::vector<std::string> argv{exe};
        argv.insert(argv.end(), c.args.begin(), c.args.end());
        const RunResult r = run(argv, 30);
        EXPECT_EQ(r.status, c.status) << (c.args.empty() ? "" : c.args[0]);
        if (c.status == 2) {
            EXPECT_FALSE(r.err.empty());
        }
    }
}

// A file that cannot be read says why; with --json the reason also comes as a JSON object on
// standard output, where a script looks for the result.
TEST(Inspector, UnreadableFilesSayWhy) {
    TempDir dir;
    // The two links point at each other, so opening either fails with ELOOP. A link may be made
    // before its target exists, so the order does not matter.
    ASSERT_EQ(::symlink(dir.file("loop.b").c_str(), dir.file("loop.a").c_str()), 0);
    ASSERT_EQ(::symlink(dir.file("loop.a").c_str(), dir.file("loop.b").c_str()), 0);
    struct Case {
        std::string path;
        std::string why;
    };
    const std::vector<Case> cases = {
        {dir.file("missing.pkulx"), "cannot open file: No such file or directory"},
        {dir.file("loop.a"), "cannot open file: Too many levels of symbolic links"},
        {dir.path(), "not a regular file"},
    };
    for (const auto& c : cases) {
        RunResult r = run({binPath("ulx_pkulx"), c.path}, 30);
        EXPECT_EQ(r.status, 2) << c.path;
        EXPECT_EQ(r.out, "") << c.path;
        EXPECT_EQ(r.err, "ulx_pkulx: " + c.path + ": " + c.why + "\n");

        r = run({binPath("ulx_pkulx"), "--json", c.path}, 30);
        EXPECT_EQ(r.status, 2) << c.path;
        // The last argument turns exceptions off: bad JSON gives a discarded value, which the
        // is_object check reports together with the output.
        const auto j = nlohmann::json::parse(r.out, nullptr, false);
        ASSERT_TRUE(j.is_object()) << r.out;
        EXPECT_EQ(j.value("file", ""), c.path);
        // The default is the opposite of what is expected, so a missing "valid" member fails the
        // test too.
        EXPECT_EQ(j.value("valid", true), false);
        EXPECT_EQ(j.value("error_str", ""), c.why);
    }
}

// Output that could not be written is no listing: the run fails and says so.
TEST(Inspector, ListingThatCannotBeWrittenFailsTheRun) {
    TempDir dir;
    const std::string path = dir.file("good.pkulx");
    writeFile(path, pkulxPack(sampleImage()));
    for (const std::vector<std::string>& argv :
         {std::vector<std::string>{binPath("ulx_pkulx"), path},
          std::vector<std::string>{binPath("ulx_pkulx"), "--json", path},
          std::vector<std::string>{binPath("ulx_pkulx"), "pack", path, "-o", dir.file("again.pkulx"),
                                   "--type", "BOOT", "--family", "4", "--chip", "1", "--base",
                                   "0"}}) {
        std::vector<std::string> shell{"/bin/sh", "-c", "exec \"$0\" \"$@\" > /dev/full"};
        shell.insert(shell.end(), argv.begin(), argv.end());
        const RunResult r = run(shell, 30);
        EXPECT_EQ(r.status, 255) << argv[1];
        const std::string name = argv[0].substr(argv[0].rfind('/') + 1);
        EXPECT_NE(r.err.find(name + ": standard output could not be written"), std::string::npos)
            << r.err;
    }
}

}  // namespace
}  // namespace ulx

namespace ulx {
namespace {

using namespace ulx::testing;

// A source name goes into the container whole or not at all.
TEST(PackTool, NamesTheContainerCannotKeepAreRefused) {
    TempDir dir;
    const std::string image = dir.file("app.bin");
    writeFile(image, Bytes(100, 0x11));
    struct Case {
        std::vector<std::string> options;
        int status;
        const char* err;
    };
    const std::string long_name(40, 'n');
    const std::vector<Case> cases = {
        {{"--name", "caf\xC3\xA9.bin"}, 2, "printable ASCII characters only"},
        {{"--name", "line\nbreak.bin"}, 2, "printable ASCII characters only"},
        {{"--plain", "--name", long_name}, 2, "31 characters at most"},
        {{"--name", long_name}, 0, ""},  // the section record keeps it whole
        {{"--plain", "--name", std::string(31, 'n')}, 0, ""},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("out.pkulx");
        std::remove(out.c_str());
        std::vector<std::string> argv{binPath("ulx_pkulx"), "pack", image, "-o", out, "--type",
                                      "BOOT", "--family", "4", "--chip", "1", "--base", "0"};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        const RunResult r = run(argv, 30);
        EXPECT_EQ(r.status, c.status) << c.options.back();
        if (c.status != 0) {
            EXPECT_NE(r.err.find("cannot be stored: "), std::string::npos) << r.err;
            EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
            EXPECT_FALSE(std::ifstream(out).good()) << "nothing is written";
            continue;
        }
        const RunResult listed = run({binPath("ulx_pkulx"), "--json", out}, 30);
        EXPECT_NE(listed.out.find("\"" + c.options.back() + "\""), std::string::npos) << listed.out;
    }
}

TEST(PackTool, PackedFilesPassTheInspector) {
    TempDir dir;
    const std::string image = dir.file("app.bin");
    Bytes data(3000);
    for (size_t i = 0; i < data.size(); ++i) data[i] = static_cast<uint8_t>(i * 13);
    writeFile(image, data);
    const std::string key = dir.file("key.hex");
    const std::string hex(96, 'c');
    writeFile(key, Bytes(hex.begin(), hex.end()));
    ::chmod(key.c_str(), 0600);

    struct Case {
        std::vector<std::string> options;
        const char* expect;
    };
    const std::vector<Case> cases = {
        {{"--type", "APP", "--family", "4", "--chip", "1", "--base", "0x08006000", "--timestamp",
          "0"},
         "\"obj_name\": \"BIN\""},
        {{"--type", "BOOT", "--base", "0", "--plain", "--chip", "0", "--family", "7"},
         "\"chip_name\": \"EFR32ZG23A020F512GM40\""},
        {{"--type", "BOOT", "--family", "4", "--chip", "1", "--base", "0", "--aes-key", key},
         "\"obj_name\": \"BIN|AES\""},
    };
    for (const auto& c : cases) {
        const std::string out = dir.file("out.pkulx");
        std::vector<std::string> argv{binPath("ulx_pkulx"), "pack", image, "-o", out};
        argv.insert(argv.end(), c.options.begin(), c.options.end());
        RunResult r = run(argv, 30);
        ASSERT_EQ(r.status, 0) << r.err;
        r = run({binPath("ulx_pkulx"), "--json", out}, 30);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.expect), std::string::npos) << r.out;
    }
    const std::vector<std::string> chip{"--family", "4", "--chip", "1", "--base", "0"};
    auto pack = [&](std::vector<std::string> argv) {
        argv.insert(argv.begin(), {binPath("ulx_pkulx"), "pack"});
        argv.insert(argv.end(), chip.begin(), chip.end());
        return run(argv, 30).status;
    };
    EXPECT_EQ(pack({image, "--type", "BOOT"}), 2);  // no -o
    EXPECT_EQ(pack({dir.file("none"), "-o", dir.file("o"), "--type", "BOOT"}), 2);
    EXPECT_EQ(pack({"--type", "NOPE", image, "-o", dir.file("o")}), 2);
}

}  // namespace
}  // namespace ulx
