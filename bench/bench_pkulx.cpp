// Decoding a 4 MiB pkulx container against the floor of the same work done bare: OpenSSL MD5
// over the signed part of the file plus zlib CRC-32 over the container. The decoder should
// stay within 1.2 times the floor (it makes no copy of the image).
#include <benchmark/benchmark.h>
#include <openssl/evp.h>
#include <zlib.h>

#include <cstdio>
#include <map>
#include <string>

#include "programmer/message.h"
#include "programmer/sign.h"
#include "support/pkulx_packer.h"

namespace {

using ulx::Bytes;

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
    return 0;
}
