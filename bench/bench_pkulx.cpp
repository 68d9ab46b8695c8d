// pkulx containers of a 4 MiB image.
//
// BM_Decode next to BM_Floor: the decoder against the same work done bare (OpenSSL MD5 over
// the signed part of the file plus zlib CRC-32 over the container). Target: <= 1.2 (it makes
// no copy of the image).
//
// BM_PackNextToTools, BM_VerifyNextToTools: `ulx_pkulx pack --lz4 --aes-key` and `ulx_pkulx
// verify --aes-key` of a firmware-like image just below 4 MiB, next to Debian's command-line
// tools doing the bare work on the same bytes in the same run: `lz4 -12 | openssl enc
// -aes-256-ctr`, and `openssl enc -d -aes-256-ctr | lz4 -d`. Every run is a program started
// afresh, the two taken in turn. Target: ratio <= 1.2. Counters: ours_ms, tools_ms (medians),
// ratio, and the sizes: stream (our LZ4 stream), lz4_12 (the lz4 tool's frame).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

#include "programmer/message.h"
#include "programmer/sign.h"
#include "support/pkulx_packer.h"
#include "support/process.h"

namespace {

using ulx::Bytes;
using Clock = std::chrono::steady_clock;

const Bytes& container() {
    static const Bytes file = [] {
        ulx::testing::PkulxImage img;
        img.type = ulx::ULXProgSign::PKULX_TYPE_APP;
        img.filename = "bench-app.bin";
        // The largest source image the packer takes (below 4 MiB), a multiple of 16.
        img.image.resize(4u * 1024 * 1024 - 16);
        uint32_t x = 0x12345678;
        for (auto& b : img.image) {
            x = x * 1664525u + 1013904223u;
            b = static_cast<uint8_t>(x >> 24);
        }
        return ulx::testing::pkulxPack(img);
    }();
    return file;
}

void BM_Decode(benchmark::State& state) {
    const Bytes& file = container();
    const ulx::ULXProgMessage messages;
    for (auto _ : state) {
        ulx::PkulxResult r = ulx::ULXProgSign::decoder(file, messages);
        if (!r.ok()) state.SkipWithError(r.error_str.c_str());
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

// MD5 from offset 30 to the end, CRC-32 over the header and over the segment and image.
void BM_Floor(benchmark::State& state) {
    const Bytes& file = container();
    const size_t offset = ulx::testing::pkulxContainerOffset(file);
    for (auto _ : state) {
        unsigned char md[EVP_MAX_MD_SIZE];
        unsigned int len = 0;
        EVP_Digest(file.data() + 30, file.size() - 30, md, &len, EVP_md5(), nullptr);
        uLong c1 = crc32(0L, file.data() + offset + 4, 76);
        uLong c2 =
            crc32(0L, file.data() + offset + 84, static_cast<uInt>(file.size() - offset - 84));
        benchmark::DoNotOptimize(md);
        benchmark::DoNotOptimize(c1);
        benchmark::DoNotOptimize(c2);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * file.size()));
}

BENCHMARK(BM_Decode)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);
BENCHMARK(BM_Floor)->Unit(benchmark::kMillisecond)->Repetitions(5)->ReportAggregatesOnly(false);

// The files of the tool runs. The key is a throwaway one: `openssl enc` takes it on its command
// line, where the process list shows it, which is why ulx_pkulx takes a key file instead.
struct ToolFiles {
    ulx::testing::TempDir dir;
    std::string image = dir.file("app.bin");
    std::string key = dir.file("aes.key");
    std::string container = dir.file("app.pkulx");
    std::string tools_out = dir.file("app.lz4.enc");
    std::string key_hex = "00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff";
    std::string iv_hex = "0102030405060708090a0b0c00000000";

    ToolFiles() {
        const Bytes img = ulx::testing::firmwareLike(4u * 1024 * 1024 - 16, 11);
        ulx::testing::writeFile(image, std::string(img.begin(), img.end()), 0644);
        ulx::testing::writeFile(key, key_hex + iv_hex + "\n", 0600);
    }
    std::vector<std::string> pack() const {
        return {ulx::testing::binPath("ulx_pkulx"), "pack", image, "-o", container,
                "--type", "APP", "--family", "5", "--chip", "33", "--base", "0x08006000",
                "--lz4", "--aes-key", key, "--timestamp", "0"};
    }
    std::vector<std::string> toolsPack() const {
        return {"/bin/sh", "-c",
                "lz4 -12 -q -c \"$0\" | openssl enc -aes-256-ctr -K \"$1\" -iv \"$2\" -out \"$3\"",
                image, key_hex, iv_hex, tools_out};
    }
    std::vector<std::string> verify() const {
        return {ulx::testing::binPath("ulx_pkulx"), "verify", container, "--aes-key", key};
    }
    std::vector<std::string> toolsVerify() const {
        return {"/bin/sh", "-c",
                "openssl enc -d -aes-256-ctr -K \"$1\" -iv \"$2\" -in \"$0\" | lz4 -d -q -c > /dev/null",
                tools_out, key_hex, iv_hex};
    }
};

const ToolFiles& toolFiles() {
    static const ToolFiles files;
    return files;
}

// Milliseconds of one run; negative when it failed.
double runMs(const std::vector<std::string>& argv) {
    const auto start = Clock::now();
    const auto r = ulx::testing::run(argv, 120);
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - start).count();
    return r.status == 0 ? ms : -1;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

uint64_t fileSize(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? static_cast<uint64_t>(st.st_size) : 0;
}

std::map<std::string, double> g_ratio;

void nextToTools(benchmark::State& state, const std::vector<std::string>& ours,
                 const std::vector<std::string>& tools, const char* name) {
    std::vector<double> a, b;
    for (auto _ : state) {
        const double x = runMs(ours);
        const double y = runMs(tools);
        if (x < 0 || y < 0) {
            state.SkipWithError(x < 0 ? "ulx_pkulx failed" : "the lz4/openssl pipeline failed");
            return;
        }
        a.push_back(x);
        b.push_back(y);
    }
    const double ours_ms = median(a), tools_ms = median(b);
    state.counters["ours_ms"] = ours_ms;
    state.counters["tools_ms"] = tools_ms;
    state.counters["ratio"] = tools_ms > 0 ? ours_ms / tools_ms : 0;
    g_ratio[name] = state.counters["ratio"];
    g_ratio[std::string(name) + "_ours"] = ours_ms;
    g_ratio[std::string(name) + "_tools"] = tools_ms;
}

void BM_PackNextToTools(benchmark::State& state) {
    const ToolFiles& f = toolFiles();
    nextToTools(state, f.pack(), f.toolsPack(), "pack");
    const Bytes c = [&] {
        const std::string t = ulx::testing::readFile(f.container);
        return Bytes(t.begin(), t.end());
    }();
    // The LZ4 record's compressed length (the first record).
    state.counters["stream"] = static_cast<double>(ulx::ulx_costruct_int(c.data() + 70, 4, 4));
    state.counters["lz4_12"] = static_cast<double>(fileSize(f.tools_out));
    state.counters["image"] = static_cast<double>(fileSize(f.image));
    g_ratio["stream"] = state.counters["stream"];
    g_ratio["lz4_12"] = state.counters["lz4_12"];
    g_ratio["image"] = state.counters["image"];
}

void BM_VerifyNextToTools(benchmark::State& state) {
    const ToolFiles& f = toolFiles();
    if (fileSize(f.container) == 0 && runMs(f.pack()) < 0) {
        state.SkipWithError("ulx_pkulx pack failed");
        return;
    }
    if (fileSize(f.tools_out) == 0 && runMs(f.toolsPack()) < 0) {
        state.SkipWithError("the lz4/openssl pipeline failed");
        return;
    }
    nextToTools(state, f.verify(), f.toolsVerify(), "verify");
}

BENCHMARK(BM_PackNextToTools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(7);
BENCHMARK(BM_VerifyNextToTools)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(15);

// Console output as usual, and the median time of each benchmark kept for the ratio.
class RatioReporter : public benchmark::ConsoleReporter {
  public:
    void ReportRuns(const std::vector<Run>& runs) override {
        for (const Run& run : runs) {
            if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
                cpu[run.run_name.function_name] = run.GetAdjustedCPUTime();
                wall[run.run_name.function_name] = run.GetAdjustedRealTime();
            }
        }
        ConsoleReporter::ReportRuns(runs);
    }
    std::map<std::string, double> cpu;
    std::map<std::string, double> wall;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    container();  // built before timing starts
    RatioReporter reporter;
    benchmark::RunSpecifiedBenchmarks(&reporter);
    benchmark::Shutdown();
    // The ratio is taken on CPU time: both runs are single-threaded and the wall clock of a
    // shared machine is noisy. Wall-clock medians are shown for reference.
    const auto& cpu = reporter.cpu;
    const auto& wall = reporter.wall;
    if (cpu.count("BM_Decode") && cpu.count("BM_Floor") && cpu.at("BM_Floor") > 0) {
        const double ratio = cpu.at("BM_Decode") / cpu.at("BM_Floor");
        std::printf(
            "pkulx decode of %zu bytes: %.3f ms CPU (%.3f ms wall), floor MD5 + CRC-32: %.3f ms "
            "CPU (%.3f ms wall), ratio %.3f (target <= 1.2): %s\n",
            container().size(), cpu.at("BM_Decode"), wall.at("BM_Decode"), cpu.at("BM_Floor"),
            wall.at("BM_Floor"), ratio, ratio <= 1.2 ? "met" : "NOT met");
    }
    for (const char* name : {"pack", "verify"}) {
        if (!g_ratio.count(name)) continue;
        const double r = g_ratio[name];
        std::printf(
            "ulx_pkulx %s --lz4 --aes-key of a %.0f-byte image: %.1f ms, lz4 and openssl: %.1f ms "
            "(medians), ratio %.3f (target <= 1.2): %s\n",
            name, g_ratio["image"], g_ratio[std::string(name) + "_ours"],
            g_ratio[std::string(name) + "_tools"], r, r <= 1.2 ? "met" : "NOT met");
    }
    if (g_ratio.count("stream")) {
        std::printf("LZ4 at level 12: our stream %.0f bytes (%.3f of the image), lz4 -12's frame "
                    "%.0f bytes\n",
                    g_ratio["stream"], g_ratio["stream"] / g_ratio["image"], g_ratio["lz4_12"]);
    }
    return 0;
}
