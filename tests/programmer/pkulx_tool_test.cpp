// ulx_pkulx pack and verify, run as programs: containers made from files, proved and taken
// apart again; key files that are not private refused; exit statuses and reasons.
#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>

#include "base/bytes.h"
#include "base/crypto.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx {
namespace {

using testing::binPath;
using testing::readFile;
using testing::RunResult;
using testing::TempDir;
using testing::writeFile;

// 96 hexadecimal digits for 48 bytes, the size of a 32-byte AES key and a 16-byte IV together. The
// digits 0405060708 stand for bytes 4 to 8, and the tests search the tool's output for that run to
// notice a printed key.
const std::string kKeyHex =
    "000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f"
    "a0a1a2a3a4a5a6a7a8a9aaabacadaeaf";

// The string is built from iterators, not from a C string, so zero bytes inside the image do not
// end it early.
std::string firmwareText(size_t n) {
    const Bytes b = testing::firmwareLike(n);
    return std::string(b.begin(), b.end());
}

// A P-256 public key in PEM.
std::string p256PublicPem() {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key(EVP_EC_gen("P-256"), EVP_PKEY_free);
    std::unique_ptr<BIO, decltype(&BIO_free)> bio(BIO_new(BIO_s_mem()), BIO_free);
    PEM_write_bio_PUBKEY(bio.get(), key.get());
    char* data = nullptr;
    // The pointer leads into the BIO's own buffer, so the text must be copied into the returned
    // string before bio is freed at the end of the function.
    const long n = BIO_get_mem_data(bio.get(), &data);
    return std::string(data, static_cast<size_t>(n));
}

// The arguments are taken by value because the program's path has to go in front of them; callers
// pass only what follows the program name.
RunResult pkulx(std::vector<std::string> args) {
    args.insert(args.begin(), binPath("ulx_pkulx"));
    return testing::run(args, 60);
}

class PkulxTool : public ::testing::Test {
  protected:
    // The image has 50000 bytes, which is 16 times 3125, so it fills its last 16-byte block. The
    // key file needs mode 0600 to be accepted, and its closing newline is not counted among the 96
    // digits.
    void SetUp() override {
        image_ = writeFile(dir_.file("app.bin"), firmwareText(50000), 0644);
        key_ = writeFile(dir_.file("aes.key"), kKeyHex + "\n", 0600);
    }
    // Builds a complete, valid pack command and appends the extras. A later option wins over an
    // earlier one, which is how a test replaces the type, family, chip or base. The fixed
    // timestamp keeps the output reproducible.
    std::vector<std::string> packArgs(const std::string& out, std::vector<std::string> extra) {
        std::vector<std::string> a{"pack", image_, "-o", out, "--type", "APP", "--family", "5",
                                   "--chip", "33", "--base", "0x08006000", "--timestamp",
                                   "1700000000"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    }
    // gtest makes a new fixture object for each test, so every test has its own dir_, and SetUp
    // must have run before the two paths are used.
    TempDir dir_;
    std::string image_, key_;
};

TEST_F(PkulxTool, PackVerifyExtractGiveTheImageBack) {
    const struct {
        std::vector<std::string> pack;
        std::vector<std::string> verify;
        const char* obj;
    } cases[] = {
        {{}, {}, "BIN"},
        {{"--lz4"}, {}, "BIN|LZ4"},
        {{"--aes-key", ""}, {"--aes-key", ""}, "BIN|AES"},
        {{"--lz4", "--aes-key", ""}, {"--aes-key", ""}, "BIN|AES|LZ4"},
        {{"--lz4", "--aes-key", "", "--plain"}, {"--aes-key", ""}, "BIN|AES|LZ4"},
    };
    for (auto c : cases) {
        // The loop variable is a copy of the table row, so the blank argument after --aes-key can
        // be replaced here by the key path that SetUp produced.
        for (auto& a : c.pack) if (a.empty()) a = key_;
        for (auto& a : c.verify) if (a.empty()) a = key_;
        const std::string out = dir_.file("app.pkulx");
        const std::string back = dir_.file("back.bin");
        // Every round extracts the same image to the same path. Without the removal, a file left
        // by the round before would satisfy the comparison even if verify wrote nothing, and its
        // old mode could remain.
        std::remove(back.c_str());
        RunResult r = pkulx(packArgs(out, c.pack));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find(c.obj), std::string::npos) << r.out;
        // The inspector reads what pack wrote.
        r = pkulx({out});
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> v{"verify", out, "--extract", back};
        v.insert(v.end(), c.verify.begin(), c.verify.end());
        r = pkulx(v);
        ASSERT_EQ(r.status, 0) << c.obj << r.err;
        EXPECT_NE(r.out.find("valid pkulx container, image checked"), std::string::npos);
        EXPECT_EQ(readFile(back), readFile(image_)) << c.obj;
        struct stat st {};
        ASSERT_EQ(::stat(back.c_str(), &st), 0);
        // An image that was encrypted is private once in clear.
        if (c.verify.empty()) {
            // Mask 0044 holds the read bits of group and others. One of them is enough, because
            // the exact mode of an ordinary new file depends on the umask.
            EXPECT_NE(st.st_mode & 0044, 0u) << c.obj;
        } else {
            // Mask 0777 drops the file type bits that stat also reports, so the remaining
            // permissions can be compared exactly: read and write for the owner alone.
            EXPECT_EQ(st.st_mode & 0777, 0600u) << c.obj;
        }
        // The key never shows.
        for (const std::string& text : {r.out, r.err}) {
            EXPECT_EQ(text.find("0405060708"), std::string::npos);
        }
    }
}

// The two outputs have different names, so equal bytes also show that the output path does not get
// into the container. Both the encrypted, compressed form and the plain form are held to this.
TEST_F(PkulxTool, SameInputsAndTimestampGiveTheSameBytes) {
    for (const auto& extra : {std::vector<std::string>{"--lz4", "--aes-key", key_},
                              std::vector<std::string>{"--plain"}}) {
        ASSERT_EQ(pkulx(packArgs(dir_.file("a.pkulx"), extra)).status, 0);
        ASSERT_EQ(pkulx(packArgs(dir_.file("b.pkulx"), extra)).status, 0);
        EXPECT_EQ(readFile(dir_.file("a.pkulx")), readFile(dir_.file("b.pkulx")));
    }
}

// For verify, status 0 means a valid container, 1 a container found to be invalid, and 2 that no
// verdict was possible, as with a missing key, a missing file or wrong usage.
TEST_F(PkulxTool, VerifyJsonAndExitStatuses) {
    const std::string out = dir_.file("app.pkulx");
    ASSERT_EQ(pkulx(packArgs(out, {"--lz4", "--aes-key", key_})).status, 0);
    RunResult r = pkulx({"verify", "--json", out, "--aes-key", key_});
    ASSERT_EQ(r.status, 0) << r.err;
    auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["valid"], true);
    EXPECT_EQ(j["pkulx_dict"]["obj_name"], "BIN|AES|LZ4");
    // The size reported is that of the image after decryption and unpacking, not the size of the
    // stored field.
    EXPECT_EQ(j["verify"]["image_size"], 50000);
    EXPECT_EQ(j["verify"]["length_exact"], true);

    // Without the key: nothing can be said about the image.
    r = pkulx({"verify", out});
    EXPECT_EQ(r.status, 2);
    EXPECT_NE(r.err.find("its key is needed"), std::string::npos) << r.err;

    // Another key.
    const std::string other = writeFile(dir_.file("other.key"), std::string(48, 'k'), 0600);
    r = pkulx({"verify", "--json", out, "--aes-key", other, "--extract", dir_.file("x")});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("invalid pkulx container: wrong key"), std::string::npos) << r.err;
    // With --json the verdict is still written to standard output when the check fails, while the
    // reason also goes to standard error.
    j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["valid"], false);
    EXPECT_EQ(j["verify"]["reason"], "wrong key: the AES_CRC record names another key");
    EXPECT_FALSE(std::ifstream(dir_.file("x")).good()) << "nothing is extracted";

    // A cut file.
    const std::string cut = writeFile(dir_.file("cut.pkulx"), readFile(out).substr(0, 500), 0644);
    r = pkulx({"verify", cut, "--aes-key", key_});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("The checksum of the decoded data does not match."), std::string::npos);

    EXPECT_EQ(pkulx({"verify"}).status, 2);
    EXPECT_EQ(pkulx({"verify", dir_.file("missing")}).status, 2);
    EXPECT_EQ(pkulx({"verify", out, "--bogus"}).status, 2);
}

// Key files are private files of the caller: mode 0600, a regular file, the caller's own.
TEST_F(PkulxTool, KeyFilesMustBePrivate) {
    const std::string out = dir_.file("app.pkulx");
    const std::string open_key = writeFile(dir_.file("open.key"), kKeyHex, 0644);
    const std::string group_key = writeFile(dir_.file("group.key"), kKeyHex, 0620);
    // Dropping two digits leaves 94, one byte short. The mode is 0600, so the file passes the
    // permission checks and is refused for its content.
    const std::string short_key = writeFile(dir_.file("short.key"), kKeyHex.substr(2), 0600);
    const struct {
        std::string key;
        const char* why;
    } cases[] = {
        {open_key, "is readable by others; chmod 600"},
        {group_key, "is writable by others; chmod 600"},
        {dir_.path(), "is not a regular file"},
        {dir_.file("none"), "cannot open key file"},
        {short_key, "96 hexadecimal digits"},
    };
    for (const auto& c : cases) {
        // Everything except the key file is valid in this command, so the refusal can only concern
        // the key.
        const RunResult r = pkulx(packArgs(out, {"--aes-key", c.key}));
        EXPECT_EQ(r.status, 2) << c.key;
        EXPECT_NE(r.err.find(c.why), std::string::npos) << r.err;
        EXPECT_EQ(r.err.find("0405060708"), std::string::npos) << "the key never shows";
        // The cases share one output path and none may succeed, so a file found here means that a
        // refused key still led to output.
        EXPECT_FALSE(std::ifstream(out).good());
    }
    // Changing a file's owner to another user needs root, so this part runs only with effective
    // user id 0. The mode stays 0600, which leaves the owner as the only reason to refuse.
    if (::geteuid() == 0) {
        // Even root does not take another user's key.
        const std::string theirs = writeFile(dir_.file("theirs.key"), kKeyHex, 0600);
        ASSERT_EQ(::chown(theirs.c_str(), 65534, 65534), 0);
        const RunResult r = pkulx(packArgs(out, {"--aes-key", theirs}));
        EXPECT_EQ(r.status, 2);
        EXPECT_NE(r.err.find("belongs to another user"), std::string::npos) << r.err;
    }
}

TEST_F(PkulxTool, RefusalsAndUsageErrors) {
    const std::string out = dir_.file("o.pkulx");
    const Bytes noise = testing::noiseBytes(9000, 3);
    const std::string noisy =
        writeFile(dir_.file("noise.bin"), std::string(noise.begin(), noise.end()), 0644);
    // 4 << 20 is 4194304 bytes, exactly 4 MiB and therefore the first size that is refused.
    const std::string big = writeFile(dir_.file("big.bin"), std::string(4 << 20, 'a'), 0644);
    const std::string empty = writeFile(dir_.file("empty.bin"), "", 0644);
    // packArgs puts the image path at index 1, right after the word pack. A change of that order
    // there must be followed here.
    auto with = [&](const std::string& image, std::vector<std::string> extra) {
        std::vector<std::string> a = packArgs(out, extra);
        a[1] = image;
        return a;
    };
    // Status 1 is expected where the image itself cannot be packed, and 2 where the options are
    // wrong. Numbers are tried just past their range: 0x100000000 is 2 to the power of 32. The
    // last two rows are written out in full because packArgs would supply the very arguments they
    // must lack.
    const struct {
        std::vector<std::string> args;
        int status;
        const char* err;
    } cases[] = {
        {with(noisy, {"--lz4"}), 1, "longer than 8192"},
        {with(big, {}), 1, "4 MiB or more"},
        {with(empty, {}), 1, "the image is empty"},
        {with(image_, {"--type", "SE", "--lz4", "--base", "0"}), 2, "never compressed"},
        {with(image_, {"--type", "BOOT_PROG", "--lz4"}), 2, "never compressed"},
        {with(image_, {"--type", "SE", "--base", "0x100"}), 2, "no flash address"},
        {with(image_, {"--type", "BOOT", "--product-id", std::string(32, '1')}), 2,
         "only an APP image carries a product id"},
        {with(image_, {"--product-id", "12"}), 2, "32 hexadecimal digits"},
        {with(image_, {"--family", "5", "--chip", "42"}), 2, "no chip of the family table"},
        {with(image_, {"--chip", "0", "--family", "8"}), 2, "no chip of the family table"},
        {with(image_, {"--base", "0x100000000"}), 2, "32-bit address"},
        {with(image_, {"--version", "0x1FFFFFFFF"}), 2, "32-bit number"},
        {with(image_, {"--version", "010x"}), 2, "32-bit number"},
        {with(image_, {"--type", "NINE"}), 2, "unknown image type"},
        {with(image_, {"--type", "9"}), 2, "unknown image type"},
        {{"pack", image_, "-o", out, "--type", "BOOT", "--family", "5", "--chip", "33"}, 2,
         "--base is needed"},
        {{"pack", "-o", out, "--type", "KEY", "--family", "5", "--chip", "33"}, 2,
         "--bootloader-key and --signing-public-key"},
    };
    for (const auto& c : cases) {
        const RunResult r = pkulx(c.args);
        EXPECT_EQ(r.status, c.status) << c.err << r.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
        EXPECT_FALSE(std::ifstream(out).good()) << c.err;
    }
}

TEST_F(PkulxTool, KeyImages) {
    const std::string boot_key =
        writeFile(dir_.file("boot.key"), "00112233445566778899aabbccddeeff\n", 0600);
    const std::string pem = writeFile(dir_.file("signing.pem"), p256PublicPem(), 0644);
    // 64 bytes is an accepted length for a raw public key, so this file passes the length check
    // and is refused only because the point does not lie on the curve.
    std::string not_on_curve(64, '\x01');
    const std::string bad_point = writeFile(dir_.file("bad.bin"), not_on_curve, 0644);
    const std::string out = dir_.file("key.pkulx");
    // A KEY image is assembled from two key files, so the command names no image file and no base
    // address; the container then reports base address 0.
    auto keyArgs = [&](const std::string& signing, std::vector<std::string> extra) {
        std::vector<std::string> a{"pack",    "-o",     out,   "--type", "KEY",
                                   "--family", "5",     "--chip", "33", "--bootloader-key",
                                   boot_key, "--signing-public-key", signing,
                                   "--timestamp", "0"};
        a.insert(a.end(), extra.begin(), extra.end());
        return a;
    };
    RunResult r = pkulx(keyArgs(pem, {"--aes-key", key_}));
    ASSERT_EQ(r.status, 0) << r.err;
    r = pkulx({"verify", "--json", out, "--aes-key", key_, "--extract", dir_.file("payload")});
    ASSERT_EQ(r.status, 0) << r.err;
    const auto j = nlohmann::json::parse(r.out);
    EXPECT_EQ(j["pkulx_dict"]["type_name"], "KEY");
    EXPECT_EQ(j["pkulx_dict"]["base_addr"], 0);
    EXPECT_EQ(j["pkulx_ext"]["filename_full_original"], "boot.key");
    const std::string payload = readFile(dir_.file("payload"));
    // 88 is no multiple of 16, so the stored field is filled up to 96 bytes and the extraction has
    // to cut the 8 zero bytes off again.
    ASSERT_EQ(payload.size(), 88u);
    // The first 20 bytes are two FF bytes, the 16 bytes of the bootloader key and two more FF
    // bytes.
    EXPECT_EQ(hexString(reinterpret_cast<const uint8_t*>(payload.data()), 20),
              "FFFF00112233445566778899AABBCCDDEEFFFFFF");
    // FILEMD5 covers the two key files, one after the other.
    const std::string both = readFile(boot_key) + readFile(pem);
    EXPECT_EQ(j["pkulx_ext"]["filemd5_full_original"],
              hexString(crypto::md5(reinterpret_cast<const uint8_t*>(both.data()), both.size())));

    // Each row starts from arguments like those packed above and makes one thing wrong: the
    // missing AES key, a forbidden option or an unusable signing key.
    const struct {
        std::vector<std::string> args;
        const char* err;
    } refused[] = {
        {keyArgs(pem, {}), "packed encrypted only"},
        {keyArgs(pem, {"--aes-key", key_, "--lz4"}), "never compressed"},
        {keyArgs(pem, {"--aes-key", key_, "--version", "1"}), "has no version"},
        {keyArgs(bad_point, {"--aes-key", key_}), "no point of the P-256 curve"},
        {keyArgs(writeFile(dir_.file("text"), "no key here\n", 0644), {"--aes-key", key_}),
         "PEM public key or 64 bytes"},
    };
    for (const auto& c : refused) {
        std::remove(out.c_str());
        r = pkulx(c.args);
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_NE(r.err.find(c.err), std::string::npos) << r.err;
    }
}

}  // namespace
}  // namespace ulx
