// Serial API: the frame codec on the frames of the radio test, one request/answer exchange on a
// PTY against a peer thread that acknowledges and answers at once, and the start-of-frame wait
// on a silent line, whose processor time shows that the wait blocks instead of polling.
#include <benchmark/benchmark.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <ctime>
#include <thread>

#include "base/crc16.h"
#include "console/logging.h"
#include "serial_api/ulx_sapi.h"
#include "support/pty.h"

namespace {

using ulx::Bytes;
using ulx::testing::PtyPair;
using namespace ulx::sapi;

// The radio test's request data for channel 15, and a radio report with that string.
const Bytes kRequest = {0xAB, 0xCD, 0x00, 0x00, 0x11, 0x0F, 0x0F, 0x0E, 0x11, 0x22, 0x33,
                        0x44, 0x55, 0x0F, 0x77, 0x88, 0x99, 0xAA, 0xBB, 0xCC, 0xDD, 0xEE};

Bytes report() {
    Bytes f{0x01, 0x17, 0x00, 0x2A, 0x00, 0x01, 0xC8};
    f.insert(f.end(), kRequest.begin() + 5, kRequest.end());
    f.push_back(ulx::xorChecksum(f.data() + 1, f.size() - 1));
    return f;
}

void BM_BuildRequest(benchmark::State& state) {
    for (auto _ : state) {
        Bytes f = buildFrame(FUNC_ID_NVM_EXT_WRITE_LONG_BUFFER, kRequest, std::nullopt, false);
        benchmark::DoNotOptimize(f);
    }
}
BENCHMARK(BM_BuildRequest);

void BM_ParseReport(benchmark::State& state) {
    const Bytes f = report();
    for (auto _ : state) {
        ParseResult r = parseFrame(f, false);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * f.size()));
}
BENCHMARK(BM_ParseReport);

// Exchanges per second of sendCommandUnSz (request, ACK, answer, ACK) with an instant peer.
void BM_Exchange(benchmark::State& state) {
    PtyPair pty;
    std::atomic<bool> stop{false};
    std::thread peer([&] {
        Bytes got;
        const Bytes ack_and_answer = [] {
            Bytes b{ACK_CODE, 0x01, 0x04, 0x01, 0x08, 0x00};
            b.push_back(ulx::xorChecksum(b.data() + 2, b.size() - 2));
            return b;
        }();
        uint8_t buf[256];
        while (!stop) {
            pollfd p{pty.master(), POLLIN, 0};
            if (poll(&p, 1, 50) <= 0) continue;
            const ssize_t n = read(pty.master(), buf, sizeof buf);
            for (ssize_t i = 0; i < n; ++i) {
                // The tool's request ends with its checksum; its ACK of the answer is one byte.
                got.push_back(buf[i]);
                if (got.size() >= 2 && got[0] == SOF_CODE && got.size() == got[1] + 2u) {
                    if (write(pty.master(), ack_and_answer.data(), ack_and_answer.size()) < 0) {
                    }
                    got.clear();
                } else if (got.size() == 1 && got[0] == ACK_CODE) {
                    got.clear();
                }
            }
        }
    });
    {
        SerialAPICommand api(pty.path(), 115200);
        api.port().Open();
        api.setReadTimeout(1.0);
        for (auto _ : state) {
            const SapiResult r = api.softReset();
            if (r.empty() || r[0] != RECV_OK) state.SkipWithError("exchange failed");
        }
    }
    stop = true;
    peer.join();
}
BENCHMARK(BM_Exchange)->UseRealTime();

// One 200 ms start-of-frame wait on a silent line; "cpu_ms" is the processor time it took.
void BM_SilentSofWait(benchmark::State& state) {
    PtyPair pty;
    SerialAPICommand api(pty.path(), 115200);
    api.port().Open();
    api.setRcvSofTimeout(0.2);
    double cpu = 0;
    for (auto _ : state) {
        timespec a{}, b{};
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &a);
        benchmark::DoNotOptimize(api.waitSOF());
        clock_gettime(CLOCK_THREAD_CPUTIME_ID, &b);
        cpu += (b.tv_sec - a.tv_sec) * 1e3 + (b.tv_nsec - a.tv_nsec) / 1e6;
    }
    state.counters["cpu_ms"] = benchmark::Counter(cpu, benchmark::Counter::kAvgIterations);
}
BENCHMARK(BM_SilentSofWait)->UseRealTime()->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace

BENCHMARK_MAIN();
