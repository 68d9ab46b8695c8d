// Encrypted system property exchanges of the CPC link against the board simulator, next to the
// machine's PTY round trip: a bare loop that writes the same request bytes and reads the same
// reply bytes (acknowledgement and reply frame) from a trivial responder process over a PTY
// pair, then writes the same acknowledgement. Target: tool time at most 1.25 times the round
// trip, with the waiting done in blocking reads (the tool's CPU time per exchange is small
// next to its wall time).
#include <benchmark/benchmark.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <ctime>
#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.h"
#include "transport/ulx_serialport.h"
#include "cpc/cpc.h"
#include "cpc/frame.h"
#include "support/process.h"
#include "support/pty.h"

namespace {

using ulx::Bytes;
using namespace ulx::cpc;

// The frames of one encrypted protocol-version exchange, built with a throw-away session:
// the same sizes as on the real link.
struct ExchangeBytes {
    Bytes request, reply, ack;
};

ExchangeBytes exchangeBytes() {
    SessionRecord s;
    s.tmp_session_key = Bytes(32, 0x42);
    s.nonce_primary_session_id = Bytes(7, 1);
    s.nonce_secondary_session_id = Bytes(7, 2);
    EndpointRecord tool = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    EndpointRecord board = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    ExchangeBytes x;
    x.request = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION,
                           {CpcClass::CMD_SYSTEM_PROP_VALUE_GET, 0, 4, 0, 1, 0, 0, 0}, tool, &s);
    board.seq_info = 1;
    x.reply = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, board, nullptr);
    const Bytes value =
        buildFrame(SLI_CPC_HDLC_FRAME_TYPE_INFORMATION,
                   {CpcClass::CMD_SYSTEM_PROP_VALUE_IS, 0, 5, 0, 1, 0, 0, 0, 4}, board, &s);
    x.reply.insert(x.reply.end(), value.begin(), value.end());
    x.ack = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, tool, nullptr);
    return x;
}

bool readExactly(int fd, size_t n) {
    uint8_t buf[256];
    size_t got = 0;
    while (got < n) {
        pollfd pfd{fd, POLLIN, 0};
        if (poll(&pfd, 1, 2000) <= 0) return false;
        const ssize_t k = read(fd, buf, std::min(sizeof buf, n - got));
        if (k <= 0) return false;
        got += static_cast<size_t>(k);
    }
    return true;
}

// A secondary's encrypted I-frame on the system endpoint.
Bytes secondaryFrame(uint8_t seq, const Bytes& plain, const SessionRecord& s, uint32_t counter) {
    const Bytes head =
        frameHeader(SL_CPC_ENDPOINT_SYSTEM,
                    plain.size() + SLI_SECURITY_TAG_LENGTH_BYTES + SLI_CPC_HDLC_FCS_SIZE,
                    static_cast<uint8_t>(seq << SLI_CPC_HDLC_CONTROL_SEQ_SHIFT));
    const auto sealed = ulx::crypto::aes256GcmEncrypt(
        s.tmp_session_key, rxNonce(SL_CPC_ENDPOINT_SYSTEM, s, counter), rxAad(head.data()), plain);
    return finishFrame(head, *sealed, true);
}

// The acknowledgement and the encrypted protocol-version reply of exchange i.
Bytes trivialReply(uint64_t i, const SessionRecord& s) {
    EndpointRecord ack = makeEndpointRecord(SL_CPC_ENDPOINT_SYSTEM);
    ack.seq_info = static_cast<uint8_t>((i + 1) % 8);
    Bytes out = buildFrame(SLI_CPC_HDLC_FRAME_TYPE_SUPERVISORY, {}, ack, nullptr);
    const Bytes env{
        CpcClass::CMD_SYSTEM_PROP_VALUE_IS, static_cast<uint8_t>(i & 0xFF), 5, 0, 1, 0, 0, 0, 4};
    const Bytes reply =
        secondaryFrame(static_cast<uint8_t>(i % 8), env, s, static_cast<uint32_t>(i));
    out.insert(out.end(), reply.begin(), reply.end());
    return out;
}

// A child process serving the master side of a fresh PTY pair; the parent keeps the slave.
class ChildPeer {
  public:
    template <class Serve>
    explicit ChildPeer(Serve serve) {
        pid_ = fork();
        if (pid_ == 0) {
            pty_.closeSlave();
            serve(pty_.master());
            _exit(0);
        }
        pty_.closeMaster();
    }
    ~ChildPeer() {
        pty_.closeSlave();
        if (pid_ > 0) {
            kill(pid_, SIGTERM);
            waitpid(pid_, nullptr, 0);
        }
    }
    int slave() const { return pty_.slave(); }
    const std::string& path() const { return pty_.path(); }

  private:
    ulx::testing::PtyPair pty_;
    pid_t pid_ = -1;
};

// The machine's PTY round trip: the same bytes written and read by a bare loop.
class RawLoop {
  public:
    RawLoop()
        : x_(exchangeBytes()), peer_([x = x_](int master) {
              for (;;) {
                  if (!readExactly(master, x.request.size())) return;
                  if (write(master, x.reply.data(), x.reply.size()) < 0) return;
                  if (!readExactly(master, x.ack.size())) return;
              }
          }) {}
    bool roundTrip() {
        const int fd = peer_.slave();
        return write(fd, x_.request.data(), x_.request.size()) >= 0 &&
               readExactly(fd, x_.reply.size()) && write(fd, x_.ack.data(), x_.ack.size()) >= 0;
    }

  private:
    ExchangeBytes x_;
    ChildPeer peer_;
};

// The tool over a trivial responder that answers each encrypted request with the right bytes
// (each reply is prepared while the tool works on the previous one).
class TrivialLink {
  public:
    TrivialLink()
        : session_(makeSession()), peer_([s = session_](int master) {
              const size_t request_size = exchangeBytes().request.size();
              Bytes next = trivialReply(0, s);
              for (uint64_t i = 0;; ++i) {
                  if (!readExactly(master, request_size)) return;
                  if (write(master, next.data(), next.size()) < 0) return;
                  next = trivialReply(i + 1, s);
                  if (!readExactly(master, 7)) return;
              }
          }) {
        cpc_._securityGenerateKey(Bytes(64, 0x11), Bytes(64, 0x22), Bytes(16, 0x33));
        if (!cpc_.connect(peer_.path())) throw std::runtime_error("connect");
    }
    bool exchange() { return cpc_.systemGetProtocolVersion() == std::optional<std::string>("4.0"); }

  private:
    static SessionRecord makeSession() {
        CpcClass probe;
        probe._securityGenerateKey(Bytes(64, 0x11), Bytes(64, 0x22), Bytes(16, 0x33));
        return *probe.sessionRecord();
    }
    SessionRecord session_;
    ChildPeer peer_;
    CpcClass cpc_;
};

// The tool against the board simulator, bound and in session.
class SimLink {
  public:
    SimLink() {
        if (!cpc_.connect(sim_.device()) || !cpc_.systemReset() || !cpc_.security(std::nullopt))
            throw std::runtime_error("link bring-up against the simulator failed");
    }
    bool exchange() { return cpc_.systemGetProtocolVersion().has_value(); }

  private:
    ulx::testing::Simulator sim_;
    CpcClass cpc_;
};

template <class Peer, bool (Peer::*op)()>
void runLoop(benchmark::State& state) {
    try {
        Peer peer;
        for (auto _ : state) {
            if (!(peer.*op)()) {
                state.SkipWithError("exchange failed");
                break;
            }
        }
    } catch (const std::exception& e) {
        state.SkipWithError(e.what());
    }
}

void BM_ToolExchange(benchmark::State& state) { runLoop<SimLink, &SimLink::exchange>(state); }
void BM_ToolTrivial(benchmark::State& state) {
    runLoop<TrivialLink, &TrivialLink::exchange>(state);
}
void BM_RawRoundTrip(benchmark::State& state) { runLoop<RawLoop, &RawLoop::roundTrip>(state); }

BENCHMARK(BM_ToolExchange)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_ToolTrivial)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);
BENCHMARK(BM_RawRoundTrip)->Unit(benchmark::kMicrosecond)->UseRealTime()->Repetitions(5);

double nowUs(clockid_t clock) {
    timespec ts{};
    clock_gettime(clock, &ts);
    return static_cast<double>(ts.tv_sec) * 1e6 + static_cast<double>(ts.tv_nsec) / 1e3;
}

double quantile(std::vector<double> v, double q) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[static_cast<size_t>(q * static_cast<double>(v.size() - 1))];
}

double median(const std::vector<double>& v) { return quantile(v, 0.5); }

struct Sample {
    std::vector<double> wall;
    double cpu = 0;
};

template <class F>
bool timeOne(Sample& s, F f) {
    const double c0 = nowUs(CLOCK_THREAD_CPUTIME_ID);
    const double w0 = nowUs(CLOCK_MONOTONIC);
    const bool ok = f();
    s.wall.push_back(nowUs(CLOCK_MONOTONIC) - w0);
    s.cpu += nowUs(CLOCK_THREAD_CPUTIME_ID) - c0;
    return ok;
}

// One exchange of each kind in turn, so that all three see the same load on a shared machine.
void interleaved(int rounds) {
    try {
        SimLink sim;
        TrivialLink trivial;
        RawLoop raw;
        Sample s_sim, s_trivial, s_raw;
        for (int i = 0; i < rounds; ++i) {
            if (!timeOne(s_sim, [&] { return sim.exchange(); }) ||
                !timeOne(s_trivial, [&] { return trivial.exchange(); }) ||
                !timeOne(s_raw, [&] { return raw.roundTrip(); })) {
                std::printf("interleaved run failed at round %d\n", i);
                return;
            }
        }
        const double m_sim = median(s_sim.wall), m_trivial = median(s_trivial.wall),
                     m_raw = median(s_raw.wall);
        // Each round's two figures were taken under the same load: the median of the per-round
        // ratios is the steadier figure on a shared machine.
        std::vector<double> paired, paired_trivial;
        for (int i = 0; i < rounds; ++i) {
            paired.push_back(s_sim.wall[i] / s_raw.wall[i]);
            paired_trivial.push_back(s_trivial.wall[i] / s_raw.wall[i]);
        }
        const double ratio = median(paired);
        std::printf(
            "interleaved, %d rounds (medians): encrypted property exchange with the simulator "
            "%.1f us wall, tool CPU %.1f us per exchange (%.0f%% of wall); raw PTY round trip "
            "%.1f us; ratio (median of per-round ratios) %.3f (target <= 1.25): %s\n",
            rounds, m_sim, s_sim.cpu / rounds, 100.0 * (s_sim.cpu / rounds) / m_sim, m_raw, ratio,
            ratio <= 1.25 ? "met" : "NOT met");
        std::printf(
            "  same exchange with a trivial responder: %.1f us wall, tool CPU %.1f us; ratio to "
            "the raw round trip %.3f; raw loop CPU %.1f us\n",
            m_trivial, s_trivial.cpu / rounds, median(paired_trivial), s_raw.cpu / rounds);
        // The fastest tenth shows the figures with the least interference from other load.
        const double q_sim = quantile(s_sim.wall, 0.1), q_raw = quantile(s_raw.wall, 0.1),
                     q_trivial = quantile(s_trivial.wall, 0.1);
        std::printf(
            "  10th percentiles: simulator %.1f us, trivial responder %.1f us, raw %.1f us; "
            "ratios %.3f and %.3f\n",
            q_sim, q_trivial, q_raw, q_sim / q_raw, q_trivial / q_raw);
    } catch (const std::exception& e) {
        std::printf("interleaved run not possible: %s\n", e.what());
    }
}

}  // namespace

int main(int argc, char** argv) {
    int rounds = 5000;
    for (int i = 1; i < argc; ++i) {
        const std::string a = argv[i];
        if (a.rfind("--rounds=", 0) == 0) rounds = std::max(1, std::stoi(a.substr(9)));
    }
    std::vector<char*> rest;
    for (int i = 0; i < argc; ++i)
        if (std::string(argv[i]).rfind("--rounds=", 0) != 0) rest.push_back(argv[i]);
    int n = static_cast<int>(rest.size());
    benchmark::Initialize(&n, rest.data());
    if (benchmark::ReportUnrecognizedArguments(n, rest.data())) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    // The figure that counts comes from the interleaved run: on a shared machine the separate
    // runs above see different loads.
    interleaved(rounds);
    return 0;
}
