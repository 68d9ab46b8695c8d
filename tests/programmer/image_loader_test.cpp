// The image loader shared by both board classes: where an image goes, what is read, what is
// written and what the console shows.
#include "programmer/image_loader.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "console/logging.h"
#include "console/ulx_aux.h"
#include "support/console.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace ulx {
namespace {

using testing::progress;
using testing::readFile;
using testing::statusLine;
using testing::TempDir;

// The start address when any of min, max and page is missing. It is neither aligned nor moved, so
// in a 24-bit space at most 0x1000000 - 0x78000 = 0xF88000 bytes fit above it.
constexpr uint32_t kFallback = 0x78000;

struct PlacementCase {
    const char* name;
    uint64_t size;
    // The three count only together; a case that leaves out one of them expects the fallback
    // address.
    std::optional<uint64_t> min, max, page;
    // Empty for each case with an error. The test compares it there too, so a fault must not come
    // with an address.
    std::optional<uint32_t> address;
    PlacementError error;
    // Comes last with a default, so only the 32-bit cases need to spell it out.
    uint64_t space = kAddressSpace24;  // the Zigbee flash write's 3-byte addresses
};

// The image is placed as high as it fits: its size is rounded up to whole pages and taken from
// max. 1000 bytes in 512-byte pages take 0x400, so they start at 0x80000 - 0x400 = 0x7FC00. The
// rounded size must fit: 0x3FE01 bytes would fit in a window of 0x3FF00, but their pages take
// 0x40000.
TEST(ImagePlacement, Table) {
    using E = PlacementError;
    const std::optional<uint64_t> none;
    // The page must be a power of two, 1 included. max is an exclusive end, so it may equal the
    // size of the address space but not pass it. An empty image starts at max itself, which works
    // up to the point where max is 2^32: that start does not fit in a 32-bit address, so the case
    // expects TooLarge.
    const PlacementCase cases[] = {
        {"1000 bytes, 512-byte pages", 1000, 0x40000, 0x80000, 512, 0x7FC00, E::None},
        {"too large by one byte", 0x40001, 0x40000, 0x80000, 512, {}, E::TooLarge},
        {"exact fit starts at the bottom", 0x40000, 0x40000, 0x80000, 512, 0x40000, E::None},
        {"last page rounds past the window", 0x3FE01, 0x40000, 0x7FF00, 512, {}, E::TooLarge},
        {"10000 bytes, 8 KiB pages", 10000, 0x0C0000, 0x17E000, 0x2000, 0x17E000 - 0x4000, E::None},
        {"49 bytes take one page", 49, 0x0C0000, 0x17E000, 0x2000, 0x17C000, E::None},
        {"empty image ends at the top", 0, 0x0C0000, 0x17E000, 0x2000, 0x17E000, E::None},
        {"empty window, empty image", 0, 0x80000, 0x80000, 512, 0x80000, E::None},
        {"empty window, one byte", 1, 0x80000, 0x80000, 512, {}, E::TooLarge},
        {"page size 1", 1000, 0x40000, 0x80000, 1, 0x80000 - 1000, E::None},
        {"page size 0", 1000, 0x40000, 0x80000, 0, {}, E::InvalidPageSize},
        {"page size 3000", 1000, 0x40000, 0x80000, 3000, {}, E::InvalidPageSize},
        {"page size 0x8001", 1000, 0x40000, 0x80000, 0x8001, {}, E::InvalidPageSize},
        {"min above max", 16, 0x80001, 0x80000, 512, {}, E::InvalidWindow},
        {"window ends at 2^24", 0x1000, 0xFF0000, 0x1000000, 0x1000, 0xFFF000, E::None},
        {"window past 24 bits", 16, 0xFF0000, 0x1000001, 512, {}, E::InvalidWindow},
        {"window far past 24 bits", 16, 0x40000, 0x8000000000000000ULL, 512, {}, E::InvalidWindow},
        {"no window: fallback", 1000, none, none, none, kFallback, E::None},
        {"two of three: fallback", 1000, 0x40000, 0x80000, none, kFallback, E::None},
        {"only the page: fallback", 1000, none, none, 512, kFallback, E::None},
        {"fallback up to 2^24", 0x1000000 - kFallback, none, none, none, kFallback, E::None},
        {"fallback past 2^24", 0x1000000 - kFallback + 1, none, none, none, {}, E::TooLarge},
        {"huge size", UINT64_MAX / 2, 0, 0x1000000, 512, {}, E::TooLarge},
        // The OpenThread flash write carries 4-byte addresses: absolute staging areas.
        {"32 bits: window above 16 MiB", 1000, 0x08100000, 0x08180000, 0x2000, 0x0817E000, E::None,
         kAddressSpace32},
        {"32 bits: window ends at 2^32", 0x1000, 0xFFFF0000, 0x100000000, 0x1000, 0xFFFFF000,
         E::None, kAddressSpace32},
        {"32 bits: window past 2^32",
         16,
         0xFFFF0000,
         0x100000001,
         512,
         {},
         E::InvalidWindow,
         kAddressSpace32},
        {"32 bits: empty image at 2^32",
         0,
         0xFFFF0000,
         0x100000000,
         512,
         {},
         E::TooLarge,
         kAddressSpace32},
        {"32 bits: still no room below the window",
         0x2001,
         0x08100000,
         0x08102000,
         0x2000,
         {},
         E::TooLarge,
         kAddressSpace32},
        {"32 bits: fallback up to 2^32", 0x100000000 - kFallback, none, none, none, kFallback,
         E::None, kAddressSpace32},
        {"32 bits: fallback past 2^32",
         0x100000000 - kFallback + 1,
         none,
         none,
         none,
         {},
         E::TooLarge,
         kAddressSpace32},
        {"24 bits: the same window above 16 MiB",
         1000,
         0x08100000,
         0x08180000,
         0x2000,
         {},
         E::InvalidWindow},
    };
    for (const auto& c : cases) {
        // Minimum, maximum and page are passed as optionals, so one call covers both the window
        // and the fallback cases.
        const Placement p = placeImage(c.size, kFallback, c.min, c.max, c.page, c.space);
        EXPECT_EQ(p.error, c.error) << c.name;
        EXPECT_EQ(p.address, c.address) << c.name;
        // Only a full window binds the result; the fallback address may lie outside a window that
        // is given in part.
        if (p.address && c.min && c.max && c.page) {
            // Nothing ever lands outside the window.
            EXPECT_GE(*p.address, *c.min) << c.name;
            // The sum is made in 64 bits because size is 64 bits wide. An image that ends at 2^32
            // therefore compares equal to max and does not wrap to 0.
            EXPECT_LE(*p.address + c.size, *c.max) << c.name;
        }
    }
}

struct Write {
    uint32_t address;
    Bytes data;
    // Lets the tests compare address and data of a write in a single expectation.
    bool operator==(const Write& o) const { return address == o.address && data == o.data; }
};

class ImageLoader : public ::testing::Test {
  protected:
    // The log and the console state are shared by the whole process, so they are reset before each
    // test and again after it. The log is then pointed at a file in this test's own folder.
    void SetUp() override {
        log::resetForTests();
        resetAuxStateForTests();
        // The format puts the level in front of the message, which is why the tests look for texts
        // such as "CRITICAL Invalid open file".
        ASSERT_TRUE(
            log::configure(log::Level::INFO, "%(levelname)s %(message)s", dir_.file("log")));
    }
    void TearDown() override {
        log::resetForTests();
        resetAuxStateForTests();
    }

    // An existing file of the same name is overwritten, so a loop can use one name again. The
    // stream closes on return, before the loader opens the path.
    std::string file(const std::string& name, const Bytes& data) {
        const std::string path = dir_.file(name);
        std::ofstream out(path, std::ios::binary);
        out.write(reinterpret_cast<const char*>(data.data()), static_cast<long>(data.size()));
        return path;
    }
    // The factor 7 is odd, so the values repeat only after 256 bytes: 3, 10, 17 and so on. A chunk
    // taken from a wrong offset less than 256 bytes away therefore does not match.
    static Bytes pattern(size_t n) {
        Bytes b(n);
        for (size_t i = 0; i < n; ++i) b[i] = static_cast<uint8_t>(i * 7 + 3);
        return b;
    }

    // Runs the loader and keeps what it wrote and printed.
    std::optional<uint32_t> load(const std::string& path, std::optional<uint64_t> min,
                                 std::optional<uint64_t> max, std::optional<uint64_t> page,
                                 bool boot = false, size_t chunk = 48, int fail_at = -1) {
        // Writes and output belong to the latest load only, while the log file gathers the lines
        // of all loads in a test.
        writes_.clear();
        ::testing::internal::CaptureStdout();
        const auto r = loadImageFile(path, kFallback, min, max, page, boot,
                                     {chunk, kAddressSpace24, [&](uint32_t a, const Bytes& d) {
                                          // The write is recorded before it is answered, so a
                                          // refused one is in the list as well.
                                          writes_.push_back({a, d});
                                          // fail_at counts from 1: with 2 the second write is
                                          // refused. The default of -1 never equals a size, so no
                                          // write fails.
                                          return static_cast<int>(writes_.size()) != fail_at;
                                      }});
        // Ends the capture before any expectation runs, so that the output of a failed check does
        // not get into out_.
        out_ = ::testing::internal::GetCapturedStdout();
        return r;
    }
    std::string log() const { return readFile(dir_.file("log")); }

    TempDir dir_;
    std::vector<Write> writes_;
    std::string out_;
};

TEST_F(ImageLoader, FortyNineBytesInTwoChunksAtTheTopOfTheWindow) {
    const Bytes image = pattern(49);
    // 49 bytes take one page of 0x2000, so the start is 0x17E000 - 0x2000 = 0x17C000. The default
    // chunk of 48 leaves one byte for a second write at 0x17C030.
    const auto start = load(file("a.bin", image), 0x0C0000, 0x17E000, 0x2000);
    ASSERT_EQ(start, 0x17C000u);
    ASSERT_EQ(writes_.size(), 2u);
    EXPECT_EQ(writes_[0], (Write{0x17C000, Bytes(image.begin(), image.begin() + 48)}));
    EXPECT_EQ(writes_[1], (Write{0x17C030, Bytes(image.begin() + 48, image.end())}));
    // A bar shows the share written before its chunk, here 0 and 48 of 49 bytes. There is no bar
    // at 100 percent; the closing status follows the last write.
    EXPECT_EQ(out_, statusLine("Openning file", "OK") + progress(0) + progress(48 * 100.0 / 49) +
                        statusLine("Writing data", "OK"));
    EXPECT_NE(log().find("INFO Status: Writing data Started\n"), std::string::npos);
}

TEST_F(ImageLoader, NinetySevenBytesInPiecesOfNinetySix) {
    const Bytes image = pattern(97);
    const auto start =
        load(file("a.bin", image), std::nullopt, std::nullopt, std::nullopt, false, 96);
    ASSERT_EQ(start, kFallback);
    ASSERT_EQ(writes_.size(), 2u);
    // Without a window nothing is rounded, so the second write holds the single byte left at
    // offset 96.
    EXPECT_EQ(writes_[1], (Write{kFallback + 96, Bytes{image.back()}}));
    EXPECT_EQ(out_, statusLine("Openning file", "OK") + progress(0) + progress(96 * 100.0 / 97) +
                        statusLine("Writing data", "OK"));
}

TEST_F(ImageLoader, EmptyImageIsRefusedOnceTheFileIsOpen) {
    // The window and page are valid ones, so the refusal can only come from the size. placeImage
    // itself accepts size 0, which leaves the loader to refuse it.
    EXPECT_FALSE(load(file("empty.bin", {}), 0x40000, 0x80000, 512));
    EXPECT_TRUE(writes_.empty());
    EXPECT_EQ(out_, statusLine("Openning file", "OK"));
    EXPECT_NE(log().find("CRITICAL The image file is empty: nothing to write\n"),
              std::string::npos);
}

TEST_F(ImageLoader, FailedWriteStopsAtOnceWithTheProgressLineOpen) {
    // 200 bytes in chunks of 48 would take five writes. The second is refused, and the list must
    // end there.
    const auto start =
        load(file("a.bin", pattern(200)), std::nullopt, std::nullopt, std::nullopt, false, 48, 2);
    EXPECT_FALSE(start);
    EXPECT_EQ(writes_.size(), 2u);
    // The bar for offset 48 is printed before the write that fails, and no status line closes it.
    EXPECT_EQ(out_, statusLine("Openning file", "OK") + progress(0) + progress(48 * 100.0 / 200));
    // The step stays recorded as the current one after the failure.
    EXPECT_EQ(globalStat(), "Writing data");
}

TEST_F(ImageLoader, FilesThatCannotBeImagesAreRefusedBeforeAnyOutput) {
    const std::string big = dir_.file("big.bin");
    // truncate extends the empty file to one byte over the limit without the test having to write
    // 16 MiB.
    ASSERT_EQ(::truncate(file("big.bin", {}).c_str(), kMaxImageFileSize + 1), 0);
    ASSERT_EQ(::mkdir(dir_.file("folder").c_str(), 0700), 0);
    // A FIFO with no writer must not hold the run.
    ASSERT_EQ(::mkfifo(dir_.file("fifo").c_str(), 0600), 0);
    for (const std::string& path : {dir_.file("missing.bin"), dir_.file("folder"), big,
                                    std::string("/dev/null"), dir_.file("fifo")}) {
        EXPECT_FALSE(load(path, std::nullopt, std::nullopt, std::nullopt)) << path;
        EXPECT_TRUE(writes_.empty()) << path;
        // Even the status line for opening the file must be absent, unlike the empty image, which
        // is refused only after that line.
        EXPECT_EQ(out_, "") << path;
    }
    // Read once after the loop, since the log holds the messages of all five paths.
    const std::string text = log();
    EXPECT_NE(text.find("CRITICAL Invalid open file\n"), std::string::npos);
    EXPECT_NE(text.find("is not a regular file"), std::string::npos) << text;
    EXPECT_NE(text.find("is larger than 16 MiB"), std::string::npos) << text;
}

TEST_F(ImageLoader, PlacementFaultsAreLoggedBeforeAnythingIsWritten) {
    // 100 bytes would fit in the last window of 0x80 bytes, but one page of 256 would start at
    // 0x7FF00, below its minimum of 0x7FF80.
    const std::string path = file("a.bin", pattern(100));
    struct Case {
        std::optional<uint64_t> min, max, page;
        const char* text;
    } cases[] = {
        {0x80001, 0x80000, 512, "CRITICAL Invalid image_base_max or image_base_min\n"},
        {0x40000, 0x1000001, 512, "CRITICAL Invalid image_base_max or image_base_min\n"},
        {0x40000, 0x80000, 0, "CRITICAL Invalid page_size: 0x00000000\n"},
        {0x40000, 0x80000, 1536, "CRITICAL Invalid page_size: 0x00000600\n"},
        {0x7FF80, 0x80000, 256, "CRITICAL The file size is too large\n"},
    };
    for (const auto& c : cases) {
        EXPECT_FALSE(load(path, c.min, c.max, c.page)) << c.text;
        EXPECT_TRUE(writes_.empty()) << c.text;
        // Placement comes after the file has been opened, so that status is printed and nothing
        // else.
        EXPECT_EQ(out_, statusLine("Openning file", "OK")) << c.text;
        EXPECT_NE(log().find(c.text), std::string::npos) << c.text;
    }
    // A file of 16 MiB is read, but cannot fit above the fallback address.
    ASSERT_EQ(::truncate(file("full.bin", {}).c_str(), kMaxImageFileSize), 0);
    // 16 MiB is the largest size that is read, but from 0x78000 on it would end past 2^24.
    EXPECT_FALSE(load(dir_.file("full.bin"), std::nullopt, std::nullopt, std::nullopt));
    EXPECT_TRUE(writes_.empty());
}

// Writes of 112 bytes with a fallback to 48: the first larger write is a trial; a refused
// trial is written again at 48 and the rest follows at 48; nothing else is retried.
TEST_F(ImageLoader, ARefusedFirstLargerWriteFallsBackToTheSmallerSize) {
    struct Piece {
        size_t offset, size;
        // Set when the write came through the callback of the fallback, not through the ordinary
        // one.
        bool trial;
    };
    struct Case {
        const char* name;
        size_t image_size;
        bool trial_taken;
        int fail_at;  // the n-th ordinary write (from 1) fails; -1: none
        bool ok;
        std::vector<Piece> pieces;
        const char* warning;
    };
    // The trial has the size of the first write, so an image of 100 bytes tries 100 and not 112.
    // After a refusal the load begins again at offset 0: 130 bytes become 48, 48 and 34. An image
    // of 48 bytes is no larger than the fallback size, so its first write is an ordinary one, and
    // its failure ends the load without a warning.
    const Case cases[] = {
        {"trial taken",
         300,
         true,
         -1,
         true,
         {{0, 112, true}, {112, 112, false}, {224, 76, false}},
         nullptr},
        {"trial refused",
         130,
         false,
         -1,
         true,
         {{0, 112, true}, {0, 48, false}, {48, 48, false}, {96, 34, false}},
         "the board refused 112-byte flash writes; continuing with 48"},
        {"later refusal ends the load",
         300,
         false,
         2,
         false,
         {{0, 112, true}, {0, 48, false}, {48, 48, false}},
         "the board refused 112-byte flash writes; continuing with 48"},
        {"a shorter first write is the refused size",
         100,
         false,
         -1,
         true,
         {{0, 100, true}, {0, 48, false}, {48, 48, false}, {96, 4, false}},
         "the board refused 100-byte flash writes; continuing with 48"},
        {"no trial for an image within the fallback size",
         48,
         false,
         1,
         false,
         {{0, 48, false}},
         nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const Bytes image = pattern(c.image_size);
        const std::string path = file("a.bin", image);
        // Empties the log so that the warning searched for below can only come from this case.
        ASSERT_EQ(::truncate(dir_.file("log").c_str(), 0), 0);
        std::vector<Piece> pieces;
        Bytes staged(c.image_size, 0);
        // Plays the board for both callbacks. It checks the bytes against the image at their
        // offset, notes the piece and stores the data only if the write is taken, so a refused
        // write leaves nothing in staged.
        auto keep = [&](uint32_t a, const Bytes& d, bool trial, bool taken) {
            EXPECT_TRUE(std::equal(d.begin(), d.end(), image.begin() + (a - kFallback)));
            pieces.push_back({a - kFallback, d.size(), trial});
            if (taken) std::copy(d.begin(), d.end(), staged.begin() + (a - kFallback));
            return taken;
        };
        // Counts ordinary writes only; the trial does not move fail_at.
        int ordinary = 0;
        // 48 is the size to fall back to, while the callback beside it gets the larger first
        // write.
        const ChunkFallback smaller{
            48, [&](uint32_t a, const Bytes& d) { return keep(a, d, true, c.trial_taken); }};
        ::testing::internal::CaptureStdout();
        const auto r = loadImageFile(
            path, kFallback, std::nullopt, std::nullopt, std::nullopt, false,
            {112, kAddressSpace24,
             [&](uint32_t a, const Bytes& d) { return keep(a, d, false, ++ordinary != c.fail_at); },
             smaller});
        const std::string out = ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(r.has_value(), c.ok);
        // Must stop the test on a mismatch, because the loop below indexes both lists.
        ASSERT_EQ(pieces.size(), c.pieces.size());
        for (size_t i = 0; i < pieces.size(); ++i) {
            EXPECT_EQ(pieces[i].offset, c.pieces[i].offset) << i;
            EXPECT_EQ(pieces[i].size, c.pieces[i].size) << i;
            EXPECT_EQ(pieces[i].trial, c.pieces[i].trial) << i;
        }
        if (c.ok) {
            // After a refused trial this holds only if the bytes from offset 0 were written again.
            EXPECT_EQ(staged, image);
            // One progress bar per offset written, as a run at the final size shows it.
            std::string bars = statusLine("Openning file", "OK");
            // A refused trial adds no bar of its own. For 130 bytes the bars stand at 0, 48 and
            // 96, with offset 0 shown once.
            for (const auto& p : c.pieces)
                if (!p.trial || c.trial_taken) bars += progress(p.offset * 100.0 / c.image_size);
            EXPECT_EQ(out, bars + statusLine("Writing data", "OK"));
        }
        const std::string text = log();
        const std::string warning = c.warning ? std::string("WARNING ") + c.warning + "\n" : "";
        const size_t at = text.find("WARNING ");
        // Cuts out the whole line with its newline, so an unexpected warning fails the check as
        // well as a wrong one.
        EXPECT_EQ(at == std::string::npos ? "" : text.substr(at, text.find('\n', at) - at + 1),
                  warning);
        if (at != std::string::npos) {
            // The warning may appear only once, even though several writes follow at the smaller
            // size.
            EXPECT_EQ(text.find("WARNING ", at + 1), std::string::npos);
        }
    }
}

TEST_F(ImageLoader, BootModeWritesTheInnerContainerOnly) {
    testing::PkulxImage img;
    img.image = pattern(300);
    const Bytes file_bytes = testing::pkulxPack(img);
    const Bytes inner = testing::pkulxInner(img);
    // Makes sure the two differ in size, so that writing the whole file could not pass for writing
    // the inner container.
    ASSERT_GT(file_bytes.size(), inner.size());
    const auto start = load(file("boot.pkulx", file_bytes), 0x0C0000, 0x17E000, 0x2000, true, 96);
    ASSERT_EQ(start, 0x17C000u);
    Bytes written;
    for (const auto& w : writes_) {
        // The bytes gathered so far give the next address, so a gap, an overlap or a wrong order
        // fails here.
        EXPECT_EQ(w.address, 0x17C000u + written.size());
        written.insert(written.end(), w.data.begin(), w.data.end());
    }
    EXPECT_EQ(written, inner);

    // A damaged container: nothing written, nothing printed.
    Bytes damaged = file_bytes;
    // One bit is flipped inside the container, counted from where it starts in the file. This
    // comes before pkulxResign, which then works on the changed bytes.
    damaged[testing::pkulxContainerOffset(damaged) + 10] ^= 1;
    testing::pkulxResign(damaged);
    EXPECT_FALSE(load(file("bad.pkulx", damaged), 0x0C0000, 0x17E000, 0x2000, true, 96));
    EXPECT_TRUE(writes_.empty());
    // The container is checked before the file is reported as open, so not even that status line
    // appears.
    EXPECT_EQ(out_, "");
    EXPECT_NE(log().find("CRITICAL Invalid pkulx file\n"), std::string::npos);
}

}  // namespace
}  // namespace ulx
